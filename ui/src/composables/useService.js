// A service's verbs on a page: each runs through the page's change (one at a
// time, a failure toasted, the page read again after it), with its
// confirmation, if any, asked inside it.
//
//   const service = useService(page, {
//     session,
//     name: () => state.value.service,      // the unit the commands name
//     label: () => 'MariaDB',               // what toasts and titles call it
//     logs: () => logsCommand(...),         // optional: the Logs viewer's command
//     command: (verb, name) => ...,         // optional: else session.serviceCmd
//     confirm: async (verb, name) => true,  // optional: false declines
//     key: 'nginx:service',                 // optional: the verbs' task names
//   })                                      //   are `${key}:${verb}`
//   service.run('restart'); service.showLogs(); service.task('stop')
import { verbDone } from '../session/serviceVerbs.js'

export function useService(
  page,
  { session, name, label = name, logs = null, command = null, confirm = null, key = 'service' },
) {
  const task = (verb) => `${key}:${verb}`
  const commandFor = (verb, unit) => (command ? command(verb, unit) : session.serviceCmd(unit, verb))

  const run = (verb) =>
    page.change(
      task(verb),
      async () => {
        const unit = name()
        if (confirm && !(await confirm(verb, unit))) return false
        await session.sudo(commandFor(verb, unit))
      },
      { success: () => verbDone(label(), verb) },
    )

  const showLogs = () => {
    const read = logs()
    page.show(`${label()} logs`, () => session.sudo(read), { bottom: true })
  }

  return { run, showLogs, task, hasLogs: Boolean(logs) }
}
