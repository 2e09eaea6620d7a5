// The page's side of the native bridge, injected by the executable at document
// start into the top frame. It defines window.__TOLVANRIK__:
//   invoke(cmd, args) -> Promise     one promise per call, settled once
//   new Channel()                    ordered, exactly-once messages from the core
//   listen(event, handler) -> Promise<unlisten>
//   plugin(name, args) -> Promise    dialogs, opener, relaunch, version, dragging
//   receive(message)                 the core's messages, called by the native side
// It also sends outside links to the system's handler and replaces alert and
// confirm with native message boxes.
//
// Written as one function of a window object so that tests can run it against
// a window of their own.
;(function installPageBridge(window) {
  'use strict'
  if (window.__TOLVANRIK__) return

  const document = window.document
  const console = window.console
  const CHANNEL_PREFIX = '__CHANNEL__:'
  const EXTERNAL_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:']

  function send(text) {
    window.webkit.messageHandlers.tolvanrik.postMessage(text)
  }

  // Calls waiting for their reply, by call id.
  const pendingCalls = new Map()
  let nextCallId = 1

  function invoke(cmd, args) {
    const id = nextCallId++
    return new Promise((resolve, reject) => {
      pendingCalls.set(id, { resolve, reject })
      try {
        send(JSON.stringify({ id, cmd, args: args === undefined ? {} : args }))
      } catch (error) {
        pendingCalls.delete(id)
        reject(error)
      }
    })
  }

  function plugin(name, args) {
    return invoke('plugin:' + name, args)
  }

  // The core numbers each channel's messages from 0; they may arrive in any
  // order and are handed on strictly in that order, each once. A message with
  // end: true in that order releases the channel; a channel whose end never
  // comes stays registered for the page's life.
  const channels = new Map()
  let nextChannelId = 1

  class Channel {
    constructor() {
      const id = nextChannelId++
      Object.defineProperty(this, 'id', { value: id, enumerable: true })
      this.onmessage = () => {}
      channels.set(id, { channel: this, nextSeq: 0, held: new Map(), consumed: 0, reported: 0 })
      // Nothing consumed yet, said before the first byte: the core holds the
      // channel to its window from the start, not only after a first step.
      acknowledge(id, 0)
    }

    toJSON() {
      return CHANNEL_PREFIX + this.id
    }
  }

  // The core holds back a channel's bytes while too many of them are
  // unacknowledged; the page tells it how many it has consumed so far: at once
  // for a handler that returns nothing, once its promise settles otherwise
  // (a terminal: when the emulator has written them). Reported in steps well
  // below the core's window, so that a page that has caught up is never
  // held back.
  const ACK_STEP = 64 * 1024

  function acknowledge(id, bytes) {
    try {
      send(JSON.stringify({ ack: id, bytes }))
    } catch (error) {
      console.error('bridge: cannot acknowledge', error)
    }
  }

  function consumed(id, state, count) {
    state.consumed += count
    if (state.consumed - state.reported < ACK_STEP) return
    state.reported = state.consumed
    acknowledge(id, state.consumed)
  }

  function handled(id, state, value, outcome) {
    if (!(value instanceof Uint8Array)) return
    const done = () => consumed(id, state, value.length)
    if (outcome && typeof outcome.then === 'function') outcome.then(done, done)
    else done()
  }

  function base64ByLoop(text) {
    const binary = window.atob(text)
    const bytes = new Uint8Array(binary.length)
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
    return bytes
  }

  // The engine's own decoder where it has one: a flood passes through here,
  // and the loop costs many times as much.
  const base64ToBytes =
    typeof Uint8Array.fromBase64 === 'function' ? (text) => Uint8Array.fromBase64(text) : base64ByLoop

  function channelMessage(message) {
    const state = channels.get(message.channel)
    const seq = message.seq
    if (!state || !Number.isInteger(seq) || seq < state.nextSeq || state.held.has(seq)) return
    state.held.set(seq, message)
    while (state.held.has(state.nextSeq)) {
      const next = state.held.get(state.nextSeq)
      state.held.delete(state.nextSeq)
      state.nextSeq++
      if (next.end === true) {
        channels.delete(message.channel)
        return
      }
      let value
      try {
        value = 'bytes' in next ? base64ToBytes(next.bytes) : next.json
      } catch (error) {
        console.error('bridge: unreadable channel message', error)
        continue
      }
      let outcome
      try {
        outcome = state.channel.onmessage(value)
      } catch (error) {
        console.error('bridge: channel handler failed', error)
      }
      handled(message.channel, state, value, outcome)
    }
  }

  function replyMessage(message) {
    const call = pendingCalls.get(message.reply)
    if (!call) return
    pendingCalls.delete(message.reply)
    if (message.ok) call.resolve(message.value)
    else call.reject(message.error)
  }

  // Global events, by name.
  const listeners = new Map()

  function listen(eventName, handler) {
    const entry = { handler }
    if (!listeners.has(eventName)) listeners.set(eventName, new Set())
    listeners.get(eventName).add(entry)
    return Promise.resolve(() => {
      const set = listeners.get(eventName)
      if (set) set.delete(entry)
    })
  }

  function eventMessage(message) {
    const set = listeners.get(message.event)
    if (!set) return
    for (const entry of [...set]) {
      try {
        entry.handler({ event: message.event, payload: message.payload })
      } catch (error) {
        console.error('bridge: event handler failed', error)
      }
    }
  }

  // Never throws: the native side runs several receive calls in one script.
  function receive(message) {
    try {
      if (!message || typeof message !== 'object') return
      if ('reply' in message) replyMessage(message)
      else if ('channel' in message) channelMessage(message)
      else if ('event' in message) eventMessage(message)
    } catch (error) {
      console.error('bridge: cannot handle a message', error)
    }
  }

  // Links the page does not handle itself: a primary-button click without Meta
  // or Alt on a link that opens a new window (target _blank, or Ctrl or Shift
  // held) to an http, https, mailto or tel address opens in the system's
  // handler, never in the window.
  function externalLinkOf(event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return null
    // The innermost node clicked, also inside a shadow tree.
    let node = (typeof event.composedPath === 'function' && event.composedPath()[0]) || event.target
    if (node && typeof node.closest !== 'function') node = node.parentElement
    const anchor = node ? node.closest('a[href]') : null
    if (!anchor) return null
    if (anchor.getAttribute('target') !== '_blank' && !event.ctrlKey && !event.shiftKey) return null
    let url
    try {
      url = new window.URL(anchor.getAttribute('href'), document.baseURI)
    } catch {
      return null
    }
    return EXTERNAL_SCHEMES.includes(url.protocol) ? url.href : null
  }

  window.addEventListener('click', (event) => {
    const url = externalLinkOf(event)
    if (!url) return
    event.preventDefault()
    plugin('opener:open', { url }).catch((error) => console.error('bridge: cannot open a link', error))
  })

  // Native message boxes in place of the blocking ones; confirm answers later.
  window.alert = (message) => {
    plugin('dialog:message', { message: message === undefined ? '' : String(message), kind: 'info' }).catch(() => {})
  }
  window.confirm = (message) =>
    plugin('dialog:confirm', { message: message === undefined ? '' : String(message), kind: 'info' }).then(
      (answer) => answer === true,
    )

  const bridge = Object.freeze({ invoke, Channel, listen, plugin, receive })
  Object.defineProperty(window, '__TOLVANRIK__', { value: bridge, enumerable: false })
})(window)
