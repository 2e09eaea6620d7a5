import { beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { fakeSession } from '../../testing/fakeSession.js'
import { readFixture } from '../../testing/fixtures.js'
import { dialogs, settleDialog } from '../../stores/dialogs.js'
import { toasts } from '../../stores/toasts.js'
import {
  CHECK_DOCKER_COMMAND,
  CONTAINERS_ARGS,
  NETWORKS_ARGS,
  PRUNE_OPTIONS,
  SUDO_CHECK_COMMAND,
  UNUSED_VOLUMES_ARGS,
  VERSION_ARGS,
  containerActionArgs,
  dockerCommand,
  parseNetworks,
  removeNetworkArgs,
} from './dockerCommands.js'
import { useDockerPage } from './useDockerPage.js'

const fixture = (name) => readFixture(import.meta.url, name)
const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
const shownToasts = () => toasts.map((t) => [t.kind, t.text])
const docker = (args) => String(dockerCommand(args))

// A server whose docker works for the login user, with the fixture's containers.
function server({ check = 'OK\n' } = {}) {
  const session = fakeSession()
  session.openTerminal = () => {}
  session
    .answer(CHECK_DOCKER_COMMAND, check)
    .answer(dockerCommand(VERSION_ARGS), '20.10.24\n')
    .answer(dockerCommand(CONTAINERS_ARGS), '')
    .answer(dockerCommand(NETWORKS_ARGS), fixture('networks.jsonl'))
  const reads = (args) => session.commands().filter((c) => c === docker(args)).length
  return { session, reads }
}

async function opened(session) {
  const view = useDockerPage(session, { active: true })
  await flush()
  return view
}

async function answerDialog(result) {
  await flush()
  const [question] = dialogs
  settleDialog(question.id, result)
  return question
}

beforeEach(() => {
  toasts.splice(0)
  dialogs.splice(0).forEach((d) => d.resolve(null))
})

describe('the Docker page', () => {
  it('checks the engine on the first show, through sudo when the login user may not, then lists', async () => {
    const { session } = server({ check: 'NEED\n' })
    session.answer(SUDO_CHECK_COMMAND, 'OK\n').answer(dockerCommand(CONTAINERS_ARGS), fixture('ps.jsonl'))
    const view = await opened(session)
    expect(view.engine).toMatchObject({ status: 'ready', useSudo: true, version: '20.10.24' })
    expect(view.terminalSudo.value).toBe(true)
    expect(view.lists.containers.map((c) => c.Names)).toEqual(['old-db', 'cache', 'web'])
    expect(session.sent.find((s) => s.command === docker(CONTAINERS_ARGS)).sudo).toBe(true)
  })

  it('shows a failed check as the page error, and a refresh checks again', async () => {
    const { session } = server()
    session.answer(CHECK_DOCKER_COMMAND, new Error('Connection lost'))
    const view = await opened(session)
    expect(view.page.error).toContain('Connection lost')
    expect(toasts).toHaveLength(0)
    session.answer(CHECK_DOCKER_COMMAND, 'OK\n')
    await view.page.refresh()
    expect([view.engine.status, view.page.error]).toEqual(['ready', ''])
  })

  it('reads the tab again after an action that failed, and toasts the failure', async () => {
    const { session, reads } = server()
    session.answer(dockerCommand(CONTAINERS_ARGS), fixture('ps.jsonl'))
    const view = await opened(session)
    const web = view.lists.containers[2]
    session.answer(dockerCommand(containerActionArgs('stop', web.ID)), { code: 1, stderr: 'cannot stop container' })
    await view.containerAction(web, 'stop')
    expect(reads(CONTAINERS_ARGS)).toBe(2)
    expect(shownToasts()).toEqual([['error', expect.stringContaining('cannot stop container')]])
  })

  it('removes a network by its full id', async () => {
    const { session } = server()
    const view = await opened(session)
    view.tab.value = 'networks'
    await flush()
    const [shop] = parseNetworks(fixture('networks.jsonl')).filter((n) => n.Name === 'shop_default')
    session.answer(dockerCommand(removeNetworkArgs(shop.ID)), '')
    const done = view.removeNetwork(view.lists.networks.find((n) => n.Name === 'shop_default'))
    await answerDialog({})
    await done
    expect(session.commands()).toContain(docker(removeNetworkArgs(shop.ID)))
    expect(shop.ID).toHaveLength(64)
  })

  it('prunes unused volumes by listing the anonymous ones, asking, and removing exactly those', async () => {
    const { session } = server()
    const anonymous = 'a'.repeat(64)
    const unused = [
      { Name: anonymous, Labels: '' },
      { Name: 'shopdb', Labels: '' },
    ]
    session.answer(dockerCommand(UNUSED_VOLUMES_ARGS), unused.map((v) => JSON.stringify(v)).join('\n'))
    const view = await opened(session)
    const option = PRUNE_OPTIONS.find((o) => o.label === 'Unused volumes')

    const declined = view.prune(option)
    const question = await answerDialog(null)
    await declined
    expect(question.title).toBe('Prune: Unused volumes?')
    expect(question.message).toContain(`Anonymous volumes removed (1):\n${anonymous}`)
    expect(question.message).toContain('Kept, as they have names: shopdb.')
    expect(session.sent.filter((s) => s.via === 'job')).toEqual([])

    session.answer(`docker volume rm '${anonymous}'`, '')
    const done = view.prune(option)
    await answerDialog({})
    await done
    expect(session.sent.filter((s) => s.via === 'job').map((s) => s.command)).toEqual([
      `docker volume rm '${anonymous}'`,
    ])
    expect(shownToasts()).toEqual([['success', 'Prune complete']])

    session.answer(dockerCommand(UNUSED_VOLUMES_ARGS), JSON.stringify(unused[1]))
    await view.prune(option)
    expect(dialogs).toHaveLength(0)
    expect(shownToasts().at(-1)).toEqual([
      'info',
      expect.stringMatching(/^No anonymous volume is unused\. Kept.*shopdb/),
    ])
  })

  it('asks again, keeping what was typed, when a line of the environment would be read otherwise', async () => {
    const { session } = server()
    const view = await opened(session)
    const running = view.runDialog('redis:7')
    await flush()
    const first = dialogs[0]
    expect(first.fields.find((f) => f.key === 'image').value).toBe('redis:7')
    settleDialog(first.id, { image: 'redis:7', env: 'MODE=on  \nHOME', restart: 'always' })
    await flush()
    const again = dialogs[0]
    expect(again.message).toContain('Environment line 2 ("HOME") has no "="')
    expect(again.fields.find((f) => f.key === 'env').value).toBe('MODE=on  \nHOME')
    expect(again.fields.find((f) => f.key === 'restart').value).toBe('always')
    expect(session.sent.filter((s) => s.via === 'job')).toEqual([])
    session.answer(/^docker run -d /, 'c0ffee\n')
    settleDialog(again.id, { image: 'redis:7', env: 'MODE=on  \nHOME=/data', restart: 'always' })
    await running
    expect(session.files).toEqual([['MODE=on  \nHOME=/data\n']])
    expect(session.sent.filter((s) => s.via === 'job').map((s) => s.title)).toEqual(['docker run redis:7'])
    await nextTick()
    expect(view.tab.value).toBe('containers')
  })
})
