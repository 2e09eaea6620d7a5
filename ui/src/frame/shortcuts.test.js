import { describe, it, expect } from 'vitest'
import { shortcutFor } from './shortcuts.js'

const terminal = document.createElement('div')
terminal.className = 'xterm'
const insideTerminal = document.createElement('textarea')
terminal.append(insideTerminal)
const elsewhere = document.createElement('input')

function press(key, mods = '', target = elsewhere) {
  return {
    key,
    target,
    ctrlKey: mods.includes('ctrl'),
    metaKey: mods.includes('meta'),
    shiftKey: mods.includes('shift'),
  }
}

const three = { tabIds: ['a', 'b', 'c'], activeId: 'b' }

describe('shortcutFor', () => {
  it.each([
    ['a plain key', press('t'), false, three, null],
    ['Ctrl+Shift+T', press('T', 'ctrl shift'), false, three, { openLocal: true }],
    ['Cmd+Shift+T', press('T', 'meta shift'), true, three, { openLocal: true }],
    ['Ctrl+T', press('t', 'ctrl'), false, three, { activate: null }],
    ['Ctrl+T in a terminal on a Mac', press('t', 'ctrl', insideTerminal), true, three, null],
    ['Ctrl+T outside a terminal on a Mac', press('t', 'ctrl'), true, three, { activate: null }],
    ['Ctrl+W', press('w', 'ctrl'), false, three, { close: 'b' }],
    ['Ctrl+W in a terminal', press('w', 'ctrl', insideTerminal), false, three, null],
    ['Cmd+W in a terminal on a Mac', press('w', 'meta', insideTerminal), true, three, { close: 'b' }],
    ['Ctrl+W on the server list', press('w', 'ctrl'), false, { tabIds: ['a'], activeId: null }, null],
    ['Ctrl+Tab', press('Tab', 'ctrl'), false, three, { activate: 'c' }],
    ['Ctrl+Shift+Tab', press('Tab', 'ctrl shift'), false, three, { activate: 'a' }],
    ['Ctrl+Tab on the last tab', press('Tab', 'ctrl'), false, { ...three, activeId: 'c' }, { activate: null }],
    [
      'Ctrl+Shift+Tab on the server list',
      press('Tab', 'ctrl shift'),
      false,
      { ...three, activeId: null },
      { activate: 'c' },
    ],
    ['Ctrl+Tab with no tab', press('Tab', 'ctrl'), false, { tabIds: [], activeId: null }, { activate: null }],
    ['Cmd+9', press('9', 'meta'), true, three, { activate: 'c' }],
    ['Cmd+9 with no tab', press('9', 'meta'), true, { tabIds: [], activeId: null }, { activate: null }],
    ['Cmd+1', press('1', 'meta'), true, three, { activate: 'a' }],
    ['Cmd+3', press('3', 'meta'), true, three, { activate: 'c' }],
    ['Cmd+5', press('5', 'meta'), true, three, {}],
    ['Ctrl+1', press('1', 'ctrl'), false, three, null],
    ['Ctrl+K', press('k', 'ctrl'), false, three, null],
  ])('%s', (_what, event, mac, tabs, action) => {
    expect(shortcutFor(event, { mac, ...tabs })).toEqual(action)
  })
})
