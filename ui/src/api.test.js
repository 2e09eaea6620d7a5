import { describe, it, expect, vi, beforeEach } from 'vitest'

vi.mock('./bridge.js', () => {
  class FakeChannel {
    constructor(onMessage) {
      this.onmessage = onMessage
    }
  }
  return {
    invoke: vi.fn(() => Promise.resolve('answer')),
    Channel: vi.fn((onMessage) => new FakeChannel(onMessage)),
  }
})

import { invoke } from './bridge.js'
import { api } from './api.js'

const CHANNEL = expect.objectContaining({ onmessage: expect.any(Function) })
const noop = () => {}

beforeEach(() => invoke.mockClear())

describe('api wrappers', () => {
  it.each([
    ['serversList', [], 'servers_list', undefined],
    ['serversSave', [{ name: 'web' }], 'servers_save', { input: { name: 'web' } }],
    ['serversDelete', ['s1'], 'servers_delete', { id: 's1' }],
    ['serversReorder', [['b', 'a']], 'servers_reorder', { ids: ['b', 'a'] }],
    ['hostTrust', ['s1', 'SHA256:abc'], 'host_trust', { serverId: 's1', fingerprint: 'SHA256:abc' }],
    ['connect', ['c1', 's1'], 'ssh_connect', { connId: 'c1', serverId: 's1' }],
    ['testPort', ['s1', 2222], 'ssh_test_port', { serverId: 's1', port: 2222 }],
    ['disconnect', ['c1'], 'ssh_disconnect', { connId: 'c1' }],
    ['isConnected', ['c1'], 'ssh_is_connected', { connId: 'c1' }],
    ['exec', ['c1', 'uptime'], 'ssh_exec', { connId: 'c1', cmd: 'uptime', sudo: false }],
    ['exec', ['c1', 'id', true], 'ssh_exec', { connId: 'c1', cmd: 'id', sudo: true }],
    [
      'execStream',
      ['c1', 'j1', 'apt-get update', true, noop],
      'ssh_exec_stream',
      { connId: 'c1', jobId: 'j1', cmd: 'apt-get update', sudo: true, onData: CHANNEL },
    ],
    ['cancelJob', ['j1'], 'job_cancel', { jobId: 'j1' }],
    [
      'termOpen',
      ['c1', 't1', 80, 24, null, noop],
      'term_open',
      { connId: 'c1', termId: 't1', cols: 80, rows: 24, command: null, onData: CHANNEL },
    ],
    ['termWrite', ['t1', 'ls\r'], 'term_write', { termId: 't1', data: 'ls\r' }],
    ['termResize', ['t1', 100, 30], 'term_resize', { termId: 't1', cols: 100, rows: 30 }],
    ['termClose', ['t1'], 'term_close', { termId: 't1' }],
    ['localTermOpen', ['t2', 80, 24, noop], 'local_term_open', { termId: 't2', cols: 80, rows: 24, onData: CHANNEL }],
    ['localTermWrite', ['t2', 'x'], 'local_term_write', { termId: 't2', data: 'x' }],
    ['localTermResize', ['t2', 90, 20], 'local_term_resize', { termId: 't2', cols: 90, rows: 20 }],
    ['localTermClose', ['t2'], 'local_term_close', { termId: 't2' }],
    ['sftpRead', ['c1', '/etc/hosts', 1024], 'sftp_read', { connId: 'c1', path: '/etc/hosts', maxBytes: 1024 }],
    ['sftpWrite', ['c1', '/tmp/a', 'aGk='], 'sftp_write', { connId: 'c1', path: '/tmp/a', data: 'aGk=' }],
    [
      'upload',
      ['c1', 'j2', '/home/me/a.txt', '/srv', noop],
      'sftp_upload',
      { connId: 'c1', jobId: 'j2', localPath: '/home/me/a.txt', remoteDir: '/srv', onProgress: CHANNEL },
    ],
    [
      'copyBetween',
      ['c1', '/srv/a', 'c2', '/backup', 'j3', noop],
      'sftp_copy_between',
      { srcConnId: 'c1', srcPath: '/srv/a', dstConnId: 'c2', dstDir: '/backup', jobId: 'j3', onProgress: CHANNEL },
    ],
    [
      'download',
      ['c1', 'j4', '/var/log/syslog', '/home/me', noop],
      'sftp_download',
      { connId: 'c1', jobId: 'j4', remotePath: '/var/log/syslog', localDir: '/home/me', onProgress: CHANNEL },
    ],
  ])('%s(%j) calls %s', async (name, params, command, args) => {
    await expect(api[name](...params)).resolves.toBe('answer')
    expect(invoke).toHaveBeenCalledTimes(1)
    expect(invoke.mock.calls[0][0]).toBe(command)
    expect(invoke.mock.calls[0][1]).toEqual(args)
  })

  it('passes a rejection through unchanged', async () => {
    invoke.mockReturnValueOnce(Promise.reject('Not connected'))
    await expect(api.exec('c1', 'true')).rejects.toBe('Not connected')
  })
})

describe('streamed messages', () => {
  const channelOf = (argName) => invoke.mock.calls[0][1][argName]

  it.each([
    ['execStream', (cb) => api.execStream('c1', 'j1', 'ls', false, cb)],
    ['termOpen', (cb) => api.termOpen('c1', 't1', 80, 24, null, cb)],
    ['localTermOpen', (cb) => api.localTermOpen('t1', 80, 24, cb)],
  ])('%s hands every output message to the callback as bytes', (_name, open) => {
    const received = []
    open((bytes) => received.push(bytes))
    const channel = channelOf('onData')
    channel.onmessage(new Uint8Array([104, 105]))
    channel.onmessage([10])
    channel.onmessage('é')
    expect(received.every((b) => b instanceof Uint8Array)).toBe(true)
    expect(received.map((b) => Array.from(b))).toEqual([[104, 105], [10], [0xc3, 0xa9]])
  })

  it('hands progress messages over unchanged', () => {
    const received = []
    api.download('c1', 'j1', '/a', '/b', (p) => received.push(p))
    const progress = { transferred: 5, total: 10, file: '/a', done: false }
    channelOf('onProgress').onmessage(progress)
    expect(received).toEqual([progress])
    expect(received[0]).toBe(progress)
  })
})
