// The verbs a page can apply to a service, with the words the page shows for
// them: `word` on a button in a row, `label` where the verb stands alone (a
// service bar, a toast), `running` while it runs.
export const SERVICE_VERBS = Object.freeze({
  start: { word: 'Start', label: 'Start', running: 'Starting…' },
  stop: { word: 'Stop', label: 'Stop', running: 'Stopping…' },
  restart: { word: 'Restart', label: 'Restart', running: 'Restarting…' },
  reload: { word: 'Reload', label: 'Reload', running: 'Reloading…' },
  enable: { word: 'Enable', label: 'Enable on boot', running: 'Enabling…' },
  disable: { word: 'Disable', label: 'Disable on boot', running: 'Disabling…' },
  unmask: { word: 'Unmask', label: 'Unmask', running: 'Unmasking…' },
})

const verbOf = (verb) => {
  const found = SERVICE_VERBS[verb]
  if (!found) throw new Error(`Unknown service verb "${verb}"`)
  return found
}

export const verbWord = (verb) => verbOf(verb).word
export const verbLabel = (verb) => verbOf(verb).label
export const verbRunning = (verb) => verbOf(verb).running

// What a toast says once a verb has run on `name`.
export const verbDone = (name, verb) => `${name}: ${verbLabel(verb)} done`

// The verbs a service in this state offers: Restart and Stop while it runs
// (Reload first, for a service that can), else Start; at boot the one that
// changes what it is now.
export function serviceVerbsFor({ active, enabled }, { reload = false } = {}) {
  const run = active === 'active' ? [...(reload ? ['reload'] : []), 'restart', 'stop'] : ['start']
  const boot = { enabled: 'disable', disabled: 'enable', masked: 'unmask' }[enabled] ?? 'enable'
  return { run, boot }
}
