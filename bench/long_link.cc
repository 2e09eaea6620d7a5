// The core against OpenSSH on a link with a delay, measured side by side in
// one run: one large file and a folder of many small files each way, a copy
// of that folder between two servers, connecting to the first answer and a
// one-shot command on an open connection. Run by hand, as root, through
// bench/long_link.sh.
//
//   long_link DELAY_MS SIZE_MB FILES ROUNDS [PARTS]
//
// PARTS picks what to measure, comma-separated: large, folder, copy,
// connect (all of them by default), or down: only the large file's download,
// the file laid on the server directly (for a profiler attached meanwhile).
// With DELAY_MS above 0 every connection (the core's and OpenSSH's) goes
// through a relay on loopback that holds each direction's bytes that long.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fixtures/delay_relay.h"
#include "fixtures/sshd.h"

namespace tolvanrik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU seconds of every thread on the machine, by thread id and name.
std::map<std::string, double> cpu_by_name() {
  // Walks the task folder of each process in /proc and reads every thread's stat line. The result
  // is a snapshot of running totals, so a caller needs two of them and the difference between
  // them.
  std::map<std::string, double> seconds;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    // Entries of /proc without a task folder, and processes that ended since the listing, fail to
    // open into this code and give an empty range instead of an exception.
    std::error_code inner;
    for (const auto& task : fs::directory_iterator(process.path() / "task", inner)) {
      std::ifstream in(task.path() / "stat");
      std::string line;
      if (!std::getline(in, line)) continue;
      // A thread's name can itself hold spaces and parentheses, so it runs from the first opening
      // one to the last closing one.
      const auto open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string field;
      double used = 0, children = 0;
      // The numbers are those of the proc stat line, where field 3 is the state just after the
      // name. Fields 14 and 15 are user and system time, 16 and 17 the same for children already
      // waited for, all in clock ticks: 120 and 30 at 100 ticks a second make 1.5 s.
      for (int i = 3; i <= 17 && rest >> field; ++i) {
        if (i == 14 || i == 15) used += std::stod(field);
        if (i == 16 || i == 17) children += std::stod(field);
      }
      const std::string name = line.substr(open + 1, close - open - 1);
      // The thread id goes last in the key, so that threads sharing a name stay apart;
      // print_cpu_since relies on that place to cut it off again.
      const std::string tid = task.path().filename().native();
      seconds[name + " " + tid] = used / tick;
      // Processes that ended meanwhile (OpenSSH's server side) count in their parent.
      if (tid == process.path().filename().native())
        seconds[name + " (ended children) " + tid] = children / tick;
    }
  }
  return seconds;
}

// Takes a second snapshot, subtracts the first and adds up the threads that share a name. A thread
// that was not there before counts from zero; one that is gone by now is not in the second
// snapshot and adds nothing.
void print_cpu_since(const std::map<std::string, double>& before) {
  if (!std::getenv("LONG_LINK_CPU")) return;
  std::map<std::string, double> by_name;
  for (const auto& [thread, now] : cpu_by_name()) {
    const auto was = before.find(thread);
    // Cutting at the last space drops only the id: "sshd 4711" becomes "sshd", and a name with
    // spaces of its own stays whole. The ended children keep their label and so get a line of
    // their own.
    by_name[thread.substr(0, thread.rfind(' '))] += now - (was == before.end() ? 0.0 : was->second);
  }
  for (const auto& [name, used] : by_name)
    if (used >= 0.02) std::fprintf(stderr, "  cpu %-16s %.2f s\n", name.c_str(), used);
}

// Ends the process with status 1 from any depth, so code after a failed check can count on the
// check having held. std::exit does not unwind the stack: destructors of locals, such as that of
// Bench, do not run.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "long_link: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timed(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

// Keeps the smallest of the times noted. The start value is far above any real run, so the first
// time noted replaces it.
struct Best {
  double seconds = 1e9;
  void note(double value) {
    if (std::getenv("LONG_LINK_EACH")) std::fprintf(stderr, "  each %.3f s\n", value);
    seconds = std::min(seconds, value);
  }
};

// A server with its relay (none without delay) and the profile that reaches it.
struct Target {
  std::unique_ptr<testing::Sshd> server;
  std::unique_ptr<testing::DelayRelay> relay;
  // The port clients dial: the relay's when there is one, otherwise the server's own.
  std::uint16_t port = 0;
  fs::path remote_dir;
};

