// Archives: which kind a name is, the name it unpacks to, and the commands
// that extract and create them.
import { COMMAND_BYTE_LIMIT, sh } from '../shell.js'
import { basename, joinPath, newId } from '../utils.js'

// First match wins, so the compound endings come before their last part.
const KINDS = [
  ['tar.gz', ['.tar.gz', '.tgz']],
  ['tar.bz2', ['.tar.bz2', '.tbz', '.tbz2']],
  ['tar.xz', ['.tar.xz', '.txz']],
  ['tar.zst', ['.tar.zst', '.tzst']],
  ['tar', ['.tar']],
  ['zip', ['.zip']],
  ['7z', ['.7z']],
  ['rar', ['.rar']],
  ['gz', ['.gz']],
  ['bz2', ['.bz2']],
  ['xz', ['.xz']],
  ['zst', ['.zst']],
]

export function archiveKind(name) {
  const lower = String(name).toLowerCase()
  for (const [kind, endings] of KINDS) if (endings.some((ending) => lower.endsWith(ending))) return kind
  return null
}

const ENDINGS = KINDS.flatMap(([, endings]) => endings).sort((a, b) => b.length - a.length)

export function archiveBaseName(name) {
  const lower = name.toLowerCase()
  const ending = ENDINGS.find((e) => lower.endsWith(e))
  if (!ending || ending.length >= name.length) return name
  return name.slice(0, -ending.length)
}

// Archives of many members, unpacked into a folder. `replace` only once the
// user has agreed (extractConflictsCommand found what would be replaced);
// otherwise an existing file is kept, should one appear meanwhile.
const tarKeep = (replace) => (replace ? sh`` : sh` --keep-old-files`)

const EXTRACT = {
  'tar.gz': (archive, dest, replace) => sh`tar -xzf ${archive} -C ${dest}${tarKeep(replace)}`,
  'tar.bz2': (archive, dest, replace) => sh`tar -xjf ${archive} -C ${dest}${tarKeep(replace)}`,
  'tar.xz': (archive, dest, replace) => sh`tar -xJf ${archive} -C ${dest}${tarKeep(replace)}`,
  'tar.zst': (archive, dest, replace) => sh`tar --zstd -xf ${archive} -C ${dest}${tarKeep(replace)}`,
  tar: (archive, dest, replace) => sh`tar -xf ${archive} -C ${dest}${tarKeep(replace)}`,
  zip: (archive, dest, replace) => sh`unzip ${replace ? sh`-o` : sh`-n`} -q ${archive} -d ${dest}`,
  '7z': (archive, dest, replace) => sh`7z x -y ${replace ? sh`-aoa` : sh`-aos`} -o${dest} ${archive}`,
  rar: (archive, dest, replace) => sh`unrar x ${replace ? sh`-o+` : sh`-o-`} ${archive} ${dest}/`,
}

// Archives of one stream, unpacked to one file.
const DECOMPRESS = {
  gz: sh`gzip -dc`,
  bz2: sh`bzip2 -dc`,
  xz: sh`xz -dc`,
  zst: sh`zstd -dc`,
}

// The members of an archive, one a line, for the question before extracting.
const MEMBERS = {
  'tar.gz': (archive) => sh`tar -tf ${archive}`,
  'tar.bz2': (archive) => sh`tar -tf ${archive}`,
  'tar.xz': (archive) => sh`tar -tf ${archive}`,
  'tar.zst': (archive) => sh`tar --zstd -tf ${archive}`,
  tar: (archive) => sh`tar -tf ${archive}`,
  zip: (archive) => sh`unzip -Z1 ${archive}`,
  '7z': (archive) => sh`7z l -ba -slt ${archive} | sed -n 's/^Path = //p'`,
  rar: (archive) => sh`unrar lb ${archive}`,
}

const UNSUPPORTED = sh`echo "Unsupported archive format" >&2; exit 1`

