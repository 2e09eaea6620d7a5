import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { readFixture } from '../../testing/fixtures.js'
import { realCoreUnavailable, startRealCore } from '../../testing/realCore.js'
import { PORTS_COMMAND, parsePorts, visiblePorts } from './ports.js'

// Captured in a network namespace of their own: an sshd on 22 and 2222, and a
// program holding TCP 80, 443, 8080 and UDP 5353 and [::1]:22.
const fixture = (name) => parsePorts(readFixture(import.meta.url, name))
const key = (port) => `${port.proto} ${port.local} ${port.port} ${port.process} ${port.pid}`

describe('parsing the listing', () => {
  it('reads the ss form with the owning programs, sorted by port number, tcp first', () => {
    const ports = fixture('ss.txt')
    expect(ports.map(key)).toEqual([
      'tcp 0.0.0.0 22 sshd 20704',
      'tcp [::] 22 sshd 20704',
      'udp [::1] 22 python3 20707',
      'tcp 127.0.0.1 80 python3 20707',
      'tcp 127.0.0.1 443 python3 20707',
      'tcp 0.0.0.0 2222 sshd 20704',
      'tcp [::] 2222 sshd 20704',
      'udp 127.0.0.1 5353 python3 20707',
      'tcp 127.0.0.1 8080 python3 20707',
    ])
  })

  it('reads the netstat form, whose program name is cut short', () => {
    const ports = fixture('netstat.txt')
    expect(ports[0]).toEqual({ proto: 'tcp', local: '0.0.0.0', port: '22', process: 'sshd', pid: ports[0].pid })
    expect(ports.find((port) => port.proto === 'udp6')).toMatchObject({ local: '::1', port: '22', process: 'python3' })
    expect(ports.find((port) => port.proto === 'tcp6' && port.port === '2222')).toMatchObject({ local: '::' })
  })

  it('leaves the owner empty when the listing could not see it', () => {
    for (const name of ['netstat-user.txt', 'ss-user.txt']) {
      const ports = fixture(name)
      expect(ports.length).toBe(9)
      expect(ports.every((port) => port.process === '' && port.pid === '')).toBe(true)
    }
  })

  it('filters by port, address or program', () => {
    const ports = fixture('ss.txt')
    expect(visiblePorts(ports, '22').length).toBe(5)
    expect(visiblePorts(ports, 'SSHD').length).toBe(4)
    expect(visiblePorts(ports, '::1').map((port) => port.port)).toEqual(['22'])
  })
})

describe.skipIf(realCoreUnavailable())('through the real core and the test server', () => {
  let core
  beforeAll(async () => {
    core = await startRealCore({ sudo: true })
  })
  afterAll(async () => core?.stop(), 30000)

  it("lists the test server's own port with its sshd", async () => {
    const ports = parsePorts(await core.session.sudo(PORTS_COMMAND))
    expect(ports).toContainEqual(
      expect.objectContaining({ proto: 'tcp', local: '127.0.0.1', port: String(core.sshd.port), process: 'sshd' }),
    )
  })
})