class Bench {
 public:
  // Sets up two servers, profiles s0 and s1, and opens connection "a" to the first and "b" to the
  // second, so later transfers start on a connection already logged in. The account is kept by
  // reference and must outlive this object.
  Bench(int delay_ms, const testing::TestAccount& account) : delay_ms_(delay_ms), account_(account) {
    key_ = scratch_.path() / "id_ed25519";
    if (testing::run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key_.native()).status != 0)
      fail("ssh-keygen failed");
    for (int i = 0; i < 2; ++i) {
      Target target;
      target.server = std::make_unique<testing::Sshd>();
      if (!target.server->running()) fail("sshd: " + target.server->failure());
      target.server->authorize_key(account.user, testing::run_shell("cat " + key_.native() + ".pub").output);
      target.port = target.server->port();
      if (delay_ms > 0) {
        target.relay =
            std::make_unique<testing::DelayRelay>(target.port, std::chrono::milliseconds(delay_ms));
        // From here on the port is the relay's, for the core's profile and the OpenSSH command
        // lines alike, so both sides bear the same delay.
        target.port = target.relay->port();
      }
      // The process id keeps runs apart and the index keeps the two servers apart, since both
      // serve the same account's home.
      target.remote_dir = account.home / ("bench-" + std::to_string(getpid()) + "-" + std::to_string(i));
      fs::create_directories(target.remote_dir);
      // The folder was made by this process, which runs as root; the account has to own it before
      // uploads under its name can write there.
      testing::run_shell("chown " + account.user + " " + target.remote_dir.native());
      ServerProfile profile;
      profile.id = profile.name = "s" + std::to_string(i);
      profile.host = "127.0.0.1";
      profile.port = target.port;
      profile.username = account.user;
      profile.auth_method = AuthMethod::Key;
      profile.key_path = key_.native();
      harness_.add(profile);
      // Held to the end of this pass of the loop, which covers the write to the shared map.
      std::lock_guard lock(harness_.app().store.known_hosts_mutex);
      // Entered under the port the core dials, with the fingerprint of the server behind it: the
      // relay passes the bytes on unchanged, so the host key seen through it is the server's.
      harness_.app().store.known_hosts["127.0.0.1:" + std::to_string(target.port)] =
          target.server->host_fingerprint();
      targets_.push_back(std::move(target));
    }
    connect("a", 0);
    connect("b", 1);
  }
  ~Bench() {
    // "c" exists only if the connect part ran; the answers are not looked at, so a name that is
    // not open does not matter here.
    for (const char* conn_id : {"a", "b", "c"}) harness_.call("ssh_disconnect", {{"connId", conn_id}});
    // The sessions' reader tasks end with their channels; let them go before the runtime.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& target : targets_) fs::remove_all(target.remote_dir);
  }

  void connect(const std::string& conn_id, int target) {
    testing::Answer connected = harness_.connect(conn_id, "s" + std::to_string(target));
    if (!connected.ok) fail("connect: " + connected.value.dump());
  }

  // No port among these, because sftp takes it as -P and ssh as -p; callers add it. With /dev/null
  // as the known hosts file, nothing is remembered between servers, and BatchMode makes ssh fail
  // rather than wait for someone to type.
  std::string ssh_options(int target) const {
    return " -q -i " + key_.native() +
           " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
           "LogLevel=ERROR ";
  }
  std::string destination() const { return account_.user + "@127.0.0.1"; }

  // OpenSSH's sftp with one batch; the seconds taken.
  double openssh_sftp(int target, const std::string& batch) {
    const fs::path batch_file = scratch_.path() / "batch";
    // The stream is a temporary, closed at the end of this statement, so the batch is fully on
    // disk before sftp opens it.
    std::ofstream(batch_file) << batch;
    const std::string errors = batch_file.native() + ".err";
    const std::string line = "sftp" + ssh_options(target) + "-P " + std::to_string(targets_[target].port) +
                             " -b " + batch_file.native() + " " + destination() + " > /dev/null 2> " + errors;
    const auto start = Clock::now();
    const int status = std::system(line.c_str());
    const double seconds = seconds_since(start);
    // In batch mode sftp stops at a failed transfer and exits non-zero, so a time is returned only
    // for a batch that went through.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail("OpenSSH sftp: " + testing::run_shell("cat " + errors).output);
    return seconds;
  }
  // The same without its login: a batch with only `pwd` measures that.
  double openssh_transfer(int target, const std::string& batch) {
    // The core's transfers run on an open connection, so OpenSSH's login is taken off: 4.2 s for
    // the batch and 0.7 s for the login give 3.5 s. The floor at zero covers a very short batch
    // that happens to finish sooner than the login run.
    const double login = openssh_sftp(target, "pwd\n");
    return std::max(0.0, openssh_sftp(target, batch) - login);
  }

  double run_ssh(const std::string& line) {
    const auto start = Clock::now();
    const int status = std::system((line + " > /dev/null 2>&1").c_str());
    const double seconds = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("OpenSSH ssh failed: " + line);
    return seconds;
  }

  // Any answer that is not ok ends the whole run, so a failed command never leaves a time in the
  // results.
  void call_ok(const std::string& command, Json args) {
    testing::Answer answer = harness_.call(command, std::move(args), std::chrono::minutes(60));
    if (!answer.ok) fail(command + ": " + answer.value.dump());
  }
  // Takes the folder to put things in, not the final name: big.bin sent to the remote folder is
  // looked for there as big.bin afterwards. The OpenSSH batches spell out the full target name
  // instead.
  void core_upload(const std::string& conn_id, const fs::path& local, const fs::path& remote_dir) {
    call_ok("sftp_upload", {{"connId", conn_id},
                            {"jobId", "up"},
                            {"localPath", local.native()},
                            {"remoteDir", remote_dir.native()},
                            {"onProgress", "__CHANNEL__:1"}});
  }
  void core_download(const std::string& conn_id, const fs::path& remote, const fs::path& local_dir) {
    call_ok("sftp_download", {{"connId", conn_id},
                              {"jobId", "down"},
                              {"remotePath", remote.native()},
                              {"localDir", local_dir.native()},
                              {"onProgress", "__CHANNEL__:2"}});
  }
  // The direction is fixed: the source lies on the first server, the destination on the second.
  void core_copy(const fs::path& source, const fs::path& destination_dir) {
    call_ok("sftp_copy_between", {{"srcConnId", "a"},
                                  {"srcPath", source.native()},
                                  {"dstConnId", "b"},
                                  {"dstDir", destination_dir.native()},
                                  {"jobId", "copy"},
                                  {"onProgress", "__CHANNEL__:3"}});
  }

  const fs::path& scratch() const { return scratch_.path(); }
  const Target& target(int i) const { return targets_[i]; }
  testing::SshHarness& harness() { return harness_; }
  int delay_ms() const { return delay_ms_; }

 private:
  int delay_ms_;
  const testing::TestAccount& account_;
  testing::TempDir scratch_;
  fs::path key_;
  std::vector<Target> targets_;
  // Declared last and so destroyed first, while the servers and the scratch folder with the key
  // still exist.
  testing::SshHarness harness_;
};

