// One account's authorized_keys as the keys dialog shows and changes it: the
// file read (its lines, its keys with their fingerprints, the server's hash
// of its bytes), adding and removing. The whole file is written from the
// lines read last, and the write is refused when the file changed since.
import { computed, reactive, ref } from 'vue'
import { usePage } from '../../composables/usePage.js'
import { confirmDialog } from '../../stores/dialogs.js'
import { errorText } from '../../utils.js'
import {
  CHANGED_MESSAGE,
  NOT_UTF8_MESSAGE,
  editableRead,
  installKeysCommand,
  keysFileText,
  keysPath,
  keysToAdd,
  ownWriteCommand,
  parseAuthorizedKeys,
  parseKeysRead,
  rawLines,
  readKeysCommand,
  removalWarnings,
  withoutKey,
} from './authorizedKeys.js'
import { readLoginPublicKey } from './loginKey.js'

export function useSshKeys(session, user) {
  const own = user.name === session.profile?.username
  const path = keysPath(user.home)
  const addText = ref('')
  const addError = ref('')
  // The server's hash of the bytes read, and whether the text shown is them.
  const readHash = ref('')
  const editable = ref(true)
  const lines = ref([])
  const keys = ref([])

  const runAs = (command) => (own ? session.run(command) : session.sudo(command))

  async function load() {
    const read = parseKeysRead(await runAs(readKeysCommand(user.name, user.home, { own })))
    readHash.value = read.hash
    editable.value = await editableRead(read)
    lines.value = rawLines(read.text)
    keys.value = await parseAuthorizedKeys(read.text)
  }
  const page = usePage({ session, load })

  // Writes the lines, then reads the file again.
  async function write(newLines) {
    if (!editable.value) throw new Error(NOT_UTF8_MESSAGE)
    const expected = readHash.value
    try {
      await session.withTempFiles([keysFileText(newLines)], ([file]) =>
        runAs(
          own
            ? ownWriteCommand(user.home, file, { expected })
            : installKeysCommand(user.name, user.home, file, { expected }),
        ),
      )
    } catch (failure) {
      // Show what the file holds now, so that the change can be made on it.
      if (errorText(failure).endsWith(CHANGED_MESSAGE)) await page.refresh()
      throw failure
    }
    await page.refresh()
  }

  function add() {
    const result = keysToAdd(addText.value, keys.value)
    addError.value = result.error ?? ''
    if (result.error || !result.lines.length) return null
    const count = result.lines.length
    return page.change(
      'add',
      async () => {
        await write([...lines.value, ...result.lines])
        addText.value = ''
      },
      { success: `Added ${count} key${count > 1 ? 's' : ''}`, reload: false },
    )
  }

  // Read once, when a key of the own account is first removed.
  let loginKey = null
  const loginPublicKey = () => (loginKey ??= readLoginPublicKey(session))

  const remove = (key) =>
    page.change(
      `remove ${key.blob}`,
      async () => {
        const warnings = removalWarnings(key, keys.value, { own, loginKey: own ? await loginPublicKey() : null })
        const message = [`${key.type} ${key.comment}\n${key.fingerprint}`, ...warnings].join('\n\n')
        if (!(await confirmDialog('Remove SSH key?', message, { danger: true, confirmText: 'Remove key' })))
          return false
        const { lines: kept, removed } = withoutKey(lines.value, key)
        if (!removed) throw new Error('This key is no longer in the file; nothing was removed.')
        await write(kept)
        // Said only when the key is gone from what the server holds now.
        if (keys.value.some((left) => left.blob === key.blob)) throw new Error('The key is still in the file.')
        return removed
      },
      { success: (removed) => (removed > 1 ? `Key removed (${removed} lines of it)` : 'Key removed'), reload: false },
    )

  const canAdd = computed(() => !page.loading && editable.value && addText.value.trim() !== '')

  return reactive({ page, own, path, addText, addError, editable, keys, canAdd, add, remove })
}
