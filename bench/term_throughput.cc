// How fast a remote terminal's output reaches the page's channel in the
// core: `cat` of a large text file in a terminal on the test OpenSSH server,
// against OpenSSH's own client doing `ssh -tt host cat file > /dev/null`
// in the same run. Run by hand through bench/term_throughput.sh.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "fixtures/sshd.h"
#include "lib/managed_state.h"

namespace tolvanrik {
namespace {

using Clock = std::chrono::steady_clock;

// Counts the bytes and notes when the pump lets go of the channel.
struct Tally {
  // Atomic because the sending side adds to it without taking the mutex, which guards only done
  // and end.
  std::atomic<std::uint64_t> bytes{0};
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  Clock::time_point end;
};

// Stands in for the page's channel. It drops the data and keeps just the length, so the receiving
// end adds next to nothing to the measured time.
class CountingChannel final : public Channel {
 public:
  explicit CountingChannel(std::shared_ptr<Tally> tally) : tally_(std::move(tally)) {}
  // Destruction is the end signal: it happens when the last shared pointer to the channel is
  // released. The time is taken here, on the releasing side, and set before done, so a waiter that
  // sees done also sees a valid end.
  ~CountingChannel() override {
    std::lock_guard lock(tally_->mutex);
    tally_->end = Clock::now();
    tally_->done = true;
    tally_->released.notify_all();
  }
  bool send_bytes(std::string_view bytes) override {
    tally_->bytes += bytes.size();
    return true;
  }
  bool send_json(const Json&) override { return false; }

 private:
  std::shared_ptr<Tally> tally_;
};

double seconds_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

int fail(const std::string& why) {
  std::fprintf(stderr, "term_throughput: %s\n", why.c_str());
  return 1;
}

// One run of the core's terminal: seconds and bytes from the open to the end.
bool core_run(testing::SshHarness& harness, const std::string& file, double& seconds, std::uint64_t& bytes) {
  // Shared with the channel, which may still be alive when this function returns early.
  auto tally = std::make_shared<Tally>();
  // A promise can only be moved; behind a shared pointer the lambda that captures it stays
  // copyable.
  auto promise = std::make_shared<std::promise<bool>>();
  auto answered = promise->get_future();
  const Clock::time_point start = Clock::now();
  Invocation invocation{"term_open",
                        {{"connId", "bench"},
                         {"termId", "bench"},
                         {"cols", 200},
                         {"rows", 50},
                         {"command", "cat " + file},
                         {"onData", "__CHANNEL__:1"}},
                        Responder([promise](bool ok, Json) { promise->set_value(ok); }),
                        [tally](std::uint64_t) -> std::shared_ptr<Channel> {
                          return std::make_shared<CountingChannel>(tally);
                        }};
  // The order matters: get() blocks until the responder runs, so it is reached only when the
  // dispatcher took the command.
  if (!dispatch_command(harness.app(), invocation) || !answered.get()) return false;
  std::unique_lock lock(tally->mutex);
  // The answer does not mark the end of the output, the channel's release does. The predicate also
  // covers a release that came before this wait.
  tally->released.wait(lock, [&] { return tally->done; });
  seconds = seconds_since(start, tally->end);
  bytes = tally->bytes;
  return true;
}

// Times the whole ssh process, login included, and gives -1 unless it exits with 0.
double ssh_run(const std::string& ssh, const std::string& remote_command) {
  const Clock::time_point start = Clock::now();
  const int status = std::system((ssh + " " + remote_command + " > /dev/null 2>&1").c_str());
  const double seconds = seconds_since(start, Clock::now());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

int run(int size_mb, int rounds) {
  testing::Sshd* server = testing::Sshd::shared();
  if (!server) return fail("no test sshd: " + testing::Sshd::unavailable_reason());
  const testing::TestAccount* made = testing::test_account();
  // Without a throw-away account the current user serves as the login, so this benchmark does not
  // insist on root.
  const testing::TestAccount account = made ? *made : testing::current_user();

  testing::TempDir scratch;
  const std::string key = (scratch.path() / "id_ed25519").string();
  if (testing::run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key).status != 0)
    return fail("ssh-keygen failed");
  server->authorize_key(account.user, testing::run_shell("cat " + key + ".pub").output);

  // Base64 lines: plain text, as a log or a listing would be.
  const std::string file = "/tmp/tolvanrik-term-bench-" + std::to_string(getpid()) + ".txt";
  // Base64 makes 4 characters of 3 bytes, so 200 asks for 150 MiB of random input and gives 200
  // MiB of text plus a line feed per 76 characters. The chmod lets the login account read a file
  // that another user may have created.
  const std::string make = "head -c " + std::to_string(size_mb * 3 / 4) + "M /dev/urandom | base64 > " +
                           file + " && chmod 644 " + file;
  if (testing::run_shell(make).status != 0) return fail("could not write " + file);

  testing::SshHarness harness;
  harness.key_profile("bench", *server, account.user, key);
  // The host key must be known before the connect below.
  harness.trust(*server);
  testing::Answer connected = harness.connect("bench", "bench");
  if (!connected.ok) return fail("connect: " + connected.value.dump());

  // The doubled -t forces a terminal although a remote command is given and standard input may be
  // none. OpenSSH's output thus passes through a pseudo terminal as the core's does.
  const std::string ssh =
      "ssh -tt -q -i " + key +
      " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p " +
      std::to_string(server->port()) + " " + account.user + "@127.0.0.1";

  double best_core = 1e9, best_ssh = 1e9;
  // Overwritten by each round; the report uses the last round's count, the file being the same
  // throughout.
  std::uint64_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    double core_seconds = 0;
    if (!core_run(harness, file, core_seconds, bytes)) return fail("term_open failed");
    // The client's own login is left out: a run of `true` measures it.
    const double login = ssh_run(ssh, "true");
    const double cat = ssh_run(ssh, "cat " + file);
    if (login < 0 || cat < 0) return fail("ssh failed");
    best_core = std::min(best_core, core_seconds);
    // The core's connection is already open when its clock starts, so ssh's login must not count
    // either: 2.3 s with a login of 0.3 s is noted as 2.0 s.
    best_ssh = std::min(best_ssh, cat - login);
    std::printf("round %d: core %.3f s, ssh %.3f s (login %.3f s taken off)\n", round + 1, core_seconds,
                cat - login, login);
  }
  std::remove(file.c_str());
  harness.call("ssh_disconnect", {{"connId", "bench"}});

  // Decimal megabytes, unlike the MiB of the input size. For the default 200 this comes to about
  // 215.2 MB, with both the line feeds and the added CRs counted.
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("terminal output: %.1f MB (with the terminal's CR before each LF)\n", mb);
  std::printf("core:    %.1f MB/s (best of %d)\n", mb / best_core, rounds);
  // ssh's own output is discarded uncounted, so its rate rests on the bytes counted for the core:
  // 215.2 MB in 2.0 s gives 107.6 MB/s.
  std::printf("OpenSSH: %.1f MB/s (best of %d)\n", mb / best_ssh, rounds);
  // Times are inverted to compare speeds, so a value above 1 means that the core was faster.
  std::printf("ratio core / OpenSSH: %.2f\n", best_ssh / best_core);
  return 0;
}

}  // namespace
}  // namespace tolvanrik

int main(int argc, char** argv) {
  const int size_mb = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  return tolvanrik::run(size_mb, rounds);
}
