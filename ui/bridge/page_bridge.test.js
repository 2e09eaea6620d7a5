// The injected bridge script, run against a window of its own with a fake
// native message handler that records what the page sends.
import { Window } from 'happy-dom'
import { describe, it, expect, vi } from 'vitest'
// The script's text, as the executable injects it.
import source from './page_bridge.js?raw'

function installBridge() {
  const window = new Window({
    url: 'tolvanrik://localhost/index.html',
    settings: { navigation: { disableMainFrameNavigation: true, disableChildPageNavigation: true } },
  })
  const sent = []
  window.webkit = { messageHandlers: { tolvanrik: { postMessage: (text) => sent.push(JSON.parse(text)) } } }
  new Function('window', source)(window)
  const bridge = window.__TOLVANRIK__
  return { window, bridge, sent, receive: (message) => bridge.receive(message) }
}

const bytes = (text) => Buffer.from(text).toString('base64')
const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('calls', () => {
  it('sends {id, cmd, args} with channels as their text form, one id per call', () => {
    const { bridge, sent } = installBridge()
    const channel = new bridge.Channel()
    bridge.invoke('job_cancel', { jobId: 'x' })
    bridge.invoke('ssh_exec_stream', { jobId: 'j', onData: channel })
    bridge.invoke('servers_list')
    expect(sent).toEqual([
      { ack: channel.id, bytes: 0 },
      { id: 1, cmd: 'job_cancel', args: { jobId: 'x' } },
      { id: 2, cmd: 'ssh_exec_stream', args: { jobId: 'j', onData: `__CHANNEL__:${channel.id}` } },
      { id: 3, cmd: 'servers_list', args: {} },
    ])
    expect(JSON.stringify(channel)).toBe(`"__CHANNEL__:${channel.id}"`)
    expect(new bridge.Channel().id).not.toBe(channel.id)
  })

  it('settles each promise once, by its own reply, in any order', async () => {
    const { bridge, receive } = installBridge()
    const first = bridge.invoke('a_command', {})
    const second = bridge.invoke('b_command', {})
    receive({ reply: 2, ok: false, error: 'SSH error: refused' })
    receive({ reply: 1, ok: true, value: { n: 1 } })
    receive({ reply: 1, ok: false, error: 'late duplicate' })
    await expect(first).resolves.toEqual({ n: 1 })
    await expect(second).rejects.toBe('SSH error: refused')
  })

  it('rejects when the native handler cannot take the call', async () => {
    const { bridge, window } = installBridge()
    window.webkit.messageHandlers.tolvanrik.postMessage = () => {
      throw new Error('gone')
    }
    await expect(bridge.invoke('job_cancel', {})).rejects.toThrow('gone')
  })

  it('sends plugin calls under the plugin: prefix', () => {
    const { bridge, sent } = installBridge()
    bridge.plugin('dialog:open', { multiple: true })
    expect(sent).toEqual([{ id: 1, cmd: 'plugin:dialog:open', args: { multiple: true } }])
  })
})

