// Archives: which kind a name is, the name it unpacks to, and the commands
// that extract and create them.
import { COMMAND_BYTE_LIMIT, sh } from '../shell.js'
import { basename, joinPath, newId } from '../utils.js'
import { replaceFile, withReplaceFile } from '../session/replaceFile.js'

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

// tar lists a name with its bytes escaped (\\ for a backslash, \n, \303 for
// a byte outside ASCII); printf %b reads them back once each octal escape is
// written \0ooo, as it wants.
const tarNames = (zstd = false) =>
  sh.script(
    `tar ${zstd ? '--zstd ' : ''}--quoting-style=escape -tf "$a" | ` +
      String.raw`awk '{ s = $0; o = ""; while ((i = index(s, "\\")) > 0) { c = substr(s, i + 1, 1); o = o substr(s, 1, i - 1) (c ~ /[0-7]/ ? "\\0" : "\\") c; s = substr(s, i + 2) } print o s }'`,
  )

// The members of an archive, one a line, for the question before extracting;
// a tar archive's escaped, each line read back with printf %b.
const MEMBERS = {
  'tar.gz': () => tarNames(),
  'tar.bz2': () => tarNames(),
  'tar.xz': () => tarNames(),
  'tar.zst': () => tarNames(true),
  tar: () => tarNames(),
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

// The one file is replaced the one way (replace_file): a damaged archive
// leaves nothing and the old file whole, which keeps its owner and mode, and
// a link there is written through. An existing file is not touched unless
// `replace`. Writing onto the archive itself is refused, also through a link.
function decompressCommand(kind, archivePath, dest, replace) {
  const out = joinPath(dest, extractedFileName(basename(archivePath)))
  const keep = replace
    ? sh``
    : sh`if [ -e "$o" ] || [ -L "$o" ]; then printf '%s: already exists\\n' "$o" >&2; exit 1; fi
`
  return withReplaceFile(sh`a=${archivePath}; o=${out}
if ${sameFile('"$o"', '"$a"')}; then printf '%s: would overwrite the archive\\n' "$o" >&2; exit 1; fi
${keep}replace_file -- "$o" ${DECOMPRESS[kind]} -- "$a"`)
}

export function extractCommand(archivePath, dest, { replace = false } = {}) {
  const kind = archiveKind(basename(archivePath))
  if (!kind) return UNSUPPORTED
  const unpack = DECOMPRESS[kind]
    ? decompressCommand(kind, archivePath, dest, replace)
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
  ${kind.startsWith('tar') ? sh`m=$(printf '%bx' "$m"); m=\${m%x}` : sh`:`}
  m=\${m#./}
  case $m in '' | */) continue ;; esac
  if [ -e "$m" ] || [ -L "$m" ]; then
    if ${sameFile('"$m"', '"$a"')}; then printf '%s: the archive holds a member of its own name; extract it to another folder\\n' "$m" >&2; exit 3; fi
    if [ ! -d "$m" ] || [ -L "$m" ]; then printf '%s\\0' "$m"; fi
  fi
done`
}

export const COMPRESS_FORMATS = ['tar.gz', 'zip', 'tar.xz', 'tar']

// Each writes the archive to standard output, which the replace function
// puts under the archive's name once it is whole: an archive there before
// stays as it was until then, and a failed run leaves no cut archive.
const COMPRESS = {
  zip: (items) => sh`zip -r -q - ${items}`,
  'tar.gz': (items) => sh`tar -czf - ${items}`,
  'tar.xz': (items) => sh`tar -cJf - ${items}`,
  tar: (items) => sh`tar -cf - ${items}`,
}

const archiveInto = (dir, archiveName, command) =>
  withReplaceFile(sh`cd -- ${dir} && ${replaceFile(archiveName, { command })}`)

export function compressCommand(dir, names, archiveName, format) {
  return archiveInto(dir, archiveName, COMPRESS[format](names.map((name) => `./${name}`)))
}

// The same archive made by several commands, each below the byte limit, for a
// selection too long for one: the parts go into a hidden file beside it (zip
// adds to it, tar appends to a plain archive), which the last command puts in
// place, compressed where the format is. Answers one command when one fits.
// Hidden part files older than half a day are left from a run that was cut,
// and go when the next one starts.
const PART_PREFIX = '.tolvanrik-part-'

export function compressCommands(dir, names, archiveName, format, { limit = COMMAND_BYTE_LIMIT, part = newId() } = {}) {
  const single = compressCommand(dir, names, archiveName, format)
  if (byteLength(single) <= limit) return [single]
  const groups = nameGroups(names, limit - 512 - byteLength(dir) - byteLength(PART_PREFIX + part) * 2)
  const partName = `${PART_PREFIX}${part}${format === 'zip' ? '.zip' : '.tar'}`
  const sweep = sh`find . -maxdepth 1 -name ${`${PART_PREFIX}*`} -mmin +720 -exec rm -f -- {} + 2>/dev/null; rm -f -- ${partName}`
  const commands = groups.map((group, i) => {
    const items = group.map((name) => `./${name}`)
    if (format === 'zip')
      return sh`cd -- ${dir} && ${i === 0 ? sh`{ ${sweep}; } && ` : sh``}zip -r -q ${partName} ${items}`
    return i === 0
      ? sh`cd -- ${dir} && { ${sweep}; } && tar -cf ${partName} ${items}`
      : sh`cd -- ${dir} && tar -rf ${partName} ${items}`
  })
  const squeeze = { zip: sh`cat`, tar: sh`cat`, 'tar.gz': sh`gzip -c`, 'tar.xz': sh`xz -c` }[format]
  const placed = archiveInto(dir, archiveName, sh`${squeeze} -- ${partName}`)
  commands.push(sh`${placed}; r=$?; rm -f -- ${partName}; exit $r`)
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
      compressCommands('/srv', many, 'big', format, { limit: 4096 })
        .filter((_, i, all) => i < 2 || i === all.length - 1)
        .map((script, i) => ({ name: `compress ${format} in parts ${i}`, script })),
    ),
  ]
}
