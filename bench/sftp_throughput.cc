// How fast the core's sftp_upload and sftp_download move one large file,
// against OpenSSH's `sftp` client in the same run, same server, same key and
// same cipher. Run by hand, as root, through bench/sftp_throughput.sh.
//
//   sftp_throughput SIZE_MB ROUNDS CIPHER [SERVER_NETNS SERVER_ADDRESS]
//
// With a namespace, the test sshd is started inside it and also listens on
// SERVER_ADDRESS:22; this program (and OpenSSH's client) connects there.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fixtures/sshd.h"

namespace tolvanrik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Hands back 1, so a caller can end with `return fail(...)` and the value travels through run to
// main as the exit status.
int fail(const std::string& why) {
  std::fprintf(stderr, "sftp_throughput: %s\n", why.c_str());
  return 1;
}

// The steady clock cannot be set back, so a change of the system time during a long transfer does
// not distort the result.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Starts the server inside `netns` (if any): a forked child keeps the
// network namespace of the thread that forks it.
std::unique_ptr<testing::Sshd> start_server(const std::string& netns, const std::string& address,
                                            const std::string& cipher, std::string& error) {
  // With a single entry in the server's Ciphers line, negotiation has no alternative. This is what
  // binds the core to the cipher, since its profile below names none.
  testing::SshdOptions options;
  options.extra_config = "Ciphers " + cipher + "\n";
  if (netns.empty()) return std::make_unique<testing::Sshd>(options);
  options.extra_config += "ListenAddress " + address + ":22\n";
  // The way back has to be opened before the switch: afterwards /proc/self/ns/net would name the
  // namespace just entered.
  const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves only the calling thread, and needs root.
  if (own < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    error = "cannot enter network namespace " + netns;
    return nullptr;
  }
  // Must stay between the two setns calls: the server is started here, and what it forks inherits
  // the namespace of this moment.
  auto server = std::make_unique<testing::Sshd>(options);
  const bool back = setns(own, CLONE_NEWNET) == 0;
  close(own);
  close(target);
  // Staying behind would put the clients in the server's own namespace and the traffic would no
  // longer cross the link to be measured, so the run is given up.
  if (!back) {
    error = "cannot leave network namespace " + netns;
    return nullptr;
  }
  return server;
}

// OpenSSH's client, one batch; answers the seconds taken or -1.
double openssh_batch(const std::string& sftp, const std::string& destination, const fs::path& batch_file,
                     const std::string& batch) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before sftp reads it.
  std::ofstream(batch_file) << batch;
  const Clock::time_point start = Clock::now();
  const std::string errors = batch_file.native() + ".err";
  // The measured time covers the shell, the login and the batch together; run subtracts the login
  // part later.
  const int status = std::system(
      (sftp + " -b " + batch_file.native() + " " + destination + " > /dev/null 2> " + errors).c_str());
  const double seconds = seconds_since(start);
  // In batch mode sftp stops at the first failing transfer and exits non-zero, so status 0 means
  // that the whole batch went through. A duration is not negative, which leaves -1 free as the
  // failure mark.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return seconds;
  std::fprintf(stderr, "%s", testing::run_shell("cat " + errors).output.c_str());
  return -1;
}

// Keeps the shortest time, since other load on the machine can only lengthen a round. The start
// value of 1e9 seconds gives way to the first real sample.
struct Best {
  double seconds = 1e9;
  void note(double value) { seconds = std::min(seconds, value); }
};

// Both sides move the same amount, so the ratio of speeds is the inverse ratio of times. For 512
// MiB in 3.2 s by the core and 4.0 s by OpenSSH it prints 160.0 and 128.0 MiB/s and 1.25x.
void print_line(const char* what, double mib, const Best& core, const Best& openssh, double target) {
  const double ratio = openssh.seconds / core.seconds;
  std::printf("%-9s core %7.1f MiB/s  OpenSSH %7.1f MiB/s  ratio %.2fx (target >= %.1fx) %s\n", what,
              mib / core.seconds, mib / openssh.seconds, ratio, target, ratio >= target ? "ok" : "BELOW");
}