// Whether two shell words name one file (through links too): POSIX test has
// no -ef, so device and inode are compared.
const sameFile = (a, b) =>
  sh.script(`[ -e ${a} ] && [ "$(stat -L -c %d:%i -- ${a})" = "$(stat -L -c %d:%i -- ${b} 2>/dev/null)" ]`)

// The file a one-stream archive unpacks to: its name without the ending; one
// that is nothing but the ending (".gz") gets ".out" added, never its own name.
export function extractedFileName(name) {
  const base = archiveBaseName(name)
  return base && base !== name ? base : `${name}.out`
}

// The one file is written beside its final name and renamed when whole, so
// that a damaged archive leaves nothing and an existing file is not touched
// unless `replace`. Writing onto the archive itself is refused, also through
// a link.
function decompressCommand(kind, archivePath, dest, replace, temporary) {
  const out = joinPath(dest, extractedFileName(basename(archivePath)))
  const tmp = joinPath(dest, temporary)
  const place = replace
    ? sh`mv -f -T -- "$t" "$o"`
    : sh`{ if [ -e "$o" ] || [ -L "$o" ]; then printf '%s: already exists\\n' "$o" >&2; false; else mv -T -- "$t" "$o"; fi; }`
  return sh`a=${archivePath}; o=${out}; t=${tmp}
if ${sameFile('"$o"', '"$a"')}; then printf '%s: would overwrite the archive\\n' "$o" >&2; exit 1; fi
if (set -C; ${DECOMPRESS[kind]} -- "$a" > "$t") && ${place}; then exit 0; else r=$?; rm -f -- "$t"; exit $r; fi`
}

export function extractCommand(archivePath, dest, { replace = false, temporary = `.tolvanrik-${newId()}` } = {}) {
  const kind = archiveKind(basename(archivePath))
  if (!kind) return UNSUPPORTED
  const unpack = DECOMPRESS[kind]
    ? decompressCommand(kind, archivePath, dest, replace, temporary)
    : EXTRACT[kind](archivePath, dest, replace)
  return sh`mkdir -p -- ${dest} && {
${unpack}
}`
}

// What extracting into `dest` would replace: NUL-separated paths of existing
// files (folders are merged). Fails where a member would be the archive itself.
export function extractConflictsCommand(archivePath, dest) {
  const name = basename(archivePath)
  const kind = archiveKind(name)
  if (!kind) return UNSUPPORTED
  if (DECOMPRESS[kind]) {
    const out = extractedFileName(name)
    return sh`cd -- ${dest} 2>/dev/null || exit 0; if [ -e ${out} ] || [ -L ${out} ]; then printf '%s\\0' ${out}; fi`
  }
  return sh`a=${archivePath}; cd -- ${dest} 2>/dev/null || exit 0
${MEMBERS[kind](archivePath)} | while IFS= read -r m; do
  m=\${m#./}
  case $m in '' | */) continue ;; esac
  if [ -e "$m" ] || [ -L "$m" ]; then
    if ${sameFile('"$m"', '"$a"')}; then printf '%s: the archive holds a member of its own name; extract it to another folder\\n' "$m" >&2; exit 3; fi
    if [ ! -d "$m" ] || [ -L "$m" ]; then printf '%s\\0' "$m"; fi
  fi
done`
}

export const COMPRESS_FORMATS = ['tar.gz', 'zip', 'tar.xz', 'tar']

const COMPRESS = {
  zip: (archive, items) => sh`zip -r -q ${archive} ${items}`,
  'tar.gz': (archive, items) => sh`tar -czf ${archive} ${items}`,
  'tar.xz': (archive, items) => sh`tar -cJf ${archive} ${items}`,
  tar: (archive, items) => sh`tar -cf ${archive} ${items}`,
}

export function compressCommand(dir, names, archiveName, format) {
  const items = names.map((name) => `./${name}`)
  return sh`cd -- ${dir} && ${COMPRESS[format](archiveName, items)}`
}

