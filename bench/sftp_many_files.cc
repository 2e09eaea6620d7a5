// Peak resident memory of the core while sftp_download takes a folder of
// many one-byte files, three times in one core (the peak of each and what
// stays resident after it), beside OpenSSH's `sftp -r` on the same folder,
// same server, same key, in the same run. Run by hand, as root, through
// bench/sftp_many_files.sh.
//
//   sftp_many_files FILES
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sshd.h"

namespace tolvanrik {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int fail(const std::string& why) {
  std::fprintf(stderr, "sftp_many_files: %s\n", why.c_str());
  return 1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A line of /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return -1;
}

// From here on VmHWM counts from the present size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Run {
  double seconds = -1;
  double peak_mb = -1;  // the largest of the process and the children it waited for
};

// OpenSSH's client with a batch file; its output goes nowhere.
Run openssh(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {};
  return {seconds_since(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::size_t count_files(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) count += entry.is_regular_file();
  return count;
}

int run(std::size_t files) {
  const testing::TestAccount* account = testing::test_account();
  if (!account) return fail("run as root: the benchmark needs a throw-away test account");
  testing::Sshd server;
  if (!server.running()) return fail("sshd: " + server.failure());

  testing::TempDir scratch;
  const fs::path key = scratch.path() / "id_ed25519";
  if (testing::run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key.native()).status != 0)
    return fail("ssh-keygen failed");
  server.authorize_key(account->user, testing::run_shell("cat " + key.native() + ".pub").output);

  const fs::path remote_top = account->home / ("many-files-bench-" + std::to_string(getpid()));
  const fs::path remote = remote_top / "small";
  fs::create_directories(remote);
  for (std::size_t i = 0; i < files; ++i) std::ofstream(remote / ("file-" + std::to_string(i))) << "x";
  testing::run_shell("chown -R " + account->user + " " + remote_top.native());

  testing::SshHarness harness;
  ServerProfile profile;
  profile.id = profile.name = "bench";
  profile.host = server.host();
  profile.port = server.port();
  profile.username = account->user;
  profile.auth_method = AuthMethod::Key;
  profile.key_path = key.native();
  harness.add(profile);
  harness.trust(server);
  testing::Answer connected = harness.connect("bench", "bench");
  if (!connected.ok) return fail("connect: " + connected.value.dump());

  // Three downloads in one core, one after another: what one held goes
  // back when it ends, so the second and third peak no higher than the
  // first, and the core keeps little once idle.
  constexpr int kDownloads = 3;
  const double before_mb = status_mb("VmRSS");
  std::vector<Run> downloads;
  std::vector<double> idle_mb;
  for (int n = 0; n < kDownloads; ++n) {
    const fs::path core_into = scratch.path() / ("core-" + std::to_string(n));
    fs::create_directories(core_into);
    reset_peak();
    Clock::time_point start = Clock::now();
    testing::Answer down = harness.call("sftp_download",
                                        {{"connId", "bench"},
                                         {"jobId", "many-" + std::to_string(n)},
                                         {"remotePath", remote.native()},
                                         {"localDir", core_into.native()},
                                         {"onProgress", "__CHANNEL__:1"}},
                                        std::chrono::minutes(30));
    downloads.push_back({seconds_since(start), status_mb("VmHWM")});
    if (!down.ok) return fail("sftp_download: " + down.value.dump());
    if (count_files(core_into / "small") != files) return fail("sftp_download: files missing");
    fs::remove_all(core_into);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idle_mb.push_back(status_mb("VmRSS"));
  }
  harness.call("ssh_disconnect", {{"connId", "bench"}});
  const Run core = downloads.front();

  const fs::path openssh_into = scratch.path() / "openssh";
  fs::create_directories(openssh_into);
  const fs::path batch = scratch.path() / "batch";
  std::ofstream(batch) << "get -r " << remote.native() << " " << openssh_into.native() << "\n";
  Run reference =
      openssh({"sftp", "-q", "-i", key.native(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-P", std::to_string(server.port()), "-b",
               batch.native(), account->user + "@" + server.host()});
  if (reference.seconds < 0) return fail("OpenSSH sftp failed");
  if (count_files(openssh_into / "small") != files) return fail("OpenSSH sftp: files missing");
  fs::remove_all(remote_top);

  constexpr double kTargetMb = 150;
  std::printf("%zu one-byte files, one download each, loopback\n", files);
  std::printf("core     peak RSS %7.1f MB (%.1f MB before)  %6.1f s  (target <= %.0f MB) %s\n", core.peak_mb,
              before_mb, core.seconds, kTargetMb, core.peak_mb <= kTargetMb ? "ok" : "ABOVE");
  for (int n = 0; n < kDownloads; ++n)
    std::printf("core     download %d of %d: peak RSS %7.1f MB, %6.1f s, then idle %7.1f MB\n", n + 1,
                kDownloads, downloads[n].peak_mb, downloads[n].seconds, idle_mb[n]);
  std::printf("OpenSSH  peak RSS %7.1f MB (sftp -r, largest of sftp and ssh)  %6.1f s\n", reference.peak_mb,
              reference.seconds);
  return 0;
}

}  // namespace
}  // namespace tolvanrik

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 100000;
  return tolvanrik::run(static_cast<std::size_t>(files > 0 ? files : 100000));
}
