import { createApp } from 'vue'
import App from './App.vue'
import './styles/theme.css'
import './styles/controls.css'
import './styles/highlight.css'

createApp(App).mount('#app')
