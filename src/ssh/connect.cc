#include "ssh/connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/result.h"
#include "lib/runtime.h"
#include "lib/text.h"
#include "lib/unique_fd.h"
#include "ssh/connection.h"
#include "ssh/exec.h"
#include "ssh/lost_connection.h"
#include "ssh/private_key.h"
#include "ssh/sftp_client.h"
#include "store/credentials.h"
#include "store/known_hosts.h"

namespace tolvanrik {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr const char* kProbe = "id -u; printf '%s' \"$HOME\"";

// What libssh 0.10 implements of our preferred lists, in our order.
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-"
    "rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";

struct Lookup {
  std::string error;
  std::vector<tcp::endpoint> endpoints;
};

// Runs getaddrinfo on the blocking pool; the caller stops waiting at the
// deadline even though the lookup itself cannot be interrupted.
asio::awaitable<std::optional<Lookup>> resolve(Runtime& runtime, const std::string& host, std::uint16_t port,
                                               Clock::time_point deadline) {
  asio::error_code literal_error;
  const auto address = asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return Lookup{{}, {tcp::endpoint(address, port)}};

  using Answer = asio::experimental::concurrent_channel<void(asio::error_code, Lookup)>;
  auto executor = co_await asio::this_coro::executor;
  auto answer = std::make_shared<Answer>(executor, 1);
  asio::post(runtime.blocking_pool(), [answer, host, port] {
    Lookup lookup;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
      lookup.error = gai_strerror(rc);
    } else {
      for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        tcp::endpoint endpoint;
        std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
        endpoint.resize(entry->ai_addrlen);
        lookup.endpoints.push_back(endpoint);
      }
      freeaddrinfo(found);
      if (lookup.endpoints.empty()) lookup.error = "could not resolve to any address";
    }
    answer->try_send(asio::error_code{}, std::move(lookup));
  });
  asio::steady_timer timer(executor, deadline);
  asio::error_code ignored;
  auto first = co_await (answer->async_receive(asio::redirect_error(asio::use_awaitable, ignored)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

struct Connected {
  UniqueFd fd;
  std::string peer;   // address:port
  std::string error;  // when there is no fd
  bool timed_out = false;
};

// Tries each address in turn until one accepts, within the deadline.
asio::awaitable<Connected> connect_socket(const std::vector<tcp::endpoint>& endpoints,
                                          Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  Connected outcome;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    asio::steady_timer timer(executor, deadline);
    asio::error_code connect_error, timer_error;
    auto first =
        co_await (socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, connect_error)) ||
                  timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
    if (first.index() == 1) {
      outcome.timed_out = true;
      co_return outcome;
    }
    if (connect_error) {
      outcome.error = connect_error.message();
      continue;
    }
    outcome.fd = UniqueFd(::dup(socket.native_handle()));
    if (!outcome.fd) {
      outcome.error = std::strerror(errno);
      co_return outcome;
    }
    const int fd = outcome.fd.get();
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    outcome.peer = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Without it every small request (a key press, a signal) waits ~40 ms
    // for the previous segment's acknowledgement.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    co_return outcome;
  }
  co_return outcome;
}

Status set_option(ssh_session session, ssh_options_e option, const void* value, const char* what) {
  if (ssh_options_set(session, option, value) == SSH_OK) return ok_status();
  return AppError::ssh(std::string("could not set ") + what + ": " + ssh_get_error(session));
}

