// The terminal highlighting switch, kept in the webview's local storage.
export const HIGHLIGHT_KEY = 'tolvanrik.termHighlight'

// Only "0" turns it off; anything else, or nothing, reads as on.
export function loadHighlight(storage = globalThis.localStorage) {
  try {
    return storage?.getItem(HIGHLIGHT_KEY) !== '0'
  } catch {
    return true
  }
}

export function saveHighlight(on, storage = globalThis.localStorage) {
  try {
    storage?.setItem(HIGHLIGHT_KEY, on ? '1' : '0')
  } catch {
    // Storage can be unavailable; the switch still works for this window.
  }
}
