// The management modules of a server tab, in sidebar order. A module's page
// is listed here once it is built; until then the module has no page.
import {
  Gauge,
  SquareTerminal,
  FolderTree,
  Container,
  Globe,
  Database,
  CalendarClock,
  Activity,
  UserCog,
  Shield,
} from 'lucide-vue-next'
import { defineAsyncComponent } from 'vue'

// Pages load on their first visit: the start of the application needs none
// of them, and the terminal's emulator alone is a large part of the code.
const lazy = (load) => defineAsyncComponent(load)
const Terminal = lazy(() => import('../terminal/Terminal.vue'))
const Processes = lazy(() => import('../modules/processes/Processes.vue'))
const Cron = lazy(() => import('../modules/cron/Cron.vue'))
const Overview = lazy(() => import('../modules/overview/Overview.vue'))
const Files = lazy(() => import('../files/Files.vue'))
const DatabasePage = lazy(() => import('../modules/database/Database.vue'))
const Docker = lazy(() => import('../modules/docker/Docker.vue'))
const Webserver = lazy(() => import('../modules/webserver/Webserver.vue'))
const Users = lazy(() => import('../modules/users/Users.vue'))
const Firewall = lazy(() => import('../modules/firewall/Firewall.vue'))

export const MODULES = [
  { id: 'overview', label: 'Overview', icon: Gauge, spaceAbove: false, page: Overview },
  { id: 'terminal', label: 'Terminal', icon: SquareTerminal, spaceAbove: false, page: Terminal },
  { id: 'files', label: 'Files', icon: FolderTree, spaceAbove: false, page: Files },
  { id: 'docker', label: 'Docker', icon: Container, spaceAbove: true, page: Docker },
  { id: 'webserver', label: 'Web server', icon: Globe, spaceAbove: false, page: Webserver },
  { id: 'database', label: 'Databases', icon: Database, spaceAbove: false, page: DatabasePage },
  { id: 'cron', label: 'Cron jobs', icon: CalendarClock, spaceAbove: false, page: Cron },
  { id: 'processes', label: 'Processes', icon: Activity, spaceAbove: true, page: Processes },
  { id: 'users', label: 'Users', icon: UserCog, spaceAbove: false, page: Users },
  { id: 'firewall', label: 'Firewall', icon: Shield, spaceAbove: false, page: Firewall },
]

export const TASK_LIST_LIMIT = 30

export function taskBadge(jobs) {
  const running = jobs.filter((job) => job.status === 'running').length
  if (running) return { count: running, running: true }
  return jobs.length ? { count: jobs.length, running: false } : null
}

export const TASK_DOT = { success: 'success', error: 'danger', cancelled: 'warn' }
