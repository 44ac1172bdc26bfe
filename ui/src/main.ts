// First, so that end-to-end tests find the streaming session under WebDriver automation (see the module).
import './session/automation'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { router } from './app/router'
import './styles/global.css'

createApp(App).use(createPinia()).use(router).mount('#app')
