import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { exposeForAutomation } from './session/automation'

exposeForAutomation()
createApp(App).use(createPinia()).mount('#app')
