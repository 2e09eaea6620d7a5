import { describe, it, expect, vi, afterEach } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { reactive, nextTick } from 'vue'
import JobLog from './JobLog.vue'

let wrapper
afterEach(() => {
  wrapper?.unmount()
  document.body.innerHTML = ''
})

function makeSession(job) {
  return reactive({
    jobs: [{ id: 'j1', title: 'Update packages', output: '', status: 'running', code: null, startedAt: 0, ...job }],
    activeJobId: 'j1',
    cancelJob: vi.fn(),
  })
}
async function show(session) {
  wrapper = mount(JobLog, { props: { session }, attachTo: document.body })
  await flushPromises()
}
const $ = (selector) => document.querySelector(selector)
const footerButton = (label) =>
  [...document.querySelectorAll('.modal-footer button')].find((b) => b.textContent.trim() === label)

describe('JobLog', () => {
  it('shows nothing when no task is chosen', async () => {
    const session = makeSession()
    session.activeJobId = 'other'
    await show(session)
    expect($('.modal')).toBeNull()
  })

  it.each([
    ['running', null, 'info', 'Running'],
    ['success', 0, 'success', 'Completed'],
    ['cancelled', null, 'warn', 'Cancelled'],
    ['error', null, 'danger', 'Failed'],
    ['error', 2, 'danger', 'Failed (exit 2)'],
    ['error', -1, 'danger', 'Failed (exit -1)'],
  ])('a %s task with exit code %j shows the %s badge "%s"', async (status, code, kind, text) => {
    await show(makeSession({ status, code }))
    const badge = $('.modal-header .badge')
    expect(badge.classList.contains(kind)).toBe(true)
    expect(badge.textContent.trim()).toBe(text)
    expect(!!badge.querySelector('.spinner')).toBe(status === 'running')
  })

  it('offers the hint and Cancel only while running', async () => {
    const session = makeSession({ output: 'Reading package lists...' })
    await show(session)
    expect($('.modal-title').textContent).toBe('Update packages')
    expect($('.job-log-hint').textContent).toBe('You can close this window; the task keeps running in the background.')
    footerButton('Cancel task').click()
    expect(session.cancelJob).toHaveBeenCalledWith('j1')

    session.jobs[0].status = 'success'
    await nextTick()
    expect($('.job-log-hint')).toBeNull()
    expect(footerButton('Cancel task')).toBeUndefined()
  })

  it.each([
    ['the Close button', () => footerButton('Close').click()],
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
  ])('closing by %s leaves the task running', async (_how, act) => {
    const session = makeSession()
    await show(session)
    act()
    await nextTick()
    expect(session.activeJobId).toBeNull()
    expect(session.cancelJob).not.toHaveBeenCalled()
    expect($('.modal')).toBeNull()
  })

  it('waits for output while the task runs, and says there was none once it ended', async () => {
    const session = makeSession()
    await show(session)
    expect($('.job-log-output .placeholder').textContent).toBe('Waiting for output…')
    session.jobs[0].status = 'success'
    await nextTick()
    expect($('.job-log-output .placeholder').textContent).toBe('No output')
  })

  it('follows new output until the user scrolls up, and again at the end', async () => {
    const session = makeSession({ output: 'Get:1 bookworm InRelease\n' })
    await show(session)
    const area = $('.job-log-output')
    let contentHeight = 1000
    Object.defineProperty(area, 'scrollHeight', { get: () => contentHeight })
    Object.defineProperty(area, 'clientHeight', { get: () => 460 })
    const append = async (text) => {
      contentHeight += 100
      session.jobs[0].output += text
      await flushPromises()
    }

    await append('Get:2 bookworm-updates InRelease\n')
    expect(area.scrollTop).toBe(1100)

    area.scrollTop = 1100 - 460 - 100 // the user scrolled up 100 px from the end
    area.dispatchEvent(new Event('scroll'))
    await append('Get:3 bookworm-security InRelease\n')
    expect(area.scrollTop).toBe(540)

    area.scrollTop = contentHeight - 460 - 39
    area.dispatchEvent(new Event('scroll'))
    await append('Fetched 48.0 kB in 1s\n')
    expect(area.scrollTop).toBe(contentHeight)
  })
})
