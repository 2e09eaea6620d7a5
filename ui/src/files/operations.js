// The commands of the file operations. An operation on a selection answers a
// list of commands: a long selection is split so that no command line grows
// past the byte limit that servers take (one of a few hundred kilobytes
// resets some connections); the page runs them one after another.
import { COMMAND_BYTE_LIMIT, batchedCommands, sh, unquoted } from '../shell.js'
import { basename, dirname, joinPath } from '../utils.js'
import { withReplaceFile } from '../session/replaceFile.js'

// A folder with one trailing "/", so that cp and mv always read it as a folder.
export const withSlash = (dir) => (dir.endsWith('/') ? dir : `${dir}/`)

export const newFolderCommand = (cwd, name) => sh`mkdir -p -- ${joinPath(cwd, name)}`

export function newFileCommand(cwd, name) {
  const path = joinPath(cwd, name)
  return sh`[ -e ${path} ] && { echo "File already exists" >&2; exit 1; }; touch -- ${path}`
}

export function renameCommand(oldPath, newName) {
  const target = joinPath(dirname(oldPath), newName)
  return sh`[ -e ${target} ] && { echo "A file with that name already exists" >&2; exit 1; }; mv -- ${oldPath} ${target}`
}

// rm -f says nothing of a path that is not there: each is looked for first, so
// that a delete of nothing is an error, never reported as done.
export const deleteCommands = (paths, limit) =>
  batchedCommands(sh`set --`, paths, {
    limit,
    suffix: sh`; for p do if [ ! -e "$p" ] && [ ! -L "$p" ]; then printf '%s: No such file or directory\\n' "$p" >&2; exit 1; fi; done; rm -rf -- "$@"`,
  })

// Items copied into a folder on the same server as cp -a copies them (modes,
// times, links as links; as root, owners too), except where the folder has
// them already: a file there is replaced the one way (replace_file: its owner
// and mode kept, the old content whole until the new is complete, a link
// written through) and takes the source's times; a folder there is merged
// into. Every item is tried; the exit code says whether one failed.
const COPY_INTO = sh.script(`copy_into() {
  n="$2/\${1##*/}"
  if [ -d "$1" ] && [ ! -L "$1" ] && [ -d "$n" ] && [ ! -L "$n" ]; then
    for f in "$1"/* "$1"/.[!.]* "$1"/..?*; do
      if [ -e "$f" ] || [ -L "$f" ]; then copy_into "$f" "$2/\${1##*/}"; fi
    done
  elif [ -f "$1" ] && [ ! -L "$1" ] && [ -e "$n" ]; then
    { replace_file -- "$n" < "$1" && touch -r "$1" -- "$n"; } || r=1
  else
    cp -a -- "$1" "$2/" || r=1
  fi
}`)

const copyIntoCommands = (paths, dest, limit, before = sh``) =>
  batchedCommands(
    withReplaceFile(sh`${COPY_INTO}
${before}r=0; set --`),
    paths,
    { limit, suffix: sh`; for p do copy_into "$p" ${dest}; done; exit $r` },
  )

export const pasteCopyCommands = (paths, cwd, limit) => copyIntoCommands(paths, cwd, limit)

export const pasteCutCommands = (paths, cwd, limit) =>
  batchedCommands(sh`mv --`, paths, { limit, suffix: sh` ${withSlash(cwd)}` })

// A copy beside the item under the first free name of "x (copy)",
// "x (copy 2)", …: a second duplicate never lands inside the first.
export function duplicateCommands(paths, cwd, limit = COMMAND_BYTE_LIMIT) {
  const copies = paths.map((path) => {
    const base = joinPath(cwd, basename(path))
    return sh`b=${base}; d="$b (copy)"; n=2; while [ -e "$d" ] || [ -L "$d" ]; do d="$b (copy $n)"; n=$((n + 1)); done; cp -a -- ${path} "$d"`
  })
  return joinedBelow(copies, ' && ', limit)
}

// Which of `names` exist in `dir`, NUL-separated: asked before an action
// that would replace them.
export const existingNamesCommands = (dir, names, limit) =>
  batchedCommands(sh`cd -- ${dir} 2>/dev/null || exit 0; for n in`, names, {
    limit,
    suffix: sh`; do if [ -e "$n" ] || [ -L "$n" ]; then printf '%s\\0' "$n"; fi; done`,
  })

export const parseExistingNames = (output) => String(output).split('\0').filter(Boolean)

export function joinedBelow(commands, separator, limit = COMMAND_BYTE_LIMIT) {
  const encoder = new TextEncoder()
  const groups = []
  let group = []
  let size = 0
  for (const command of commands) {
    const length = encoder.encode(String(command)).length + separator.length
    if (group.length && size + length > limit) {
      groups.push(sh.join(group, separator))
      group = []
      size = 0
    }
    group.push(command)
    size += length
  }
  if (group.length) groups.push(sh.join(group, separator))
  return groups
}

export const copyToCommands = (paths, dest, limit) =>
  copyIntoCommands(
    paths,
    dest,
    limit,
    sh`mkdir -p -- ${dest} || exit
`,
  )

export const moveToCommands = (paths, dest, limit) =>
  batchedCommands(sh`mkdir -p -- ${dest} && mv --`, paths, { limit, suffix: sh` ${withSlash(dest)}` })

export const MODE_PATTERN = /^[0-7]{3,4}$/

export function chmodCommands(paths, mode, recursive, limit) {
  const digits = unquoted.word(mode, MODE_PATTERN)
  return batchedCommands(recursive ? sh`chmod -R ${digits} --` : sh`chmod ${digits} --`, paths, { limit })
}

export function chownCommands(paths, owner, group, recursive, limit) {
  const who = group ? `${owner}:${group}` : owner
  // "--" first: an owner that starts with "-" is a name, never an option.
  return batchedCommands(recursive ? sh`chown -R -- ${who}` : sh`chown -- ${who}`, paths, { limit })
}

export const symlinkCommand = (target, link) => sh`ln -s -- ${target} ${link}`

// How a message names the items: the one name in quotes, else the count.
export const itemsText = (paths) => (paths.length === 1 ? `"${basename(paths[0])}"` : `${paths.length} items`)

export const countText = (count, word = 'item') => `${count} ${word}${count === 1 ? '' : 's'}`

// The clipboard's paste on this server: a duplicate when a copy is pasted
// into the folder it came from, else a copy or a move into the folder.
export function samePasteKind(clipboard, cwd) {
  if (clipboard.mode === 'cut') return 'move'
  return clipboard.paths.every((path) => dirname(path) === cwd) ? 'duplicate' : 'copy'
}

export function scriptSamples() {
  const paths = ["/srv/it's", '/srv/-rf', '/srv/a b\nc']
  return [
    newFolderCommand("/srv/it's", 'new'),
    newFileCommand('/srv', "it's"),
    renameCommand("/srv/it's", 'b'),
    ...deleteCommands(paths),
    ...pasteCopyCommands(paths, '/tmp'),
    ...pasteCutCommands(paths, '/'),
    ...duplicateCommands(paths, '/srv'),
    ...copyToCommands(paths, '/backup'),
    ...moveToCommands(paths, '/backup/'),
    ...chmodCommands(paths, '4755', true),
    ...chmodCommands(paths, '644', false),
    ...chownCommands(paths, 'www-data', 'www-data', true),
    ...chownCommands(paths, 'root', '', false),
    symlinkCommand("/srv/it's", '/srv/link'),
    ...existingNamesCommands('/srv', ["it's", '-rf']),
  ]
}
