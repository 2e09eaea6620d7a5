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
import Terminal from '../terminal/Terminal.vue'
import Processes from '../modules/processes/Processes.vue'
import Cron from '../modules/cron/Cron.vue'
import Overview from '../modules/overview/Overview.vue'
import Files from '../files/Files.vue'
import DatabasePage from '../modules/database/Database.vue'
import Docker from '../modules/docker/Docker.vue'
import Webserver from '../modules/webserver/Webserver.vue'
import Users from '../modules/users/Users.vue'
import Firewall from '../modules/firewall/Firewall.vue'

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
