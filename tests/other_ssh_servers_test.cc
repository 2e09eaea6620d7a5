// The core against SSH servers other than OpenSSH: Dropbear (commands,
// sudo, files, terminals), a files-only SFTP server (ProFTPD's mod_sftp)
// and TinySSH (one session per connection).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/ssh_servers.h"
#include "fixtures/sshd.h"
#include "lib/text.h"

namespace tolvanrik {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

#define REQUIRE_TEST_ACCOUNT()                                   \
  const testing::TestAccount* account = testing::test_account(); \
  if (!account) GTEST_SKIP() << "password logins need root to create a test account"

#define REQUIRE_RUNNING(server) \
  if (!(server).running()) GTEST_SKIP() << (server).failure()

std::string text(const Answer& answer) { return answer.value.dump(); }

// A path in the account's home that this test process alone uses.
std::filesystem::path own_file(const testing::TestAccount& account, const std::string& name) {
  return account.home / ("tolvanrik-" + std::to_string(getpid()) + "-" + name);
}

// What a files-only server answers: a refusal is an error that names the
// cause, never a command that ran with no output; the files still move.
TEST(OtherSshServers, FilesOnlyServerRefusesCommandsAndStillMovesFiles) {
  REQUIRE_TEST_ACCOUNT();
  // The server stops first: its sessions end while the core still runs.
  testing::SshHarness harness;
  testing::SftpOnlyServer files;
  REQUIRE_RUNNING(files);
  Answer connected = harness.connect_with_password(files, *account);
  ASSERT_TRUE(connected.ok) << text(connected) << files.log();
  EXPECT_EQ(connected.value["filesOnly"], true);
  EXPECT_EQ(connected.value["home"], account->home.string());

  const std::string refused =
      "SSH error: the server runs no commands (it refused the \"exec\" request; it may offer files only)";
  Answer ran = harness.exec("c", "echo ran; exit 3");
  EXPECT_FALSE(ran.ok) << text(ran);
  EXPECT_EQ(ran.value, refused);
  Answer streamed = harness.call("ssh_exec_stream", {{"connId", "c"},
                                                     {"jobId", "j"},
                                                     {"cmd", "echo ran; exit 3"},
                                                     {"sudo", false},
                                                     {"onData", "__CHANNEL__:1"}});
  EXPECT_FALSE(streamed.ok) << text(streamed);
  EXPECT_EQ(streamed.value, refused);
  Answer terminal = harness.call(
      "term_open",
      {{"connId", "c"}, {"termId", "t"}, {"cols", 80}, {"rows", 24}, {"onData", "__CHANNEL__:2"}});
  EXPECT_FALSE(terminal.ok) << text(terminal);
  EXPECT_EQ(
      terminal.value,
      "SSH error: the server runs no commands (it refused the \"pty-req\" request; it may offer files only)");

  const auto path = own_file(*account, "files-only");
  Answer wrote = harness.call("sftp_write", {{"connId", "c"}, {"path", path.string()}, {"data", "aGVsbG8="}});
  ASSERT_TRUE(wrote.ok) << text(wrote);
  Answer read = harness.call("sftp_read", {{"connId", "c"}, {"path", path.string()}});
  ASSERT_TRUE(read.ok) << text(read);
  EXPECT_EQ(read.value["data"], "aGVsbG8=");
  std::filesystem::remove(path);
}

TEST(OtherSshServers, DropbearRunsCommandsSudoAndFiles) {
  REQUIRE_TEST_ACCOUNT();
  // The server stops first: its sessions end while the core still runs.
  testing::SshHarness harness;
  testing::Dropbear dropbear;
  REQUIRE_RUNNING(dropbear);
  Answer connected = harness.connect_with_password(dropbear, *account);
  ASSERT_TRUE(connected.ok) << text(connected) << dropbear.log();
  EXPECT_EQ(connected.value["home"], account->home.string());
  EXPECT_FALSE(connected.value.contains("filesOnly"));

  Answer ran = harness.exec("c", "echo ran; echo err >&2; exit 3");
  ASSERT_TRUE(ran.ok) << text(ran);
  EXPECT_EQ(ran.value["code"], 3);
  EXPECT_EQ(ran.value["stdout"], "ran\n");
  EXPECT_EQ(ran.value["stderr"], "err\n");
  Answer root = harness.exec("c", "id -u", true);
  ASSERT_TRUE(root.ok) << text(root);
  EXPECT_EQ(root.value["stdout"], "0\n") << text(root);

  const auto path = own_file(*account, "dropbear");
  Answer wrote = harness.call("sftp_write", {{"connId", "c"}, {"path", path.string()}, {"data", "aGVsbG8="}});
  ASSERT_TRUE(wrote.ok) << text(wrote);
  EXPECT_EQ(harness.exec("c", "cat " + path.string()).value["stdout"], "hello");
  std::filesystem::remove(path);
}

// Dropbear answers a channel's close only once its child has exited, and a
// shell does not exit at the end of its input: the hang-up ends it.
TEST(OtherSshServers, ClosedTerminalEndsItsShellOnDropbear) {
  REQUIRE_TEST_ACCOUNT();
  // The server stops first: its sessions end while the core still runs.
  testing::SshHarness harness;
  testing::Dropbear dropbear;
  REQUIRE_RUNNING(dropbear);
  ASSERT_TRUE(harness.connect_with_password(dropbear, *account).ok) << dropbear.log();

  const auto pid_file = own_file(*account, "shell-pid");
  Answer opened = harness.call(
      "term_open",
      {{"connId", "c"}, {"termId", "t"}, {"cols", 80}, {"rows", 24}, {"onData", "__CHANNEL__:1"}});
  ASSERT_TRUE(opened.ok) << text(opened);
  ASSERT_TRUE(
      harness.call("term_write", {{"termId", "t"}, {"data", "echo $$ > " + pid_file.string() + "\r"}}).ok);
  std::string pid_text;
  for (int i = 0; i < 400 && pid_text.empty(); ++i) {
    pid_text = std::string(trim_white_space(testing::read_file(pid_file)));
    if (pid_text.empty()) std::this_thread::sleep_for(50ms);
  }
  std::filesystem::remove(pid_file);
  ASSERT_FALSE(pid_text.empty()) << harness.channels().bytes(1);
  const pid_t shell = static_cast<pid_t>(std::stoi(pid_text));
  ASSERT_EQ(kill(shell, 0), 0);

  ASSERT_TRUE(harness.call("term_close", {{"termId", "t"}}).ok);
  // Generous: the machine is shared; without the hang-up it never ends.
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = kill(shell, 0) != 0;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "the shell " << shell << " still runs after its terminal closed";
  // Commands go on on the same connection.
  Answer after = harness.exec("c", "echo after");
  EXPECT_EQ(after.value["stdout"], "after\n") << text(after) << dropbear.log();
}

// TinySSH serves one session channel per connection and ends the connection
// with it: the host key and the key login work, and the connect fails saying
// why rather than answering ok for a tab on which every action would fail.
TEST(OtherSshServers, TinySshFailsTheConnectNamingItsOneSession) {
  testing::SshHarness harness;
  testing::TinySsh tiny;
  REQUIRE_RUNNING(tiny);
  harness.key_profile("c", tiny, tiny.user(), tiny.key_path());
  Answer unknown = harness.connect("c", "c");
  EXPECT_EQ(unknown.value, "UNKNOWN_HOST_KEY:" + tiny.host_fingerprint() + " (ED25519 key)") << tiny.log();

  harness.trust(tiny);
  Answer connected = harness.connect("c", "c");
  EXPECT_FALSE(connected.ok);
  EXPECT_EQ(connected.value,
            "SSH error: the server allows only one session per connection (it ended the connection after the "
            "first command), and this application needs several side by side")
      << tiny.log();
  EXPECT_NE(tiny.log().find("auth: " + tiny.user() + ": ssh-ed25519"), std::string::npos) << tiny.log();
  EXPECT_EQ(harness.call("ssh_is_connected", {{"connId", "c"}}).value, false);
}

// Dropbear closes every session channel that has no program yet whenever
// a session's program ends, and ends the whole connection over a message for
// a channel it has let go. Terminals closed right beside new commands, at
// varying distances: each command runs, on the same connection.
TEST(OtherSshServers, CommandsRightAfterAClosedTerminalRunOnDropbear) {
  REQUIRE_TEST_ACCOUNT();
  testing::SshHarness harness;
  testing::Dropbear dropbear;
  REQUIRE_RUNNING(dropbear);
  ASSERT_TRUE(harness.connect_with_password(dropbear, *account).ok) << dropbear.log();
  for (int round = 0; round < 30; ++round) {
    const std::string id = "t" + std::to_string(round);
    Answer opened = harness.call(
        "term_open",
        {{"connId", "c"}, {"termId", id}, {"cols", 80}, {"rows", 24}, {"onData", "__CHANNEL__:1"}});
    ASSERT_TRUE(opened.ok) << "round " << round << ": " << text(opened) << dropbear.log();
    ASSERT_TRUE(harness.call("term_write", {{"termId", id}, {"data", "echo hi\r"}}).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 * 40));
    ASSERT_TRUE(harness.call("term_close", {{"termId", id}}).ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 * 30));
    Answer after = harness.exec("c", "echo after");
    ASSERT_TRUE(after.ok && after.value["stdout"] == "after\n") << "round " << round << ": " << text(after);
  }
}

}  // namespace
}  // namespace tolvanrik
