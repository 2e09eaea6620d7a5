// The page's only door to the native side. The native layer injects
// window.__TOLVANRIK__ before the page loads; it is read at call time so that
// tests and late injection both work.

function native() {
  const bridge = typeof window !== 'undefined' ? window.__TOLVANRIK__ : undefined
  if (!bridge) throw new Error('The native bridge is not available')
  return bridge
}

export function invoke(cmd, args) {
  try {
    return native().invoke(cmd, args)
  } catch (error) {
    return Promise.reject(error)
  }
}

// A new channel whose messages go to onMessage, in the order the core sent them.
export function Channel(onMessage) {
  const NativeChannel = native().Channel
  const channel = new NativeChannel()
  if (onMessage) channel.onmessage = onMessage
  return channel
}

export function listen(eventName, handler) {
  try {
    return native().listen(eventName, handler)
  } catch (error) {
    return Promise.reject(error)
  }
}

export function plugin(name, args) {
  try {
    return native().plugin(name, args)
  } catch (error) {
    return Promise.reject(error)
  }
}
