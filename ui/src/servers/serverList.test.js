import { describe, it, expect } from 'vitest'
import { filterServers, groupServers, serverAddress, savedSummary } from './serverList.js'

const server = (name, group = null, more = {}) => ({
  id: name,
  name,
  host: `${name}.lan`,
  port: 22,
  username: 'root',
  group,
  ...more,
})

describe('groupServers', () => {
  const headings = (servers) => groupServers(servers).map((g) => [g.heading, g.servers.map((s) => s.name)])

  it('orders named groups by label and the ungrouped last under "Other servers"', () => {
    const list = [server('a', 'Prod'), server('b'), server('c', 'Dev'), server('d', 'Prod'), server('e')]
    expect(headings(list)).toEqual([
      ['Dev', ['c']],
      ['Prod', ['a', 'd']],
      ['Other servers', ['b', 'e']],
    ])
  })

  it('shows no heading when every server is ungrouped', () => {
    expect(headings([server('a'), server('b')])).toEqual([[null, ['a', 'b']]])
  })

  it('heads a single named group', () => {
    expect(headings([server('a', 'Prod')])).toEqual([['Prod', ['a']]])
  })
})

describe('filterServers', () => {
  const list = [server('web', 'Production'), server('db', null, { username: 'deploy' }), server('cache', 'Dev')]
  it.each([
    ['', ['web', 'db', 'cache']],
    ['prod', ['web']],
    ['DEPLOY', ['db']],
    ['cache.lan', ['cache']],
    ['null', []],
    ['nothing', []],
  ])('%j keeps %j', (filter, names) => {
    expect(filterServers(list, filter).map((s) => s.name)).toEqual(names)
  })
})

describe('row texts', () => {
  it.each([
    [22, 'root@web.lan'],
    [2222, 'root@web.lan:2222'],
  ])('port %i gives %s', (port, address) => expect(serverAddress(server('web', null, { port }))).toBe(address))

  it.each([
    [5, 2, '5 saved, 2 open. Double-click a server to connect. '],
    [3, 0, '3 saved. Double-click a server to connect. '],
  ])('%i saved and %i open', (count, open, text) => expect(savedSummary(count, open)).toBe(text))
})
