import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { Play } from 'lucide-vue-next'
import IconButton from './IconButton.vue'
import ActionButtons from './ActionButtons.vue'
import Modal from './Modal.vue'
import { usePage } from '../composables/usePage.js'
import { deferred } from '../testing/fakeSession.js'

// A page with two buttons: Run now (task "run") and Delete (task "delete"),
// and a button without a task that never waits.
function mountPage() {
  let page
  const Host = defineComponent({
    setup() {
      page = usePage({ active: false })
      return () =>
        h('div', [
          h(IconButton, { label: 'Run now', icon: Play, task: 'run', variant: 'ghost' }),
          h(IconButton, { text: 'Delete', busyText: 'Deleting…', task: 'delete', variant: 'danger' }),
          h(IconButton, { label: 'Edit', text: 'Edit' }),
        ])
    },
  })
  const wrapper = mount(Host)
  return { wrapper, page: () => page }
}

const wrappers = []
afterEach(() => {
  wrappers.splice(0).forEach((w) => w.unmount())
  document.body.innerHTML = ''
})

describe('IconButton', () => {
  it('is named by its label and shaped by its content', () => {
    const { wrapper } = mountPage()
    wrappers.push(wrapper)
    const [run, remove, edit] = wrapper.findAll('button')
    expect([run.attributes('title'), run.attributes('aria-label')]).toEqual(['Run now', 'Run now'])
    expect(run.classes()).toEqual(['btn', 'ghost', 'sm', 'icon'])
    expect(run.attributes('type')).toBe('button')
    expect(remove.attributes('title')).toBeUndefined()
    expect(remove.attributes('aria-label')).toBeUndefined()
    expect(remove.text()).toBe('Delete')
    expect(remove.classes()).not.toContain('icon')
    expect(edit.attributes('aria-label')).toBe('Edit')
  })

  it('waits while the page runs a verb and spins while its own runs', async () => {
    const { wrapper, page } = mountPage()
    wrappers.push(wrapper)
    const gate = deferred()
    const running = page().change('run', () => gate.promise, { reload: false })
    await flushPromises()
    const [run, remove, edit] = wrapper.findAll('button')
    expect(run.element.disabled).toBe(true)
    expect(run.find('.spinner').exists()).toBe(true)
    expect(run.find('svg').exists()).toBe(false)
    expect(run.attributes('aria-busy')).toBe('true')
    expect(remove.element.disabled).toBe(true)
    expect(remove.text()).toBe('Delete')
    expect(remove.find('.spinner').exists()).toBe(false)
    expect(edit.element.disabled).toBe(false)
    gate.resolve()
    await running
    await flushPromises()
    expect(run.element.disabled).toBe(false)
    expect(run.find('svg').exists()).toBe(true)

    const second = deferred()
    const deleting = page().change('delete', () => second.promise, { reload: false })
    await flushPromises()
    expect(remove.text()).toBe('Deleting…')
    // A button of text alone spins before its text.
    expect(remove.find('.spinner').exists()).toBe(true)
    second.resolve()
    await deleting
  })

  it('in a row from a list and in a dialog footer, runs what it names', async () => {
    let page
    const calls = []
    const Host = defineComponent({
      setup() {
        page = usePage({ active: false })
        return () =>
          h('div', [
            h(ActionButtons, {
              actions: [
                { label: 'Run now', icon: Play, task: 'run', run: () => calls.push('run') },
                { label: 'Delete', text: 'Delete', danger: true, run: () => calls.push('delete') },
                { label: 'Hidden', hidden: true, run: () => calls.push('hidden') },
              ],
            }),
            h(Modal, {
              title: 'Save job',
              confirmText: 'Save',
              busyText: 'Saving…',
              task: 'save',
              onConfirm: () => calls.push('confirm'),
              onClose: () => calls.push('close'),
            }),
          ])
      },
    })
    const wrapper = mount(Host, { attachTo: document.body })
    wrappers.push(wrapper)
    const row = wrapper.findAll('.action-buttons button')
    expect(row.map((b) => b.attributes('aria-label'))).toEqual(['Run now', 'Delete'])
    expect(row[1].classes()).toEqual(['btn', 'ghost', 'danger', 'sm'])
    await row[0].trigger('click')
    await row[1].trigger('click')

    const footer = [...document.querySelectorAll('.modal-footer button')]
    expect(footer.map((b) => b.textContent.trim())).toEqual(['Cancel', 'Save'])
    footer[1].click()
    footer[0].click()
    expect(calls).toEqual(['run', 'delete', 'confirm', 'close'])

    const gate = deferred()
    const saving = page.change('save', () => gate.promise, { reload: false })
    await flushPromises()
    expect(footer[1].textContent.trim()).toBe('Saving…')
    expect(footer[1].disabled).toBe(true)
    gate.resolve()
    await saving
  })
})
