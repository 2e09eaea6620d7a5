// One wrapper per core command: the only place in the page that calls the core.
// Wrappers return the bridge's promise as it is; callers handle failures.
import { invoke, Channel } from './bridge.js'
import { toBytes } from './utils.js'

const byteChannel = (onData) => Channel((message) => onData(toBytes(message)))
const progressChannel = (onProgress) => Channel((message) => onProgress(message))

export const api = {
  serversList: () => invoke('servers_list'),
  serversSave: (input) => invoke('servers_save', { input }),
  serversDelete: (id) => invoke('servers_delete', { id }),
  serversReorder: (ids) => invoke('servers_reorder', { ids }),
  hostTrust: (serverId, fingerprint) => invoke('host_trust', { serverId, fingerprint }),

  connect: (connId, serverId) => invoke('ssh_connect', { connId, serverId }),
  testPort: (serverId, port) => invoke('ssh_test_port', { serverId, port }),
  disconnect: (connId) => invoke('ssh_disconnect', { connId }),
  isConnected: (connId) => invoke('ssh_is_connected', { connId }),
  // `jobId`, when given, lets job_cancel stop the command.
  exec: (connId, cmd, sudo = false, jobId) =>
    invoke('ssh_exec', jobId ? { connId, cmd, sudo, jobId } : { connId, cmd, sudo }),
  execStream: (connId, jobId, cmd, sudo, onData) =>
    invoke('ssh_exec_stream', { connId, jobId, cmd, sudo, onData: byteChannel(onData) }),
  cancelJob: (jobId) => invoke('job_cancel', { jobId }),

  termOpen: (connId, termId, cols, rows, command, onData) =>
    invoke('term_open', { connId, termId, cols, rows, command, onData: byteChannel(onData) }),
  termWrite: (termId, data) => invoke('term_write', { termId, data }),
  termResize: (termId, cols, rows) => invoke('term_resize', { termId, cols, rows }),
  termClose: (termId) => invoke('term_close', { termId }),

  localTermOpen: (termId, cols, rows, onData) =>
    invoke('local_term_open', { termId, cols, rows, onData: byteChannel(onData) }),
  localTermWrite: (termId, data) => invoke('local_term_write', { termId, data }),
  localTermResize: (termId, cols, rows) => invoke('local_term_resize', { termId, cols, rows }),
  localTermClose: (termId) => invoke('local_term_close', { termId }),

  sftpRead: (connId, path, maxBytes) => invoke('sftp_read', { connId, path, maxBytes }),
  sftpWrite: (connId, path, data) => invoke('sftp_write', { connId, path, data }),
  upload: (connId, jobId, localPath, remoteDir, onProgress) =>
    invoke('sftp_upload', { connId, jobId, localPath, remoteDir, onProgress: progressChannel(onProgress) }),
  copyBetween: (srcConnId, srcPath, dstConnId, dstDir, jobId, onProgress) =>
    invoke('sftp_copy_between', {
      srcConnId,
      srcPath,
      dstConnId,
      dstDir,
      jobId,
      onProgress: progressChannel(onProgress),
    }),
  download: (connId, jobId, remotePath, localDir, onProgress) =>
    invoke('sftp_download', { connId, jobId, remotePath, localDir, onProgress: progressChannel(onProgress) }),
}
