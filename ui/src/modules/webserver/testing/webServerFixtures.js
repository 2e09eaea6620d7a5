// Debian's nginx, apache2, lighttpd and Caddy for the tests, each started in
// the foreground without systemd on a loopback port, from its own
// configuration in a temporary folder, and stopped by its pid.
import { spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { get } from 'node:http'
import net from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const BINARIES = {
  nginx: '/usr/sbin/nginx',
  apache: '/usr/sbin/apache2',
  lighttpd: '/usr/sbin/lighttpd',
  caddy: '/usr/bin/caddy',
}

export function webServersUnavailable() {
  if (process.getuid?.() !== 0) return 'the web servers are started as root'
  const missing = Object.values(BINARIES).filter((path) => !existsSync(path))
  return missing.length ? `not installed: ${missing.join(', ')}` : null
}

export const portFree = (port) =>
  new Promise((resolve) => {
    const server = net.createServer().once('error', () => resolve(false))
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)))
  })

async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1')
  await new Promise((resolve) => server.once('listening', resolve))
  const { port } = server.address()
  await new Promise((resolve) => server.close(resolve))
  return port
}

const CONFIGS = {
  nginx: (dir, port) => `daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log notice;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  server {
    listen 127.0.0.1:${port};
    server_name fixture.test;
    root ${dir}/www;
  }
}
`,
  apache: (dir, port) => `ServerRoot ${dir}
ServerName fixture.test
Listen 127.0.0.1:${port}
PidFile ${dir}/apache.pid
Mutex file:${dir}
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
User www-data
Group www-data
ErrorLog ${dir}/error.log
CustomLog ${dir}/access.log common
DocumentRoot ${dir}/www
`,
  lighttpd: (dir, port) => `server.document-root = "${dir}/www"
server.bind = "127.0.0.1"
server.port = ${port}
server.pid-file = "${dir}/lighttpd.pid"
server.errorlog = "${dir}/error.log"
`,
  // Its admin API on a socket of its own, not the shared port 2019.
  caddy: (dir, port) => `{
	admin unix/${dir}/admin.sock
	auto_https off
	storage file_system ${dir}/data
}

http://127.0.0.1:${port} {
	root * ${dir}/www
	file_server
}
`,
}

const FILES = { nginx: 'nginx.conf', apache: 'apache2.conf', lighttpd: 'lighttpd.conf', caddy: 'Caddyfile' }

const ARGUMENTS = {
  nginx: (config, dir) => ['-c', config, '-p', dir],
  apache: (config) => ['-f', config, '-DFOREGROUND'],
  lighttpd: (config) => ['-D', '-f', config],
  caddy: (config) => ['run', '--config', config, '--adapter', 'caddyfile'],
}

// Caddy keeps its autosaved configuration and its certificates under the
// home folder: the fixture's own, also when it runs through sudo.
const caddyEnv = (dir) => `env HOME='${dir}' XDG_CONFIG_HOME='${dir}/config' XDG_DATA_HOME='${dir}/data'`

// The command that checks a configuration file, as each server's own test does.
const TESTS = {
  nginx: (config, dir) => `nginx -t -c '${config}' -p '${dir}' 2>&1`,
  apache: (config) => `apache2 -t -f '${config}' 2>&1`,
  lighttpd: (config) => `lighttpd -tt -f '${config}' 2>&1`,
  caddy: (config, dir) => `${caddyEnv(dir)} caddy validate --config '${config}' --adapter caddyfile 2>&1`,
}

// The service commands on the fixture in place of the system's service:
// a reload for each; Caddy also stops and starts through its own tool, which
// leaves the new server's pid in caddy.pid.
const SERVICE = {
  caddy: (config, dir) => ({
    reload: `${caddyEnv(dir)} caddy reload --config '${config}' --adapter caddyfile --address 'unix/${dir}/admin.sock'`,
    stop: `${caddyEnv(dir)} caddy stop --address 'unix/${dir}/admin.sock'`,
    start: `${caddyEnv(dir)} caddy start --config '${config}' --adapter caddyfile --pidfile '${dir}/caddy.pid' >'${dir}/start.log' 2>&1`,
  }),
}

async function answers(port, deadline) {
  while (Date.now() < deadline) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => {
        socket.destroy()
        resolve(true)
      })
      socket.once('error', () => resolve(false))
    })
    if (up) return
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`nothing answered on port ${port}`)
}

// { id, port, dir, config, test, pid, breakConfig(), mendConfig(), stop() }
export async function startWebServer(id, { port = null } = {}) {
  const dir = mkdtempSync(join(tmpdir(), `tolvanrik-${id}-`))
  chmodSync(dir, 0o755)
  const chosen = port ?? (await freePort())
  const config = join(dir, FILES[id])
  const text = CONFIGS[id](dir, chosen)
  writeFileSync(config, text)
  mkdirSync(join(dir, 'www'))
  writeFileSync(join(dir, 'www', 'index.html'), 'fixture\n')
  const env =
    id === 'caddy'
      ? { ...process.env, HOME: dir, XDG_CONFIG_HOME: `${dir}/config`, XDG_DATA_HOME: `${dir}/data` }
      : process.env
  const child = spawn(BINARIES[id], ARGUMENTS[id](config, dir), { stdio: 'ignore', env })
  await answers(chosen, Date.now() + 15000)
  const running = () => child.exitCode === null && child.signalCode === null
  // A server started again by its own tool, if any, and still there.
  const restarted = () => {
    try {
      const pid = Number(readFileSync(join(dir, 'caddy.pid'), 'utf8'))
      process.kill(pid, 0)
      return pid
    } catch {
      return null
    }
  }
  return {
    id,
    port: chosen,
    dir,
    config,
    pid: child.pid,
    test: TESTS[id](config, dir),
    service: { reload: `kill -HUP ${child.pid}`, ...SERVICE[id]?.(config, dir) },
    running,
    exited: () => (running() ? new Promise((resolve) => child.once('exit', resolve)) : Promise.resolve()),
    // The body served at "/", or a failure when nothing answers.
    served: () =>
      new Promise((resolve, reject) => {
        get(`http://127.0.0.1:${chosen}/`, (res) => {
          let body = ''
          res.on('data', (chunk) => (body += chunk))
          res.on('end', () => resolve(body))
        }).on('error', reject)
      }),
    breakConfig: () => writeFileSync(config, `${text}\nthis is not a directive;\n`),
    mendConfig: () => writeFileSync(config, text),
    stop: async () => {
      if (running()) {
        await new Promise((resolve) => {
          child.once('exit', resolve)
          process.kill(child.pid, 'SIGTERM')
        })
      }
      const again = restarted()
      if (again) {
        process.kill(again, 'SIGTERM')
        while (restarted()) await new Promise((r) => setTimeout(r, 100))
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
