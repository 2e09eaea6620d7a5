import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import DataTable from './DataTable.vue'
import SubTabs from './SubTabs.vue'

const columns = [
  { key: 'pid', label: 'PID', width: '80px', align: 'right' },
  { key: 'name', label: 'Name' },
]
const many = Array.from({ length: 10000 }, (_, i) => ({ pid: i + 1, name: `proc-${i + 1}` }))

describe('DataTable', () => {
  it('renders only the rows on screen of a long list', () => {
    const wrapper = mount(DataTable, { props: { columns, rows: many, rowKey: 'pid' } })
    const rendered = wrapper.findAll('[role="row"]').length - 1
    expect(rendered).toBeGreaterThan(0)
    expect(rendered).toBeLessThan(100)
    expect(wrapper.find('.data-table-rows').attributes('style')).toContain(`height: ${10000 * 28}px`)
  })

  it('sorts and filters what it shows; a header click asks for the next sort', async () => {
    const wrapper = mount(DataTable, {
      props: { columns, rows: many.slice(0, 20), rowKey: 'pid', sort: { key: 'pid', dir: -1 }, filter: 'proc-1' },
    })
    const cells = () => wrapper.findAll('[role="row"] [role="gridcell"]:first-child').map((cell) => cell.text())
    expect(cells()).toEqual(['19', '18', '17', '16', '15', '14', '13', '12', '11', '10', '1'])
    await wrapper.findAll('[role="columnheader"]')[1].trigger('click')
    expect(wrapper.emitted('update:sort')).toEqual([[{ key: 'name', dir: 1 }]])
  })

  it('marks the selected rows and reports clicks with their row', async () => {
    const wrapper = mount(DataTable, {
      props: { columns, rows: many.slice(0, 3), rowKey: 'pid', selected: new Set([2]) },
    })
    const rows = wrapper.findAll('[role="row"]').slice(1)
    expect(rows.map((row) => row.classes('selected'))).toEqual([false, true, false])
    await rows[2].trigger('contextmenu')
    expect(wrapper.emitted('row-contextmenu')[0][0]).toEqual({ pid: 3, name: 'proc-3' })
  })

  it('says when there is nothing to show', () => {
    const wrapper = mount(DataTable, { props: { columns, rows: [], emptyText: 'No processes' } })
    expect(wrapper.text()).toContain('No processes')
  })
})

describe('SubTabs', () => {
  it('switches with a click and with the arrow keys, skipping disabled tabs', async () => {
    const tabs = [
      { id: 'a', label: 'A' },
      { id: 'b', label: 'B', disabled: true },
      { id: 'c', label: 'C', count: 3 },
    ]
    const wrapper = mount(SubTabs, { props: { tabs, modelValue: 'a' } })
    await wrapper.findAll('[role="tab"]')[2].trigger('click')
    await wrapper.find('[role="tablist"]').trigger('keydown', { key: 'ArrowRight' })
    expect(wrapper.emitted('update:modelValue')).toEqual([['c'], ['c']])
    expect(wrapper.text()).toContain('3')
  })
})
