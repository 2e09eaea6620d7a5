// The page's only door to the native side. The native layer injects
// window.__TOLVANRIK__ before the page loads; it is read at call time so that
// tests and late injection both work.

function native() {
  const bridge = typeof window !== 'undefined' ? window.__TOLVANRIK__ : undefined
  if (!bridge) throw new Error('The native bridge is not available')
  return bridge
}

// Callers expect a promise in every case, so a missing bridge becomes a rejection.
function call(method, ...args) {
  try {
    return native()[method](...args)
  } catch (error) {
    return Promise.reject(error)
  }
}

export const invoke = (cmd, args) => call('invoke', cmd, args)
export const listen = (eventName, handler) => call('listen', eventName, handler)
export const plugin = (name, args) => call('plugin', name, args)

// A new channel whose messages go to onMessage, in the order the core sent them.
export function Channel(onMessage) {
  const NativeChannel = native().Channel
  const channel = new NativeChannel()
  if (onMessage) channel.onmessage = onMessage
  return channel
}
