// The editor against a server whose file can change under it: line endings
// kept, "Modified" true to the text, and a save over a change only when asked.
import { mount, flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { base64ToBytes, bytesToBase64 } from '../utils.js'

const server = vi.hoisted(() => ({ content: '', stamp: 'one', writes: [] }))

vi.mock('../api.js', () => ({
  api: {
    sftpRead: async () => ({ data: bytesToBase64(new TextEncoder().encode(server.content)), truncated: false }),
    sftpWrite: async (connId, path, data) => {
      server.writes.push(new TextDecoder().decode(base64ToBytes(data)))
      server.stamp = `written ${server.writes.length}`
    },
  },
}))

const { default: FileEditor } = await import('./FileEditor.vue')

// Only the stamp is asked for by command when not in sudo mode.
const session = { connId: 'c1', isRoot: false, run: async () => `${server.stamp}\n` }

let wrapper
async function open(content) {
  Object.assign(server, { content, stamp: 'one', writes: [] })
  wrapper = mount(FileEditor, {
    props: { session, path: '/srv/app.ini', size: content.length },
    attachTo: document.body,
  })
  await flushPromises()
  return document.body.querySelector('textarea')
}
const button = (text) =>
  [...document.body.querySelectorAll('button')].find((b) => b.textContent.trim() === text) ?? null
const modified = () => document.body.textContent.includes('Modified')
const type = async (area, text) => {
  area.value = text
  area.dispatchEvent(new Event('input'))
  await flushPromises()
}

beforeEach(() => {
  document.body.innerHTML = ''
})
afterEach(() => {
  wrapper?.unmount()
})

describe('the file editor', () => {
  it('edits a CR LF file as lines, clears "Modified" when undone, and saves CR LF', async () => {
    const area = await open('[a]\r\nx=1\r\n')
    expect(area.value).toBe('[a]\nx=1\n')
    expect(modified()).toBe(false)
    await type(area, '[a]\nx=12\n')
    expect(modified()).toBe(true)
    await type(area, '[a]\nx=1\n')
    expect(modified()).toBe(false)
    await type(area, '[a]\nx=2\n')
    button('Save').click()
    await flushPromises()
    expect(server.writes).toEqual(['[a]\r\nx=2\r\n'])
    expect(modified()).toBe(false)
  })

  it('shows the size the last save wrote and the save key of this system', async () => {
    const area = await open('[a]\r\nx=1\r\n')
    const size = () => document.body.querySelector('.file-editor-size').textContent
    const before = size()
    await type(area, '[a]\nx=' + '9'.repeat(3000) + '\n')
    button('Save').click()
    await flushPromises()
    expect(server.writes[0]).toHaveLength(3009)
    expect(size()).not.toBe(before)
    expect(size()).toMatch(/^2\.9 K/)
    expect(document.body.querySelector('.file-editor-hint').textContent).toBe('Ctrl+S to save')
  })

  it('keeps LF files as they are', async () => {
    const area = await open('a\nb\n')
    await type(area, 'a\nc\n')
    button('Save').click()
    await flushPromises()
    expect(server.writes).toEqual(['a\nc\n'])
  })

  it('asks before saving over a change made on the server: cancel keeps the text, overwrite saves it', async () => {
    const area = await open('x=1\n')
    await type(area, 'x=mine\n')
    server.stamp = 'changed by someone'
    button('Save').click()
    await flushPromises()
    expect(server.writes).toEqual([])
    expect(document.body.querySelector('[role=alertdialog]').textContent).toContain('was changed on the server')
    expect(button('Save').disabled).toBe(true)
    button('Cancel').click()
    await flushPromises()
    expect(document.body.querySelector('[role=alertdialog]')).toBeNull()
    expect(area.value).toBe('x=mine\n')

    button('Save').click()
    await flushPromises()
    button('Overwrite').click()
    await flushPromises()
    expect(server.writes).toEqual(['x=mine\n'])
    expect(document.body.querySelector('[role=alertdialog]')).toBeNull()
    // The stamp after the save is the one compared next time: no question.
    await type(area, 'x=again\n')
    button('Save').click()
    await flushPromises()
    expect(server.writes).toEqual(['x=mine\n', 'x=again\n'])
  })

  it('reload takes the text now on the server', async () => {
    const area = await open('x=1\n')
    await type(area, 'x=mine\n')
    Object.assign(server, { stamp: 'theirs', content: 'x=theirs\n' })
    button('Save').click()
    await flushPromises()
    button('Reload').click()
    await flushPromises()
    expect(document.body.querySelector('textarea').value).toBe('x=theirs\n')
    expect(modified()).toBe(false)
    expect(server.writes).toEqual([])
    void area
  })
})