Result<SessionPtr> make_session(const ServerProfile& profile, int fd) {
  SessionPtr session(ssh_new());
  if (!session) return AppError::ssh("could not create a session");
  ssh_session s = session.get();
  const bool process_config = false;
  const int verbosity = SSH_LOG_NOLOG;
  const unsigned int port = profile.port;
  const std::uint64_t rekey_bytes = 1073741824;
  const std::uint32_t rekey_seconds = 3600;
  // No configuration file is read (no ProxyCommand, no Host blocks); the
  // host option comes before the user option, so a user part that libssh
  // would split off an "@" in the host is overridden.
  TRY_STATUS(set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config, "configuration processing"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log level"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_HOST, profile.host.c_str(), "host"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_USER, profile.username.c_str(), "user"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_PORT, &port, "port"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_FD, &fd, "socket"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange, "key exchange"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_HOSTKEYS, kHostKeys, "host-key algorithms"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kHostKeys, "public-key algorithms"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_CIPHERS_C_S, kCiphers, "ciphers"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_CIPHERS_S_C, kCiphers, "ciphers"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_HMAC_C_S, kMacs, "MACs"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_HMAC_S_C, kMacs, "MACs"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_COMPRESSION_C_S, kCompression, "compression"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_COMPRESSION_S_C, kCompression, "compression"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes, "re-key volume"));
  TRY_STATUS(set_option(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds, "re-key time"));
  ssh_set_blocking(s, 0);
  return session;
}

AppError session_error(ssh_session session) {
  const std::string why = ssh_get_error(session);
  if (!ssh_is_connected(session)) return AppError::ssh(connection_closed_text(why));
  return AppError::ssh(why);
}

enum class Login { Accepted, Refused };

asio::awaitable<Result<Login>> password_login(SessionExecutor& executor, std::string password) {
  auto secret = std::make_shared<std::string>(std::move(password));
  // Steps are named before the co_await: GCC 12 destroys captures of a
  // temporary lambda in a co_await expression twice.
  SessionExecutor::Step<int> password_step = [secret](ssh_session s) -> std::optional<Result<int>> {
    const int rc = ssh_userauth_password(s, nullptr, secret->c_str());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    if (rc == SSH_AUTH_ERROR) return session_error(s);
    return rc;
  };
  CO_TRY(int rc, co_await executor.run<int>(std::move(password_step)));
  if (rc == SSH_AUTH_SUCCESS) co_return Login::Accepted;
  // Servers that take passwords only through keyboard-interactive prompts.
  auto passes = std::make_shared<int>(0);
  SessionExecutor::Step<Login> prompts_step = [secret,
                                               passes](ssh_session s) -> std::optional<Result<Login>> {
    while (true) {
      const int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      if (rc == SSH_AUTH_AGAIN) return std::nullopt;
      if (rc == SSH_AUTH_SUCCESS) return Login::Accepted;
      if (rc == SSH_AUTH_ERROR) return session_error(s);
      if (rc != SSH_AUTH_INFO) return Login::Refused;
      const int prompts = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < prompts; ++i)
        ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), secret->c_str());
      if (++*passes >= 5) return Login::Refused;
    }
  };
  Result<Login> answered = co_await executor.run<Login>(std::move(prompts_step));
  co_return answered;
}

asio::awaitable<Result<Login>> key_login(SessionExecutor& executor, std::shared_ptr<KeyPtr> key) {
  // libssh picks the RSA signature hash from the server's server-sig-algs
  // (rsa-sha2-512, then rsa-sha2-256, else ssh-rsa).
  SessionExecutor::Step<Login> key_step = [key](ssh_session s) -> std::optional<Result<Login>> {
    const int rc = ssh_userauth_publickey(s, nullptr, key->get());
    if (rc == SSH_AUTH_AGAIN) return std::nullopt;
    if (rc == SSH_AUTH_SUCCESS) return Login::Accepted;
    if (rc == SSH_AUTH_ERROR) return session_error(s);
    return Login::Refused;
  };
  Result<Login> answered = co_await executor.run<Login>(std::move(key_step));
  co_return answered;
}

// The code and fingerprint come first, as the page looks for them; the key's
// type follows after a space, for the question to name it.
AppError host_key_failure(Store& store, const ServerProfile& profile, const ServerKey& seen,
                          const AppError& client_error) {
  // Read again: the user may have trusted the key while we connected.
  const auto trusted = known_host_fingerprint(store, profile.host, profile.port);
  const std::string key = seen.fingerprint + " (" + seen.type + " key)";
  if (!trusted) return AppError::msg("UNKNOWN_HOST_KEY:" + key);
  if (*trusted != seen.fingerprint) return AppError::msg("HOST_KEY_MISMATCH:" + key);
  return client_error;
}

std::vector<std::string> probe_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The login password, or why there is none; a keyring that cannot be read
// is named, since the user may well have saved one.
Result<std::string> saved_password(CredentialStore* credentials, const std::string& server_id) {
  const AppError none = AppError::msg("No password saved for this server");
  if (!credentials) return none;
  auto password = credentials->get(server_id, CredentialKind::Password);
  if (!password.ok())
    return AppError::msg(none.display() + " (the keyring could not be read: " + password.error().display() +
                         ")");
  if (!*password) return none;
  return std::move(**password);
}

// Whether the connection outlives the probe's session: a server that serves
// one session per connection ends it with that session. The channel opened
// ahead of need, open beside the probe's, answers at no cost (and is left for
// the next command). Else a channel is opened; a refused open on a connection
// that stays up is tried again shortly, until the deadline: the probe's
// channel may not be gone on the server yet (MaxSessions 1), and a server of
// one session refuses while it winds that session down, then ends the
// connection (TinySSH).
asio::awaitable<bool> opens_another_session(SessionExecutor& executor, Clock::time_point deadline) {
  if (co_await executor.spare_session_open()) co_return true;
  constexpr auto kPause = std::chrono::milliseconds(50);
  auto here = co_await asio::this_coro::executor;
  asio::error_code ignored;
  while (true) {
    asio::steady_timer timer(here, deadline);
    auto first = co_await (executor.open_channel() ||
                           timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)));
    if (first.index() == 0 && std::get<0>(first).ok()) co_return true;
    if (!executor.alive()) co_return false;
    if (first.index() == 1 || Clock::now() + kPause >= deadline) co_return true;
    asio::steady_timer pause(here, kPause);
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

