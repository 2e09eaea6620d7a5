// The file editor's state and verbs: the file read on opening (its failure
// shown in the dialog), saved on the page layer's runner (a failure an error
// toast), and a file changed on the server since it was opened not saved
// over without asking: overwrite, reload or cancel. Reading and saving live
// in fileEditing.js.
import { computed, reactive, ref } from 'vue'
import { usePage } from '../composables/usePage.js'
import { confirmDialog } from '../stores/dialogs.js'
import { basename, errorText } from '../utils.js'
import { LF, textToSave } from './fileContent.js'
import { ChangedOnServer, loadFile, saveFile } from './fileEditing.js'
import { operationSudoTip, withSudoTip } from './listing.js'

// props: { path, sudo, size }; emit: the dialog's ('close' and 'saved').
export function useFileEditor(session, props, emit) {
  const file = reactive({
    kind: 'text',
    text: '',
    saved: '',
    eol: LF,
    stamp: undefined,
    imageUrl: '',
    truncated: false,
    readOnly: false,
    notice: '',
    // The file changed on the server: the question is shown until answered.
    changed: false,
  })
  const name = computed(() => basename(props.path))
  // What the file holds now: its size when opened, then what the last save wrote.
  const size = ref(props.size)

  async function load() {
    const view = await loadFile(session, props.path, { sudo: props.sudo })
    Object.assign(file, { imageUrl: '', truncated: false, readOnly: false, notice: '', eol: LF }, view)
    file.saved = view.text ?? ''
  }
  const page = usePage({ session, load })

  const modified = computed(() => file.kind === 'text' && file.text !== file.saved)
  const canSave = computed(() => file.kind === 'text' && !file.readOnly && !page.busy)

  const failureText = (failure) =>
    withSudoTip(errorText(failure), { sudo: props.sudo, isRoot: session.isRoot }, operationSudoTip)

  function save({ overwrite = false } = {}) {
    if (!canSave.value) return
    const text = file.text
    return page.change(
      'save',
      async () => {
        try {
          file.stamp = await saveFile(session, props.path, text, {
            sudo: props.sudo,
            eol: file.eol,
            stamp: file.stamp,
            overwrite,
          })
        } catch (failure) {
          if (failure instanceof ChangedOnServer) {
            file.changed = true
            return false
          }
          throw new Error(failureText(failure))
        }
        file.changed = false
        file.saved = text
        size.value = new TextEncoder().encode(textToSave(text, file.eol)).length
        emit('saved')
      },
      { success: () => `Saved ${name.value}`, reload: false },
    )
  }

  function reload() {
    file.changed = false
    return page.refresh()
  }

  async function close() {
    if (modified.value) {
      const discard = await confirmDialog('Discard changes?', `You have unsaved changes in ${name.value}.`, {
        danger: true,
        confirmText: 'Discard',
      })
      if (!discard) return
    }
    emit('close')
  }

  return reactive({ page, file, name, size, modified, canSave, save, reload, close })
}
