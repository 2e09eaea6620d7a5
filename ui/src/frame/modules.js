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
import Firewall from '../modules/firewall/Firewall.vue'

export const MODULES = [
  { id: 'overview', label: 'Overview', icon: Gauge, spaceAbove: false, page: null },
  { id: 'terminal', label: 'Terminal', icon: SquareTerminal, spaceAbove: false, page: Terminal },
  { id: 'files', label: 'Files', icon: FolderTree, spaceAbove: false, page: null },
  { id: 'docker', label: 'Docker', icon: Container, spaceAbove: true, page: null },
  { id: 'webserver', label: 'Web server', icon: Globe, spaceAbove: false, page: null },
  { id: 'database', label: 'Databases', icon: Database, spaceAbove: false, page: null },
  { id: 'cron', label: 'Cron jobs', icon: CalendarClock, spaceAbove: false, page: null },
  { id: 'processes', label: 'Processes', icon: Activity, spaceAbove: true, page: Processes },
  { id: 'users', label: 'Users', icon: UserCog, spaceAbove: false, page: null },
  { id: 'firewall', label: 'Firewall', icon: Shield, spaceAbove: false, page: Firewall },
]

export const TASK_LIST_LIMIT = 30

export function taskBadge(jobs) {
  const running = jobs.filter((job) => job.status === 'running').length
  if (running) return { count: running, running: true }
  return jobs.length ? { count: jobs.length, running: false } : null
}

export const TASK_DOT = { success: 'success', error: 'danger', cancelled: 'warn' }