// The same archive made by several commands, each below the byte limit, for a
// selection too long for one: zip adds to its archive; tar appends to a plain
// archive that is compressed at the end. Answers one command when one fits.
// With `replace` an archive of that name is removed first: zip would add to
// it. (The page asks before.)
export function compressCommands(
  dir,
  names,
  archiveName,
  format,
  { limit = COMMAND_BYTE_LIMIT, replace = false } = {},
) {
  const commands = compressParts(dir, names, archiveName, format, limit)
  if (replace) commands.unshift(sh`cd -- ${dir} && rm -f -- ${archiveName}`)
  return commands
}

function compressParts(dir, names, archiveName, format, limit) {
  const single = compressCommand(dir, names, archiveName, format)
  if (new TextEncoder().encode(String(single)).length <= limit) return [single]
  const groups = nameGroups(names, limit - 512 - byteLength(dir) - 2 * byteLength(archiveName))
  if (format === 'zip') return groups.map((group) => compressCommand(dir, group, archiveName, 'zip'))
  const plainTar = format === 'tar' ? archiveName : `${archiveName}.part`
  const commands = groups.map((group, i) => {
    const items = group.map((name) => `./${name}`)
    return i === 0 ? sh`cd -- ${dir} && tar -cf ${plainTar} ${items}` : sh`cd -- ${dir} && tar -rf ${plainTar} ${items}`
  })
  const squeeze = format === 'tar.gz' ? sh`gzip -c` : sh`xz -c`
  if (format !== 'tar') {
    commands.push(sh`cd -- ${dir} && ${squeeze} ${plainTar} > ${archiveName} && rm -f -- ${plainTar}`)
  }
  return commands
}

const byteLength = (text) => new TextEncoder().encode(String(text)).length

function nameGroups(names, budget) {
  const groups = []
  let group = []
  let size = 0
  for (const name of names) {
    const length = byteLength(sh`${`./${name}`}`) + 1
    if (group.length && size + length > budget) {
      groups.push(group)
      group = []
      size = 0
    }
    group.push(name)
    size += length
  }
  if (group.length) groups.push(group)
  return groups
}

const TOOL_MISSING = (tools) => new RegExp(`\\b(${tools.join('|')}): (?:command )?not found`)

// A failed extract or compress: a missing tool by name, else the output's end.
export function archiveFailureText(output, tools, fallback) {
  const missing = TOOL_MISSING(tools).exec(output)
  if (missing) return `"${missing[1]}" is not installed on the server.`
  const trimmed = String(output).trim()
  return trimmed ? trimmed.slice(-400) : fallback
}

export const EXTRACT_TOOLS = ['unzip', '7z', 'unrar', 'zstd', 'xz', 'bzip2']
export const COMPRESS_TOOLS = ['zip']

export function scriptSamples() {
  const many = Array.from({ length: 120 }, (_, i) => `file number ${i} it's`)
  return [
    ...[...Object.keys(EXTRACT), ...Object.keys(DECOMPRESS)].flatMap((kind) => {
      const archive = `/srv/it's.${kind === 'tar.bz2' ? 'tbz' : kind}`
      return [
        { name: `extract ${kind}`, script: extractCommand(archive, "/srv/it's") },
        { name: `extract ${kind}, replacing`, script: extractCommand(archive, "/srv/it's", { replace: true }) },
        { name: `conflicts of ${kind}`, script: extractConflictsCommand(archive, '/srv') },
      ]
    }),
    { name: 'extract unknown', script: extractCommand('/srv/notes.txt', '/srv') },
    ...COMPRESS_FORMATS.map((format) => ({
      name: `compress ${format}`,
      script: compressCommand("/srv/it's", ['a b', '-c'], 'out.tar.gz', format),
    })),
    ...COMPRESS_FORMATS.flatMap((format) =>
      compressCommands('/srv', many, 'big', format, { limit: 2048, replace: true })
        .filter((_, i, all) => i < 2 || i === all.length - 1)
        .map((script, i) => ({ name: `compress ${format} in parts ${i}`, script })),
    ),
  ]
}
