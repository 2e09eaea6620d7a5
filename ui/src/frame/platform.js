// The page runs in a system webview; its user-agent text names the platform.
export const isMac = () => typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac')
export const modifierName = () => (isMac() ? 'Cmd' : 'Ctrl')
