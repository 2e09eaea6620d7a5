// Real MariaDB and PostgreSQL servers for the tests, without systemd: data in a
// temporary folder, stopped by pid. The page reaches the engines where a
// packaged server listens (`sudo mysql` through /run/mysqld/mysqld.sock,
// `runuser -u postgres -- psql` through /var/run/postgresql), so the servers
// listen there; MariaDB's TCP port is a free one on 127.0.0.1, PostgreSQL
// takes no TCP at all (its socket's name carries the port, 5432). A server
// already listening there is left alone and the tests say so.
import { execFileSync, spawn } from 'node:child_process'
import { chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pgDbConninfo } from './quoting.js'

export const MYSQL_SOCKET = '/run/mysqld/mysqld.sock'
export const PG_SOCKET_DIR = '/var/run/postgresql'
const PG_SOCKET = `${PG_SOCKET_DIR}/.s.PGSQL.5432`
const MARIADBD = '/usr/sbin/mariadbd'

function pgBin() {
  const base = '/usr/lib/postgresql'
  if (!existsSync(base)) return null
  const versions = execFileSync('ls', [base], { encoding: 'utf8' }).split('\n').filter(Boolean).sort()
  const found = versions.reverse().find((v) => existsSync(`${base}/${v}/bin/postgres`))
  return found ? `${base}/${found}/bin` : null
}

const listening = (path) =>
  new Promise((resolve) => {
    const socket = net.connect(path)
    socket.once('connect', () => {
      socket.destroy()
      resolve(true)
    })
    socket.once('error', () => resolve(false))
  })

async function waitFor(check, what, child, log) {
  const deadline = Date.now() + 30000
  while (Date.now() < deadline) {
    if (await check()) return
    if (child.exitCode !== null) break
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`${what} did not start:\n${existsSync(log) ? readFileSync(log, 'utf8').slice(-3000) : ''}`)
}

export function mariadbUnavailable() {
  if (process.getuid() !== 0) return 'the server runs as the mysql account, which needs root'
  if (!existsSync(MARIADBD)) return 'MariaDB is not installed (package mariadb-server)'
  return null
}

export function postgresUnavailable() {
  if (process.getuid() !== 0) return 'the server runs as the postgres account, which needs root'
  if (!pgBin()) return 'PostgreSQL is not installed (package postgresql)'
  return null
}

function stopChild(child) {
  if (!child || child.exitCode !== null) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 20000)
    child.once('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    child.kill('SIGTERM')
  })
}

// A server that did not come up is stopped and its folder removed.
const giveUp = (child, folder) => async (error) => {
  await stopChild(child)
  rmSync(folder, { recursive: true, force: true })
  throw error
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
    server.on('error', reject)
  })
}

// { socket, port, client(args, input), stop() }: client runs the mariadb
// client here as root, through the socket.
export async function startMariadb() {
  if (await listening(MYSQL_SOCKET)) throw new Error(`a MariaDB server already listens on ${MYSQL_SOCKET}`)
  const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-mariadb-'))
  const data = join(folder, 'data')
  chownSync(folder, uid('mysql'), gid('mysql'))
  mkdirSync('/run/mysqld', { recursive: true })
  chownSync('/run/mysqld', uid('mysql'), gid('mysql'))
  execFileSync(
    'mariadb-install-db',
    [
      '--no-defaults',
      '--user=mysql',
      `--datadir=${data}`,
      '--auth-root-authentication-method=socket',
      '--skip-test-db',
    ],
    { stdio: 'ignore' },
  )
  const port = await freePort()
  const log = join(folder, 'error.log')
  const child = spawn(
    MARIADBD,
    [
      '--no-defaults',
      '--user=mysql',
      `--datadir=${data}`,
      `--socket=${MYSQL_SOCKET}`,
      `--port=${port}`,
      '--bind-address=127.0.0.1',
      `--pid-file=${join(folder, 'mariadbd.pid')}`,
      `--log-error=${log}`,
      '--innodb-flush-log-at-trx-commit=0',
    ],
    { stdio: 'ignore' },
  )
  await waitFor(() => listening(MYSQL_SOCKET), 'MariaDB', child, log).catch(giveUp(child, folder))
  return {
    socket: MYSQL_SOCKET,
    port,
    client: (args, input = '') =>
      execFileSync('mariadb', ['--no-defaults', `--socket=${MYSQL_SOCKET}`, '-N', '-B', ...args], {
        input,
        encoding: 'utf8',
        stdio: ['pipe', 'pipe', 'pipe'],
      }),
    stop: async () => {
      await stopChild(child)
      rmSync(folder, { recursive: true, force: true })
    },
  }
}

