// Archives: which kind a name is, the name it unpacks to, and the commands
// that extract and create them.
import { COMMAND_BYTE_LIMIT, sh } from '../shell.js'
import { basename, joinPath } from '../utils.js'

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

const EXTRACT = {
  'tar.gz': (archive, dest) => sh`tar -xzf ${archive} -C ${dest}`,
  'tar.bz2': (archive, dest) => sh`tar -xjf ${archive} -C ${dest}`,
  'tar.xz': (archive, dest) => sh`tar -xJf ${archive} -C ${dest}`,
  'tar.zst': (archive, dest) => sh`tar --zstd -xf ${archive} -C ${dest}`,
  tar: (archive, dest) => sh`tar -xf ${archive} -C ${dest}`,
  zip: (archive, dest) => sh`unzip -o -q ${archive} -d ${dest}`,
  '7z': (archive, dest) => sh`7z x -y -o${dest} ${archive}`,
  rar: (archive, dest) => sh`unrar x -o+ ${archive} ${dest}/`,
  gz: (archive, _, out) => sh`gzip -dc ${archive} > ${out}`,
  bz2: (archive, _, out) => sh`bzip2 -dc ${archive} > ${out}`,
  xz: (archive, _, out) => sh`xz -dc ${archive} > ${out}`,
  zst: (archive, _, out) => sh`zstd -dc ${archive} > ${out}`,
}

export function extractCommand(archivePath, dest) {
  const name = basename(archivePath)
  const kind = archiveKind(name)
  if (!kind) return sh`echo "Unsupported archive format" >&2; exit 1`
  const out = joinPath(dest, archiveBaseName(name))
  return sh`mkdir -p -- ${dest} && ${EXTRACT[kind](archivePath, dest, out)}`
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
export function compressCommands(dir, names, archiveName, format, limit = COMMAND_BYTE_LIMIT) {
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
    ...Object.keys(EXTRACT).map((kind) => ({
      name: `extract ${kind}`,
      script: extractCommand(`/srv/it's.${kind === 'tar.bz2' ? 'tbz' : kind}`, "/srv/it's"),
    })),
    { name: 'extract unknown', script: extractCommand('/srv/notes.txt', '/srv') },
    ...COMPRESS_FORMATS.map((format) => ({
      name: `compress ${format}`,
      script: compressCommand("/srv/it's", ['a b', '-c'], 'out.tar.gz', format),
    })),
    ...COMPRESS_FORMATS.flatMap((format) =>
      compressCommands('/srv', many, 'big', format, 2048)
        .filter((_, i, all) => i < 2 || i === all.length - 1)
        .map((script, i) => ({ name: `compress ${format} in parts ${i}`, script })),
    ),
  ]
}
