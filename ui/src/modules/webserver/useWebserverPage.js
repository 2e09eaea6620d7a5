// The Web server page's state and verbs over usePage: the detection is the
// page's load, each installed server has its service verbs, and install and
// uninstall run as jobs. Task names begin with the server's id, so that the
// card of the server being worked on shows it.
import { computed, reactive } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { useService } from '../../composables/useService.js'
import { confirmDialog } from '../../stores/dialogs.js'
import { toast } from '../../stores/toasts.js'
import {
  detectionScript,
  failedConfigTest,
  installMessage,
  installScript,
  parseDetection,
  testOutput,
  uninstallMessage,
  uninstallScript,
  webServers,
} from './webservers.js'

export function useWebserverPage(session, props) {
  const found = reactive({ states: {}, ports: '' })
  const servers = computed(() => webServers(session))

  // A failed detection keeps the states found before.
  async function detect() {
    const script = detectionScript(servers.value, (name) => session.serviceStatusSnippet(name))
    Object.assign(found, parseDetection(await session.sudo(script)))
  }

  const page = usePage({ session, active: () => props.active, load: detect })

  const installed = computed(() => servers.value.filter((s) => found.states[s.id]))
  const available = computed(() => servers.value.filter((s) => !found.states[s.id]))
  const busyServer = computed(() => page.runner.current.value?.split(':')[0] ?? null)

  // A failed configuration test cancels the reload or restart and shows why;
  // nothing ran, so nothing is detected again.
  const services = computed(() =>
    Object.fromEntries(
      servers.value.map((server) => [
        server.id,
        useService(page, {
          session,
          key: `${server.id}:service`,
          name: () => server.service,
          label: () => server.name,
          confirm: async (verb) => {
            const failed = await failedConfigTest(session, server, verb)
            if (failed === null) return true
            page.show(`${server.name} configuration test failed`, async () => failed)
            toast.err(`Configuration test failed, ${verb} cancelled`)
            return false
          },
        }),
      ]),
    ),
  )

  const install = (server) =>
    page.install({
      task: `${server.id}:install`,
      name: server.name,
      command: installScript(server, session),
      message: installMessage(server, servers.value, found.states),
    })

  const uninstall = (server) =>
    page.job(`${server.id}:uninstall`, async () => {
      const message = uninstallMessage(server, session)
      const sure = await confirmDialog(`Uninstall ${server.name}?`, message, { danger: true, confirmText: 'Uninstall' })
      return (
        sure && {
          title: `Uninstall ${server.name}`,
          command: uninstallScript(server, session),
          success: `${server.name} removed`,
        }
      )
    })

  const testConfig = (server) =>
    page.show(`${server.name} configuration test`, async () =>
      testOutput(await session.exec(server.test, { sudo: true })),
    )
  const showLog = (server, log) =>
    page.show(`${server.name}: ${log.label}`, () => session.sudo(log.cmd), { bottom: true })
  const showSites = (server) => page.show(`${server.name} sites`, () => session.sudo(server.sites))
  const configFiles = (server) => session.navigate('files', { path: server.configDir, sudo: true })

  return {
    page,
    found,
    installed,
    available,
    busyServer,
    services,
    install,
    uninstall,
    testConfig,
    showLog,
    showSites,
    configFiles,
  }
}
