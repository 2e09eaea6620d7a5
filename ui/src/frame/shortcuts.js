// What a key press on the window does. App applies the answer: openLocal,
// activate (a tab id, or null for the server list) or close (a tab id). An
// empty answer is handled but changes nothing; null leaves the key alone.
export function shortcutFor(event, { mac, tabIds, activeId }) {
  if (!event.ctrlKey && !event.metaKey) return null
  const inTerminal = Boolean(event.target?.closest?.('.xterm'))
  // On a Mac, Ctrl is the terminal's own key; Cmd is the application's.
  if (inTerminal && mac && event.ctrlKey && !event.metaKey) return null

  const cycle = [null, ...tabIds]
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key
  if (key === 't') return event.shiftKey ? { openLocal: true } : { activate: null }
  if (key === 'w') {
    // Ctrl+W typed in a terminal belongs to the shell.
    return activeId !== null && (event.metaKey || !inTerminal) ? { close: activeId } : null
  }
  if (key === 'Tab') {
    const at = Math.max(0, cycle.indexOf(activeId))
    const step = event.shiftKey ? -1 : 1
    return { activate: cycle[(at + step + cycle.length) % cycle.length] }
  }
  if (event.metaKey && /^[1-9]$/.test(key)) {
    const n = Number(key)
    if (n === 9) return { activate: cycle.at(-1) }
    return n < cycle.length ? { activate: cycle[n] } : {}
  }
  return null
}
