#include "ssh/connection.h"

#include "ssh/lost_connection.h"

namespace tolvanrik {

bool shares_file_system(const Connection& a, const Connection& b) {
  if (!a.peer.empty() && a.peer == b.peer) return true;
  return !a.host_key.empty() && a.host_key == b.host_key;
}

Result<std::shared_ptr<Connection>> get_connection(SshState& ssh, const std::string& conn_id) {
  std::lock_guard lock(ssh.connections_mutex);
  auto found = ssh.connections.find(conn_id);
  if (found == ssh.connections.end()) return AppError::msg(std::string(kNotConnected));
  return found->second;
}

void register_connection(SshState& ssh, const std::string& conn_id, std::shared_ptr<Connection> connection) {
  std::shared_ptr<Connection> replaced;
  {
    std::lock_guard lock(ssh.connections_mutex);
    auto& slot = ssh.connections[conn_id];
    replaced = std::move(slot);
    slot = std::move(connection);
  }
  // Outside the lock: the goodbye is handed to the old session's executor.
  if (replaced) replaced->handle->disconnect();
}

void close_connection(SshState& ssh, const std::string& conn_id) {
  std::shared_ptr<Connection> removed;
  {
    std::lock_guard lock(ssh.connections_mutex);
    auto found = ssh.connections.find(conn_id);
    if (found != ssh.connections.end()) {
      removed = std::move(found->second);
      ssh.connections.erase(found);
    }
  }
  // The remote terminals of connId leave the terminal map here once remote
  // terminals exist; the map's entry type belongs to them.
  if (removed) removed->handle->disconnect();
}

bool is_connected(SshState& ssh, const std::string& conn_id) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(ssh.connections_mutex);
    auto found = ssh.connections.find(conn_id);
    if (found == ssh.connections.end()) return false;
    connection = found->second;
  }
  return connection->handle->alive();
}

}  // namespace tolvanrik