// Prepares one server, key and data file for both clients, times them in turn in each round, and
// prints the best times. Setup problems and short files end the run with 1, while a missed target
// is only printed.
int run(int size_mb, int rounds, const std::string& cipher, const std::string& netns,
        const std::string& address) {
  const testing::TestAccount* account = testing::test_account();
  if (!account) return fail("run as root: the benchmark needs a throw-away test account");
  std::string error;
  auto server = start_server(netns, address, cipher, error);
  if (!server) return fail(error);
  // A server object can exist without a working sshd behind it, hence this second check after the
  // null check.
  if (!server->running()) return fail("sshd: " + server->failure());
  const std::string host = netns.empty() ? server->host() : address;
  const int port = netns.empty() ? server->port() : 22;

  testing::TempDir scratch;
  const fs::path key = scratch.path() / "id_ed25519";
  if (testing::run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key.native()).status != 0)
    return fail("ssh-keygen failed");
  server->authorize_key(account->user, testing::run_shell("cat " + key.native() + ".pub").output);

  // Random bytes: nothing for a compressing layer to gain.
  const fs::path local = scratch.path() / "data.bin";
  // The M suffix of head means 1024 * 1024 bytes, so 512 gives 536870912 bytes, matching the MiB
  // used in the report.
  if (testing::run_shell("head -c " + std::to_string(size_mb) + "M /dev/urandom > " + local.native())
          .status != 0)
    return fail("could not write " + local.native());
  const std::uintmax_t size = fs::file_size(local);
  // The process id keeps the directories of two simultaneous runs apart.
  const fs::path remote_dir = account->home / ("sftp-bench-" + std::to_string(getpid()));
  fs::create_directories(remote_dir);
  // The directory was created by root; the test account has to own it before it can upload into
  // it.
  testing::run_shell("chown " + account->user + " " + remote_dir.native());
  const fs::path remote = remote_dir / "data.bin";

  testing::SshHarness harness;
  ServerProfile profile;
  profile.id = profile.name = "bench";
  profile.host = host;
  profile.port = port;
  profile.username = account->user;
  profile.auth_method = AuthMethod::Key;
  profile.key_path = key.native();
  harness.add(profile);
  {
    std::lock_guard lock(harness.app().store.known_hosts_mutex);
    harness.app().store.known_hosts[host + ":" + std::to_string(port)] = server->host_fingerprint();
  }
  // This one connection serves all rounds, so the timed core calls contain no login. That is why
  // the login is taken off OpenSSH's times.
  testing::Answer connected = harness.connect("bench", "bench");
  if (!connected.ok) return fail("connect: " + connected.value.dump());

  // BatchMode makes a refused key fail at once instead of waiting for a password, and the
  // /dev/null host file keeps root's own known hosts out of the run. sftp takes the port as
  // capital -P.
  const std::string sftp =
      "sftp -q -o Ciphers=" + cipher + " -i " + key.native() +
      " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -P " +
      std::to_string(port);
  const std::string destination = account->user + "@" + host;
  const fs::path batch = scratch.path() / "batch";
  const fs::path fetched = scratch.path() / "fetched.bin";
  const auto limit = std::chrono::minutes(30);

  Best core_up, core_down, openssh_up, openssh_down;
  for (int round = 1; round <= rounds; ++round) {
    // Makes the upload create its file instead of overwriting the last round's. In the first round
    // there is nothing to remove, which is no error.
    fs::remove(remote);
    Clock::time_point start = Clock::now();
    testing::Answer up = harness.call("sftp_upload",
                                      {{"connId", "bench"},
                                       {"jobId", "up"},
                                       {"localPath", local.native()},
                                       {"remoteDir", remote_dir.native()},
                                       {"onProgress", "__CHANNEL__:1"}},
                                      limit);
    const double up_seconds = seconds_since(start);
    // A truncated transfer would otherwise count as a fast one. The size can be read directly
    // because the server works on this machine's file system.
    if (!up.ok || fs::file_size(remote) != size) return fail("sftp_upload: " + up.value.dump());

    // A fresh directory per round keeps the download from meeting an existing data.bin.
    const fs::path downloads = scratch.path() / ("down-" + std::to_string(round));
    fs::create_directories(downloads);
    start = Clock::now();
    testing::Answer down = harness.call("sftp_download",
                                        {{"connId", "bench"},
                                         {"jobId", "down"},
                                         {"remotePath", remote.native()},
                                         {"localDir", downloads.native()},
                                         {"onProgress", "__CHANNEL__:2"}},
                                        limit);
    const double down_seconds = seconds_since(start);
    if (!down.ok || fs::file_size(downloads / "data.bin") != size)
      return fail("sftp_download: " + down.value.dump());
    fs::remove_all(downloads);

    // The client's own login is left out: a batch with one `pwd` measures it.
    const double login = openssh_batch(sftp, destination, batch, "pwd\n");
    // OpenSSH also starts without a target file. What its put leaves here is then the source of
    // its get.
    fs::remove(remote);
    const double put =
        openssh_batch(sftp, destination, batch, "put " + local.native() + " " + remote.native() + "\n");
    const double get =
        openssh_batch(sftp, destination, batch, "get " + remote.native() + " " + fetched.native() + "\n");
    if (login < 0 || put < 0 || get < 0) return fail("OpenSSH sftp failed");
    if (fs::file_size(remote) != size || fs::file_size(fetched) != size)
      return fail("OpenSSH sftp: short file");
    fs::remove(fetched);

    core_up.note(up_seconds);
    core_down.note(down_seconds);
    // With a put of 5.3 s and a login of 0.3 s, 5.0 s is noted.
    openssh_up.note(put - login);
    openssh_down.note(get - login);
    std::printf(
        "round %d: up core %.2f s, OpenSSH %.2f s; down core %.2f s, OpenSSH %.2f s (login %.2f s taken "
        "off)\n",
        round, up_seconds, put - login, down_seconds, get - login, login);
    // Output to a pipe or file is buffered; flushing shows each round as it ends.
    std::fflush(stdout);
  }
  harness.call("ssh_disconnect", {{"connId", "bench"}});
  fs::remove_all(remote_dir);

  const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
  const bool delayed = !netns.empty();
  std::printf("%s, %s, %.0f MiB, best of %d\n", delayed ? "network namespaces" : "loopback", cipher.c_str(),
              mib, rounds);
  // Over the namespace link the core passes at nine tenths of OpenSSH's speed, on loopback it has
  // to match it: a ratio of 0.93 prints "ok" in the first case and "BELOW" in the second.
  const double target = delayed ? 0.9 : 1.0;
  print_line("upload", mib, core_up, openssh_up, target);
  print_line("download", mib, core_down, openssh_down, target);
  return 0;
}

}  // namespace
}  // namespace tolvanrik

int main(int argc, char** argv) {
  const int size_mb = argc > 1 ? std::atoi(argv[1]) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string cipher = argc > 3 ? argv[3] : "chacha20-poly1305@openssh.com";
  // Namespace and address count only as a pair: with the namespace alone both stay empty and the
  // run uses loopback.
  const std::string netns = argc > 5 ? argv[4] : "";
  const std::string address = argc > 5 ? argv[5] : "";
  return tolvanrik::run(size_mb, rounds, cipher, netns, address);
}
