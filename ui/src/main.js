import { createApp } from 'vue'
import App from './App.vue'
import { installErrorHandlers } from './composables/useAction.js'
import './styles/theme.css'
import './styles/controls.css'
import './styles/highlight.css'

const app = createApp(App)
installErrorHandlers(app)
app.mount('#app')