describe('channels', () => {
  it('delivers messages exactly once and in the core order, holding early ones back', () => {
    const { bridge, receive } = installBridge()
    const channel = new bridge.Channel()
    const got = []
    channel.onmessage = (value) => got.push(new TextDecoder().decode(value))
    const message = (seq) => ({ channel: channel.id, seq, bytes: bytes(`m${seq}`) })

    receive(message(2))
    receive(message(1))
    expect(got).toEqual([])
    receive(message(0))
    expect(got).toEqual(['m0', 'm1', 'm2'])
    receive(message(1)) // a duplicate of something delivered
    receive(message(5))
    receive(message(5)) // a duplicate of something held
    receive(message(4))
    receive(message(3))
    expect(got).toEqual(['m0', 'm1', 'm2', 'm3', 'm4', 'm5'])
  })

  it('keeps channels apart and passes json messages as values', () => {
    const { bridge, receive } = installBridge()
    const progress = new bridge.Channel()
    const output = new bridge.Channel()
    const values = []
    const chunks = []
    progress.onmessage = (value) => values.push(value)
    output.onmessage = (value) => chunks.push(value)
    receive({ channel: progress.id, seq: 1, json: { transferred: 10, done: true } })
    receive({ channel: output.id, seq: 0, bytes: bytes('\u00ff') })
    receive({ channel: progress.id, seq: 0, json: { transferred: 0, done: false } })
    expect(values).toEqual([
      { transferred: 0, done: false },
      { transferred: 10, done: true },
    ])
    expect(chunks).toHaveLength(1)
    expect(chunks[0]).toBeInstanceOf(Uint8Array)
    expect([...chunks[0]]).toEqual([0xc3, 0xbf])
  })

  it('goes on delivering after a handler throws', () => {
    const { bridge, receive, window } = installBridge()
    const errors = vi.spyOn(window.console, 'error').mockImplementation(() => {})
    const channel = new bridge.Channel()
    const got = []
    channel.onmessage = (value) => {
      got.push(value)
      if (value === 1) throw new Error('handler failed')
    }
    receive({ channel: channel.id, seq: 2, json: 2 })
    receive({ channel: channel.id, seq: 1, json: 1 })
    receive({ channel: channel.id, seq: 0, json: 0 })
    expect(got).toEqual([0, 1, 2])
    expect(errors).toHaveBeenCalledOnce()
  })

  it('releases a channel at its end, after the messages before it', () => {
    const { bridge, receive } = installBridge()
    const channel = new bridge.Channel()
    const got = []
    channel.onmessage = (value) => got.push(value)
    receive({ channel: channel.id, seq: 2, end: true })
    receive({ channel: channel.id, seq: 1, json: 'b' })
    expect(got).toEqual([])
    receive({ channel: channel.id, seq: 0, json: 'a' })
    receive({ channel: channel.id, seq: 3, json: 'after the end' })
    expect(got).toEqual(['a', 'b'])
  })

  it('acknowledges nothing consumed at once, then consumed bytes in steps: at once, or once the handler promise settles', async () => {
    const { bridge, receive, sent } = installBridge()
    const chunk = bytes('x'.repeat(40 * 1024))
    const direct = new bridge.Channel()
    direct.onmessage = () => {}
    expect(sent).toEqual([{ ack: direct.id, bytes: 0 }])
    sent.length = 0
    receive({ channel: direct.id, seq: 0, bytes: chunk })
    expect(sent).toEqual([])
    receive({ channel: direct.id, seq: 1, bytes: chunk })
    receive({ channel: direct.id, seq: 2, json: { not: 'counted' } })
    expect(sent).toEqual([{ ack: direct.id, bytes: 80 * 1024 }])

    const written = []
    const deferred = new bridge.Channel()
    deferred.onmessage = () => new Promise((resolve) => written.push(resolve))
    sent.length = 0
    receive({ channel: deferred.id, seq: 0, bytes: chunk })
    receive({ channel: deferred.id, seq: 1, bytes: chunk })
    await flush()
    expect(sent).toEqual([])
    written.forEach((resolve) => resolve())
    await flush()
    expect(sent).toEqual([{ ack: deferred.id, bytes: 80 * 1024 }])
  })

  it('ignores messages for unknown channels and malformed messages', () => {
    const { receive } = installBridge()
    expect(() => {
      receive({ channel: 99, seq: 0, json: 1 })
      receive(null)
      receive('text')
      receive({ channel: 1, seq: 'x' })
    }).not.toThrow()
  })
})

