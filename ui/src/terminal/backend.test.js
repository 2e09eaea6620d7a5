import { describe, it, expect } from 'vitest'
import { orderedWriter } from './backend.js'

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('orderedWriter', () => {
  it('keeps one write in flight and sends what was typed meanwhile together, in order, also after a failure', async () => {
    const sent = []
    const send = (text) => new Promise((resolve, reject) => sent.push({ text, resolve, reject }))
    const write = orderedWriter(send)
    const first = write('e')
    const rest = ['c', 'h', 'o'].map((key) => write(key))
    expect(sent.map((call) => call.text)).toEqual(['e'])
    sent[0].reject('Terminal closed')
    await expect(first).rejects.toBe('Terminal closed')
    await settle()
    expect(sent.map((call) => call.text)).toEqual(['e', 'cho'])
    const late = write('\r')
    sent[1].resolve(null)
    await Promise.all(rest)
    await settle()
    expect(sent.map((call) => call.text)).toEqual(['e', 'cho', '\r'])
    sent[2].resolve(null)
    await expect(late).resolves.toBe(null)
  })
})
