import { describe, it, expect, afterEach, vi } from 'vitest'
import { invoke, Channel, listen, plugin } from './bridge.js'

afterEach(() => {
  delete window.__TOLVANRIK__
})

describe('bridge', () => {
  it('reads the native global at call time', async () => {
    const native = {
      invoke: vi.fn(() => Promise.resolve(1)),
      listen: vi.fn(() => Promise.resolve(() => {})),
      plugin: vi.fn(() => Promise.resolve('0.1.0')),
      Channel: class {
        toJSON() {
          return '__CHANNEL__:7'
        }
      },
    }
    window.__TOLVANRIK__ = native
    await expect(invoke('servers_list', undefined)).resolves.toBe(1)
    await expect(plugin('app:version')).resolves.toBe('0.1.0')
    const handler = () => {}
    await listen('term-exit', handler)
    expect(native.listen).toHaveBeenCalledWith('term-exit', handler)

    const onMessage = () => {}
    const channel = Channel(onMessage)
    expect(channel.onmessage).toBe(onMessage)
    expect(JSON.stringify({ onData: channel })).toBe('{"onData":"__CHANNEL__:7"}')
  })

  it('rejects calls when the native side is missing instead of throwing', async () => {
    await expect(invoke('servers_list')).rejects.toThrow()
    await expect(plugin('app:version')).rejects.toThrow()
    await expect(listen('term-exit', () => {})).rejects.toThrow()
  })
})