// Both trees hold the same files with the same bytes.
bool same_tree(const fs::path& left, const fs::path& right) {
  // Servers and benchmark share one machine, so a remote folder can be compared as a local path.
  // diff -r takes two plain files as well, which the large file uses, and a missing side also
  // gives a non-zero status.
  return testing::run_shell("diff -r '" + left.native() + "' '" + right.native() + "' > /dev/null").status ==
         0;
}

// A path that does not exist is no error for remove_all, so the first round needs no special case.
void clear(const fs::path& path) { fs::remove_all(path); }

// "faster": core seconds against OpenSSH's, higher is better; "at most":
// core time over OpenSSH's, lower is better.
void print_speed(const char* what, const Best& core, const Best& openssh, double target) {
  // 6 s for OpenSSH against 2 s for the core gives 3.00x, which meets a target of 1.5.
  const double ratio = openssh.seconds / core.seconds;
  std::printf("%-26s core %8.3f s  OpenSSH %8.3f s  %6.2fx OpenSSH's speed (target >= %.1fx) %s\n", what,
              core.seconds, openssh.seconds, ratio, target, ratio >= target ? "ok" : "BELOW");
}
void print_time(const char* what, const Best& core, const Best& openssh, double target) {
  // The other way up from print_speed: 0.3 s for the core against 0.5 s gives 0.60x, and a smaller
  // figure is better.
  const double ratio = core.seconds / openssh.seconds;
  std::printf("%-26s core %8.3f s  OpenSSH %8.3f s  %6.2fx OpenSSH's time (target <= %.1fx) %s\n", what,
              core.seconds, openssh.seconds, ratio, target, ratio <= target ? "ok" : "BELOW");
}

