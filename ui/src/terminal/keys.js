// What a key press in a terminal does before the emulator sees it:
// 'copy' (the selection), 'paste' (the clipboard), 'app' (an application
// shortcut that the emulator must not take), or null (the emulator's key).
export function terminalKeyAction(event, hasSelection) {
  if (event.type !== 'keydown') return null
  const key = event.key
  const lower = key.length === 1 ? key.toLowerCase() : key
  const ctrlShift = event.ctrlKey && event.shiftKey
  if (lower === 'c' && (event.metaKey || ctrlShift) && hasSelection) return 'copy'
  if (lower === 'v' && (event.metaKey || ctrlShift)) return 'paste'
  if (event.metaKey && /^[twT1-9]$/.test(key)) return 'app'
  if (lower === 't' && ctrlShift) return 'app'
  return null
}
