// Small pure helpers shared by every page.

export { shellQuote, shellJoin } from './shell.js'

// Slices keep each fromCharCode call below the engines' argument limits.
const BASE64_SLICE = 32768

export function bytesToBase64(bytes) {
  let binary = ''
  for (let start = 0; start < bytes.length; start += BASE64_SLICE) {
    binary += String.fromCharCode.apply(null, bytes.subarray(start, start + BASE64_SLICE))
  }
  return btoa(binary)
}

export function base64ToBytes(text) {
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

const utf8 = new TextEncoder()

// Streamed output may reach the page in several shapes; callers always get bytes.
export function toBytes(data) {
  if (data instanceof Uint8Array) return data
  if (data instanceof ArrayBuffer) return new Uint8Array(data)
  if (Array.isArray(data)) return Uint8Array.from(data)
  if (typeof data === 'string') return utf8.encode(data)
  return new Uint8Array(0)
}

export function newId() {
  return crypto.randomUUID()
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB']

export function formatBytes(n, decimals = 1) {
  if (typeof n !== 'number' || Number.isNaN(n)) return '—'
  let value = n
  let unit = 0
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024
    unit++
  }
  const number = unit === 0 ? String(value) : value.toFixed(decimals)
  return `${number} ${BYTE_UNITS[unit]}`
}

const pad2 = (n) => String(n).padStart(2, '0')

export function formatDate(seconds) {
  if (!seconds) return '—'
  const d = new Date(seconds * 1000)
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`
}

export function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '—'
  const days = Math.floor(seconds / 86400)
  const hours = Math.floor((seconds % 86400) / 3600)
  const minutes = Math.floor((seconds % 3600) / 60)
  const secs = Math.floor(seconds % 60)
  if (days > 0) return `${days}d ${hours}h`
  if (hours > 0) return `${hours}h ${minutes}m`
  if (minutes > 0) return `${minutes}m ${secs}s`
  return `${secs}s`
}

// No I, O, l, 0 or 1: passwords are often read off a screen and typed again.
const PASSWORD_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789'

export function randomPassword(length = 20) {
  const numbers = crypto.getRandomValues(new Uint32Array(length))
  let password = ''
  for (const n of numbers) password += PASSWORD_ALPHABET[n % PASSWORD_ALPHABET.length]
  return password
}

export function errorText(error) {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  try {
    return JSON.stringify(error) ?? String(error)
  } catch {
    return String(error)
  }
}

export function parseJsonLines(text) {
  const values = []
  for (const raw of text.split('\n')) {
    const line = raw.trim()
    if (!line) continue
    try {
      values.push(JSON.parse(line))
    } catch {
      // Tools mix notices into their JSON output; those lines are not data.
    }
  }
  return values
}

const trimTrailingSlashes = (path) => path.replace(/\/+$/, '')

export function joinPath(dir, name) {
  if (name.startsWith('/')) return name
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`
}

export function dirname(path) {
  if (!path || path === '/') return '/'
  const trimmed = trimTrailingSlashes(path)
  const slash = trimmed.lastIndexOf('/')
  return slash <= 0 ? '/' : trimmed.slice(0, slash)
}

export function basename(path) {
  const trimmed = trimTrailingSlashes(path)
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || '/'
}