int run(int delay_ms, int size_mb, int files, int rounds, const std::string& parts) {
  auto wanted = [&parts](const char* part) {
    // Commas are put around both the list and the name, so only whole names match: "large,copy" is
    // searched as ",large,copy," and "folders" would not select "folder".
    return parts.empty() || ("," + parts + ",").find("," + std::string(part) + ",") != std::string::npos;
  };
  const testing::TestAccount* account = testing::test_account();
  if (!account) fail("run as root: the benchmark needs a throw-away test account");
  Bench bench(delay_ms, *account);
  const fs::path& scratch = bench.scratch();
  const fs::path remote = bench.target(0).remote_dir;
  const fs::path other = bench.target(1).remote_dir;

  // Random bytes: nothing for a compressing layer to gain.
  const fs::path big = scratch / "big.bin";
  if (testing::run_shell("head -c " + std::to_string(size_mb) + "M /dev/urandom > " + big.native()).status !=
      0)
    fail("could not write " + big.native());
  const fs::path folder = scratch / "many";
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i)
    testing::run_shell("head -c 4096 /dev/urandom > " + (folder / ("f" + std::to_string(i))).native());
  const bool delayed = delay_ms > 0;

  Best core_up, core_down, ssh_up, ssh_down, core_tree_up, core_tree_down, ssh_tree_up, ssh_tree_down,
      core_copy, ssh_copy, core_connect, ssh_connect, core_once, ssh_once;
  for (int round = 1; round <= rounds; ++round) {
    const fs::path down = scratch / "down";
    // One large file.
    if (wanted("large")) {
      clear(remote / "big.bin");
      // Only the transfer is inside the timer; clearing, making folders and comparing stay outside
      // it throughout the rounds.
      core_up.note(timed([&] { bench.core_upload("a", big, remote); }));
      clear(down);
      fs::create_directories(down);
      core_down.note(timed([&] { bench.core_download("a", remote / "big.bin", down); }));
      if (!same_tree(down / "big.bin", big)) fail("core: the large file differs");
      // Both copies go, so OpenSSH also starts without an existing file at either end. Its
      // download then fetches what its own upload has just put there.
      clear(remote / "big.bin");
      clear(down / "big.bin");
      ssh_up.note(bench.openssh_transfer(0, "put " + big.native() + " " + remote.native() + "/big.bin\n"));
      ssh_down.note(bench.openssh_transfer(
          0, "get " + (remote / "big.bin").native() + " " + down.native() + "/big.bin\n"));
      if (!same_tree(down / "big.bin", big)) fail("OpenSSH: the large file differs");
      clear(down);
      clear(remote / "big.bin");
    }

    // Only the download: the file is put on the server without SFTP.
    if (parts == "down") {
      clear(remote / "big.bin");
      // copy_file refuses to overwrite, hence the clearing just before it.
      fs::copy_file(big, remote / "big.bin");
      clear(down);
      fs::create_directories(down);
      const auto cpu_before = cpu_by_name();
      core_down.note(timed([&] { bench.core_download("a", remote / "big.bin", down); }));
      print_cpu_since(cpu_before);
      if (!same_tree(down / "big.bin", big)) fail("core: the large file differs");
      clear(down);
      fs::create_directories(down);
      // This span takes in both sftp runs of openssh_transfer, so the CPU figures include the
      // login-only run that the time leaves out.
      const auto ssh_cpu_before = cpu_by_name();
      ssh_down.note(bench.openssh_transfer(
          0, "get " + (remote / "big.bin").native() + " " + down.native() + "/big.bin\n"));
      print_cpu_since(ssh_cpu_before);
      if (!same_tree(down / "big.bin", big)) fail("OpenSSH: the large file differs");
      clear(down);
      clear(remote / "big.bin");
    }

    // A folder of small files.
    if (wanted("folder") || wanted("copy")) {
      clear(remote / "many");
      core_tree_up.note(timed([&] { bench.core_upload("a", folder, remote); }));
      fs::create_directories(down);
      core_tree_down.note(timed([&] { bench.core_download("a", remote / "many", down); }));
      if (!same_tree(down / "many", folder)) fail("core: the folder differs");
      clear(down);
      fs::create_directories(down);
      // sftp puts a folder inside a target that already exists, so the old one must go or the
      // files would land in many/many.
      clear(remote / "many");
      ssh_tree_up.note(
          bench.openssh_transfer(0, "put -r " + folder.native() + " " + remote.native() + "/many\n"));
      ssh_tree_down.note(bench.openssh_transfer(
          0, "get -r " + (remote / "many").native() + " " + down.native() + "/many\n"));
      if (!same_tree(down / "many", folder)) fail("OpenSSH: the folder differs");
    }

    // The folder from one server to the other; OpenSSH goes down, then up.
    if (wanted("copy")) {
      clear(other / "many");
      core_copy.note(timed([&] { bench.core_copy(remote / "many", other); }));
      if (!same_tree(other / "many", folder)) fail("core: the copied folder differs");
      clear(other / "many");
      clear(down);
      fs::create_directories(down);
      // The two halves depend on each other: the folder fetched here is what the next step sends
      // to the second server. Each half has its own login taken off, and the sum is what counts,
      // so 3 s down and 4 s up are noted as 7 s.
      const double ssh_down_part =
          bench.openssh_transfer(0, "get -r " + (remote / "many").native() + " " + down.native() + "/many\n");
      const double ssh_up_part =
          bench.openssh_transfer(1, "put -r " + (down / "many").native() + " " + other.native() + "/many\n");
      ssh_copy.note(ssh_down_part + ssh_up_part);
      clear(down);
      clear(other / "many");
    }

    // Connecting to the first answer; one command on an open connection.
    if (wanted("connect")) {
      const std::string port = std::to_string(bench.target(0).port);
      const std::string ssh = "ssh" + bench.ssh_options(0) + "-p " + port + " ";
      for (int i = 0; i < 3; ++i) {
        // Each pass closes the previous "c" within the timed work, then logs in anew and waits for
        // a first command, against a fresh ssh process doing the same login and command.
        core_connect.note(timed([&] {
          bench.harness().call("ssh_disconnect", {{"connId", "c"}});
          bench.connect("c", 0);
          bench.call_ok("ssh_exec", {{"connId", "c"}, {"cmd", "true"}, {"sudo", false}});
        }));
        ssh_connect.note(bench.run_ssh(ssh + bench.destination() + " true"));
      }
      const fs::path control = scratch / "control";
      // With -f, ssh goes to the background only after logging in, so run_ssh returns with the
      // master connection up. The ssh calls below pass through its socket and skip the login, as
      // the core does on its open connection "a".
      const std::string master = ssh + "-o ControlMaster=yes -o ControlPath=" + control.native() +
                                 " -o ControlPersist=60 -f -N " + bench.destination();
      bench.run_ssh(master);
      for (int i = 0; i < 10; ++i) {
        core_once.note(timed([&] {
          bench.call_ok("ssh_exec", {{"connId", "a"}, {"cmd", "true"}, {"sudo", false}});
        }));
        ssh_once.note(
            bench.run_ssh(ssh + "-o ControlPath=" + control.native() + " " + bench.destination() + " true"));
      }
      // Ends the master, so that the next round can set up its own at the same socket path.
      bench.run_ssh(ssh + "-o ControlPath=" + control.native() + " -O exit " + bench.destination());
    }
    std::printf("round %d done\n", round);
    // Shows progress at once even when the output goes to a file or pipe, where stdout is fully
    // buffered.
    std::fflush(stdout);
  }

  std::printf("%s, %d MiB file, %d files of 4 KiB, best of %d\n",
              delayed ? ("relay, " + std::to_string(delay_ms) + " ms each way").c_str() : "loopback", size_mb,
              files, rounds);
  if (wanted("large")) print_speed("upload large file", core_up, ssh_up, delayed ? 1.5 : 1.0);
  if (wanted("large") || wanted("down"))
    print_speed("download large file", core_down, ssh_down, delayed ? 1.5 : 1.0);
  if (wanted("folder") || wanted("copy")) {
    print_speed("upload folder (sftp -r)", core_tree_up, ssh_tree_up, delayed ? 10.0 : 2.0);
    print_speed("download folder (sftp -r)", core_tree_down, ssh_tree_down, delayed ? 10.0 : 2.0);
  }
  if (wanted("copy")) print_speed("copy folder between servers", core_copy, ssh_copy, delayed ? 5.0 : 1.0);
  if (wanted("connect")) {
    print_time("connect to first answer", core_connect, ssh_connect, 0.8);
    print_time("one-shot command", core_once, ssh_once, 1.0);
  }
  std::fflush(stdout);
  // A missed target only shows in the printed line; the exit status is non-zero only when a step
  // fails.
  return 0;
}

}  // namespace
}  // namespace tolvanrik

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and a delay of 0 means no relay at all.
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 25;
  const int size_mb = argc > 2 ? std::atoi(argv[2]) : 128;
  const int files = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 1;
  return tolvanrik::run(delay_ms, size_mb, files, rounds, argc > 5 ? argv[5] : "");
}