asio::awaitable<Result<std::string>> sftp_start_folder(std::shared_ptr<Connection> connection) {
  CO_TRY(auto sftp, co_await open_sftp(std::move(connection)));
  co_return co_await sftp->realpath(".");
}

}  // namespace

Json to_json(const ConnectOutcome& outcome) {
  Json json = {{"isRoot", outcome.is_root}, {"home", outcome.home}, {"fingerprint", outcome.fingerprint}};
  if (outcome.files_only) json["filesOnly"] = true;
  return json;
}

asio::awaitable<Result<ConnectOutcome>> open_connection(Store& store, SshState& ssh, Runtime& runtime,
                                                        const std::string& conn_id,
                                                        const ServerProfile& profile) {
  const auto expected = known_host_fingerprint(store, profile.host, profile.port);
  const auto deadline = Clock::now() + kConnectDeadline;
  const AppError timed_out = AppError::msg("Connection timed out");

  auto lookup = co_await resolve(runtime, profile.host, profile.port, deadline);
  if (!lookup) co_return timed_out;
  if (lookup->endpoints.empty()) co_return AppError::ssh(lookup->error);
  Connected socket = co_await connect_socket(lookup->endpoints, deadline);
  if (socket.timed_out) co_return timed_out;
  if (!socket.fd) co_return AppError::ssh(socket.error);
  auto session = make_session(profile, socket.fd.get());
  if (!session) co_return std::move(session).error();
  // libssh takes the socket at the handshake and closes it with the session.
  auto executor = SessionExecutor::start(std::move(*session), socket.fd.release());

  auto seen = std::make_shared<ServerKey>();
  Status handshake = co_await executor->handshake(deadline, seen);
  if (!handshake && handshake.error() == timed_out) co_return timed_out;
  if (!handshake && seen->fingerprint.empty()) co_return std::move(handshake).error();
  // The host-key decision comes before any credential is sent.
  if (!handshake || !expected || *expected != seen->fingerprint) {
    const AppError rejected =
        handshake ? AppError::ssh("the server's host key is not trusted") : handshake.error();
    co_return host_key_failure(store, profile, *seen, rejected);
  }

  // A secret that cannot be read counts as none: a keyring that is not
  // there must not stop logins that need no secret.
  CredentialStore* credentials = store.credentials.get();
  Login login = Login::Refused;
  switch (profile.auth_method) {
    case AuthMethod::Agent:
      co_return AppError::msg("SSH agent authentication is not supported on this platform yet");
    case AuthMethod::Password: {
      CO_TRY(std::string password, saved_password(credentials, profile.id));
      CO_TRY(login, co_await password_login(*executor, std::move(password)));
      break;
    }
    case AuthMethod::Key: {
      if (!profile.key_path) co_return AppError::msg("No private key file configured");
      auto passphrase = get_secret(credentials, profile.id, CredentialKind::Passphrase);
      auto key = load_private_key(expand_key_path(*profile.key_path), passphrase);
      if (!key)
        co_return AppError::msg("Could not load private key (" + key.error().display() +
                                "). If the key is encrypted, set its passphrase.");
      CO_TRY(login, co_await key_login(*executor, std::make_shared<KeyPtr>(std::move(*key))));
      break;
    }
  }
  if (login != Login::Accepted) co_return AppError::msg("Authentication failed");

  auto sudo_password = get_secret(credentials, profile.id, CredentialKind::Sudo);
  if (!sudo_password && profile.auth_method == AuthMethod::Password)
    sudo_password = get_secret(credentials, profile.id, CredentialKind::Password);

  auto probing = std::make_shared<Connection>(executor, sudo_password, false);
  Result<ExecResult> probe = co_await run_exec(*probing, kProbe, false);
  ConnectOutcome outcome;
  outcome.fingerprint = seen->fingerprint;
  if (probe) {
    const auto lines = probe_lines(probe->stdout_text);
    outcome.is_root = !lines.empty() && trim_white_space(lines[0]) == "0";
    outcome.home = lines.size() >= 2 ? lines[1] : "/";
    // A server that serves one session per connection ends the connection
    // with the probe's: every later action would fail.
    if (!co_await opens_another_session(*executor, deadline))
      co_return AppError::ssh(
          "the server allows only one session per connection (it ended the connection after the first "
          "command), and this application needs several side by side");
  } else if (probe.error() == AppError::ssh(runs_no_commands_text("exec"))) {
    // A files-only server: the tab can still move files, from the folder
    // the server starts its SFTP sessions in.
    auto home = co_await sftp_start_folder(probing);
    if (!home) co_return std::move(probe).error();
    outcome.home = std::move(*home);
    outcome.files_only = true;
  } else {
    co_return std::move(probe).error();
  }

  register_connection(
      ssh, conn_id,
      std::make_shared<Connection>(std::move(executor), std::move(sudo_password), outcome.is_root,
                                   std::move(socket.peer), seen->fingerprint));
  co_return outcome;
}

}  // namespace tolvanrik