// { client(args, { user, password, database }), stop() }: client runs psql
// here through the socket, as postgres or as a user logging in with its password.
export async function startPostgres() {
  if (await listening(PG_SOCKET)) throw new Error(`a PostgreSQL server already listens on ${PG_SOCKET}`)
  const bin = pgBin()
  const folder = mkdtempSync(join(tmpdir(), 'tolvanrik-postgres-'))
  const data = join(folder, 'data')
  chownSync(folder, uid('postgres'), gid('postgres'))
  mkdirSync(PG_SOCKET_DIR, { recursive: true })
  chownSync(PG_SOCKET_DIR, uid('postgres'), gid('postgres'))
  const asPostgres = (command, args, options = {}) =>
    execFileSync('runuser', ['-u', 'postgres', '--', command, ...args], { cwd: '/tmp', ...options })
  asPostgres(`${bin}/initdb`, ['-D', data, '-A', 'peer', '-E', 'UTF8', '--no-sync'], { stdio: 'ignore' })
  // postgres by its system account, every other role by its password.
  writeFileSync(join(data, 'pg_hba.conf'), 'local all postgres peer\nlocal all all scram-sha-256\n')
  const log = join(folder, 'postgres.log')
  const child = spawn(
    'runuser',
    [
      '-u',
      'postgres',
      '--',
      `${bin}/postgres`,
      '-D',
      data,
      '-k',
      PG_SOCKET_DIR,
      '-p',
      '5432',
      '-c',
      'listen_addresses=',
      '-c',
      'fsync=off',
    ],
    { cwd: '/tmp', stdio: ['ignore', 'ignore', 'pipe'] },
  )
  child.stderr.on('data', (chunk) => writeFileSync(log, chunk, { flag: 'a' }))
  await waitFor(() => listening(PG_SOCKET), 'PostgreSQL', child, log).catch(giveUp(child, folder))
  return {
    client: (args, { user = 'postgres', password = '', database = 'postgres' } = {}) => {
      const psql = ['-X', '-q', '-At', '-h', PG_SOCKET_DIR, '-U', user, '-d', pgDbConninfo(database), ...args]
      if (user === 'postgres') return asPostgres('psql', psql, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] })
      return execFileSync('psql', psql, {
        encoding: 'utf8',
        env: { ...process.env, PGPASSWORD: password },
        stdio: ['ignore', 'pipe', 'pipe'],
      })
    },
    // A fast shutdown by the postmaster's own pid: SIGTERM would wait for
    // every client to leave.
    stop: async () => {
      const pidFile = join(data, 'postmaster.pid')
      if (existsSync(pidFile) && child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve))
        process.kill(Number(readFileSync(pidFile, 'utf8').split('\n')[0]), 'SIGINT')
        await Promise.race([ended, new Promise((r) => setTimeout(r, 20000))])
      }
      await stopChild(child)
      rmSync(folder, { recursive: true, force: true })
    },
  }
}

// Starts the test's services side by side and answers all of them, or throws
// the first failure after handing over the ones that did start (`keep`
// receives them), so that a failed start never leaves a server running.
export async function startAll(starts, keep) {
  const results = await Promise.allSettled(starts)
  keep(results.map((r) => (r.status === 'fulfilled' ? r.value : undefined)))
  const failed = results.find((r) => r.status === 'rejected')
  if (failed) throw failed.reason
}

const idOf = (flag) => (name) => Number(execFileSync('id', [flag, name], { encoding: 'utf8' }).trim())
const uid = idOf('-u')
const gid = idOf('-g')