describe('events', () => {
  it('hands {event, payload} to the listeners of that event until they unlisten', async () => {
    const { bridge, receive } = installBridge()
    const exits = []
    const drops = []
    const unlisten = await bridge.listen('term-exit', (event) => exits.push(event))
    await bridge.listen('drag-drop', (event) => drops.push(event.payload.type))
    receive({ event: 'term-exit', payload: 't1' })
    receive({ event: 'drag-drop', payload: { type: 'drop', paths: ['/tmp/a'], position: { x: 1, y: 2 } } })
    unlisten()
    receive({ event: 'term-exit', payload: 't2' })
    expect(exits).toEqual([{ event: 'term-exit', payload: 't1' }])
    expect(drops).toEqual(['drop'])
  })

  it('a throwing listener does not keep the others from the event', async () => {
    const { bridge, receive, window } = installBridge()
    vi.spyOn(window.console, 'error').mockImplementation(() => {})
    const got = []
    await bridge.listen('check-updates', () => {
      throw new Error('broken')
    })
    await bridge.listen('check-updates', (event) => got.push(event.event))
    receive({ event: 'check-updates', payload: null })
    expect(got).toEqual(['check-updates'])
  })
})

describe('alert and confirm', () => {
  it('alert shows a native message box; confirm answers asynchronously', async () => {
    const { window, sent, receive } = installBridge()
    expect(window.alert('Saved')).toBeUndefined()
    const answer = window.confirm('Delete it?')
    expect(answer).toBeInstanceOf(Promise)
    expect(sent).toEqual([
      { id: 1, cmd: 'plugin:dialog:message', args: { message: 'Saved', kind: 'info' } },
      { id: 2, cmd: 'plugin:dialog:confirm', args: { message: 'Delete it?', kind: 'info' } },
    ])
    receive({ reply: 2, ok: true, value: true })
    await expect(answer).resolves.toBe(true)
  })
})

describe('links', () => {
  // [what, link attributes, click options, opened in the system handler]
  const cases = [
    ['target _blank, https', { href: 'https://example.test/a', target: '_blank' }, {}, true],
    ['target _blank, http', { href: 'http://example.test/', target: '_blank' }, {}, true],
    ['target _blank, mailto', { href: 'mailto:someone@example.test', target: '_blank' }, {}, true],
    ['target _blank, tel', { href: 'tel:+15550100', target: '_blank' }, {}, true],
    ['Ctrl-click without target', { href: 'https://example.test/' }, { ctrlKey: true }, true],
    ['Shift-click without target', { href: 'https://example.test/' }, { shiftKey: true }, true],
    ['plain click without target', { href: 'https://example.test/' }, {}, false],
    ['Meta held', { href: 'https://example.test/', target: '_blank' }, { metaKey: true }, false],
    ['Alt held', { href: 'https://example.test/', target: '_blank' }, { altKey: true }, false],
    ['middle button', { href: 'https://example.test/', target: '_blank' }, { button: 1 }, false],
    ['ftp scheme', { href: 'ftp://example.test/', target: '_blank' }, {}, false],
    ['file scheme', { href: 'file:///etc/passwd', target: '_blank' }, {}, false],
    ['own page', { href: '/index.html', target: '_blank' }, {}, false],
    ['handled by the page', { href: 'https://example.test/', target: '_blank' }, { handled: true }, false],
  ]

  it.each(cases)('%s', (what, attributes, options, opens) => {
    const { window, sent } = installBridge()
    const link = window.document.createElement('a')
    for (const [name, value] of Object.entries(attributes)) link.setAttribute(name, value)
    const inner = window.document.createElement('span')
    inner.textContent = 'a link'
    link.appendChild(inner)
    window.document.body.appendChild(link)
    if (options.handled) link.addEventListener('click', (event) => event.preventDefault())
    let prevented = null
    window.addEventListener('click', (event) => {
      prevented = event.defaultPrevented
      event.preventDefault() // the test window never navigates
    })

    const { handled, ...modifiers } = options
    inner.dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...modifiers }))

    const opened = sent.filter((call) => call.cmd === 'plugin:opener:open').map((call) => call.args.url)
    expect(opened).toEqual(opens ? [new URL(attributes.href).href] : [])
    if (opens) expect(prevented).toBe(true)
    else if (!handled) expect(prevented).toBe(false)
  })
})
