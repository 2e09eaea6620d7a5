// The permission dialog's rules: the mode text it accepts and the bit behind
// each of its checkboxes.

// The text as typed: octal digits only, at most four.
export const cleanModeText = (text) =>
  String(text)
    .replace(/[^0-7]/g, '')
    .slice(0, 4)

export const initialModeText = (mode) =>
  String(mode ?? '')
    .padStart(3, '0')
    .slice(-4)

export const modeValue = (text) => parseInt(text, 8) || 0

export const modeValid = (text) => /^[0-7]{3,4}$/.test(text)

// Row 0 to 2 (owner, group, others), column 0 to 2 (read, write, execute).
export const modeBit = (row, column) => 1 << (8 - (3 * row + column))

// The text after a click on one checkbox; the special bits stay.
export const toggleModeBit = (text, row, column) =>
  (modeValue(text) ^ modeBit(row, column)).toString(8).padStart(3, '0')
