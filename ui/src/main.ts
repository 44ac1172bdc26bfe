// First, so that end-to-end tests find the streaming session under WebDriver automation (see the module).
import './session/automation'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'

createApp(App).use(createPinia()).mount('#app')
