// One authenticated SSH session and the registry of them by connId.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/managed_state.h"
#include "lib/result.h"
#include "ssh/session_executor.h"
#include "ssh/sftp_session.h"

namespace tolvanrik {

// Immutable once registered. The session lives while anything holds the
// executor: this record, or a channel still in use after a replacement.
class Connection {
 public:
  Connection(std::shared_ptr<SessionExecutor> handle, std::optional<std::string> sudo_password, bool is_root,
             std::string peer = {}, std::string host_key = {})
      : handle(std::move(handle)),
        sudo_password(std::move(sudo_password)),
        is_root(is_root),
        peer(std::move(peer)),
        host_key(std::move(host_key)) {}

  const std::shared_ptr<SessionExecutor> handle;
  const std::optional<std::string> sudo_password;
  const bool is_root;
  // The address and port the login reached ("127.0.0.1:22"); two
  // connections with the same one share a file system.
  const std::string peer;
  // The fingerprint of the host key the server presented: the same key
  // reached by another address or port (a forward, a second name) is the
  // same machine.
  const std::string host_key;
  // The cached SFTP session behind its own asynchronous lock.
  SftpSlot sftp_session;
};

// Whether the two reach one file system: the same peer or the same host key.
bool shares_file_system(const Connection& a, const Connection& b);

// A new reference to the registered connection, else Msg "Not connected".
Result<std::shared_ptr<Connection>> get_connection(SshState& ssh, const std::string& conn_id);

// Registers under connId; an entry already there is replaced and receives
// the SSH disconnect (its channels end with it).
void register_connection(SshState& ssh, const std::string& conn_id, std::shared_ptr<Connection> connection);

// Removes the connection and says goodbye to the server. Never fails.
void close_connection(SshState& ssh, const std::string& conn_id);

// Registered and its session has not ended.
bool is_connected(SshState& ssh, const std::string& conn_id);

}  // namespace tolvanrik
