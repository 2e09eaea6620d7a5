// The logic of the data table, without a DOM: which rows pass the filter, in
// which order, and which of them are on screen.

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

// A column's value for sorting: its `sortValue`, else its `value`, else the
// row's field named by its key.
export function columnValue(column, row) {
  if (column.sortValue) return column.sortValue(row)
  if (column.value) return column.value(row)
  return row[column.key]
}

// A column's text for the filter and for display.
export function columnText(column, row) {
  const value = column.text ? column.text(row) : column.value ? column.value(row) : row[column.key]
  return value === null || value === undefined ? '' : String(value)
}

function compareValues(a, b) {
  const aMissing = a === null || a === undefined || a === ''
  const bMissing = b === null || b === undefined || b === ''
  if (aMissing || bMissing) return aMissing === bMissing ? 0 : aMissing ? 1 : -1
  if (typeof a === 'number' && typeof b === 'number') return a - b
  if (typeof a === 'boolean' && typeof b === 'boolean') return Number(a) - Number(b)
  return collator.compare(String(a), String(b))
}

// Sorted copy; stable, so equal rows keep the order the server gave. Missing
// values go last in both directions.
export function sortRows(rows, column, direction = 1) {
  if (!column) return rows.slice()
  const keyed = rows.map((row, index) => ({ row, index, value: columnValue(column, row) }))
  keyed.sort((x, y) => {
    const xMissing = x.value === null || x.value === undefined || x.value === ''
    const yMissing = y.value === null || y.value === undefined || y.value === ''
    if (xMissing !== yMissing) return xMissing ? 1 : -1
    return direction * compareValues(x.value, y.value) || x.index - y.index
  })
  return keyed.map((entry) => entry.row)
}

// Rows in which every word of the filter appears, ignoring case, in the text
// of one of the columns (or of `fields` when given).
export function filterRows(rows, query, columns) {
  const words = String(query ?? '')
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean)
  if (!words.length) return rows
  const searchable = columns.filter((column) => column.filter !== false)
  return rows.filter((row) => {
    const haystack = searchable
      .map((column) => columnText(column, row))
      .join('\u0000')
      .toLowerCase()
    return words.every((word) => haystack.includes(word))
  })
}

// The slice of rows to render for a viewport, with a few rows more on either
// side so that scrolling never shows a gap.
export function visibleRange(scrollTop, viewportHeight, rowHeight, count, overscan = 8) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan)
  const last = Math.min(count, Math.ceil((scrollTop + viewportHeight) / rowHeight) + overscan)
  return { first, last: Math.max(first, last) }
}

// The next sort after a click on a column's header: the same column turns
// round, another column starts in its own default direction.
export function nextSort(current, column) {
  if (current?.key === column.key) return { key: column.key, dir: -current.dir }
  return { key: column.key, dir: column.defaultDir ?? 1 }
}
