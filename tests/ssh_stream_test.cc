// Streamed commands and sudo against the real server: output order, the
// exit code, cancellation with and without sudo, and what sudo may read.
#include <gtest/gtest.h>

#include <signal.h>

#include <random>
#include <thread>

#include "fixtures/sshd.h"
#include "lib/jobs.h"

namespace tolvanrik {
namespace {

using namespace std::chrono_literals;
using testing::run_shell;
using testing::Sshd;
using testing::SshHarness;

class SshStream : public ::testing::Test {
 protected:
  // Connects `account` under connId "c" with a password login.
  void connect(Sshd& server, const testing::TestAccount& account, bool store_sudo_password = false) {
    harness.trust(server);
    harness.password_profile("s", server, account);
    if (store_sudo_password) (void)harness.credentials().set("s", CredentialKind::Sudo, account.password);
    auto answer = harness.connect("c", "s");
    ASSERT_TRUE(answer.ok) << answer.value.dump();
  }
  std::future<testing::Answer> stream(const std::string& job, const std::string& cmd, int channel,
                                      bool sudo = false) {
    return harness.start("ssh_exec_stream", {{"connId", "c"},
                                             {"jobId", job},
                                             {"cmd", cmd},
                                             {"sudo", sudo},
                                             {"onData", "__CHANNEL__:" + std::to_string(channel)}});
  }
  bool job_registered(const std::string& job) {
    std::lock_guard lock(harness.app().ssh.jobs_mutex);
    return harness.app().ssh.job_registry.count(job) != 0;
  }
  SshHarness harness;
};

TEST_F(SshStream, OutputArrivesInOrderAndTheCodeAnswers) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  connect(*server, *account);
  auto answer = stream("j1", "echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three; exit 3", 1).get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, 3);
  EXPECT_EQ(harness.channels().bytes(1), "one\ntwo\nthree\n");
  EXPECT_FALSE(job_registered("j1"));

  auto quiet = stream("j2", "exit 0", 2).get();
  EXPECT_EQ(quiet.value, 0);
  EXPECT_EQ(harness.channels().bytes(2), "");
  for (const auto& message : harness.channels().messages())
    EXPECT_FALSE(message.value("channel", 0) == 2 && message.contains("bytes")) << message;

  auto killed = stream("j3", "p=$PPID; [ \"$(cat /proc/$p/comm)\" = sshd ] && p=$$; kill -9 $p", 3).get();
  EXPECT_EQ(killed.value, -1);
}

TEST_F(SshStream, UnknownConnectionRegistersNoJob) {
  auto answer = stream("j1", "true", 1).get();
  EXPECT_EQ(answer.value, "Not connected");
  EXPECT_FALSE(job_registered("j1"));
}

// Cancelling answers at once and leaves no process of the command behind:
// without sudo, under sudo with a password, and under sudo -n (a NOPASSWD
// rule, no secret).
TEST_F(SshStream, CancelEndsTheRemoteCommandWithAndWithoutSudo) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  const testing::TestAccount* nopasswd = testing::nopasswd_account();
  testing::TempDir dir;
  const std::string key = (dir.path() / "k").string();
  server->authorize_key(
      nopasswd->user,
      run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key + " && cat " + key + ".pub").output);
  harness.trust(*server);
  harness.password_profile("s", *server, *account);
  (void)harness.credentials().set("s", CredentialKind::Sudo, account->password);
  harness.key_profile("k", *server, nopasswd->user, key);
  ASSERT_TRUE(harness.connect("c", "s").ok);
  ASSERT_TRUE(harness.connect("nopasswd", "k").ok);

  struct Case {
    const char* name;
    const char* conn_id;
    bool sudo;
  } cases[] = {{"plain", "c", false}, {"sudo with a password", "c", true}, {"sudo -n", "nopasswd", true}};
  int channel = 10;
  // A streamed command, and a one-shot command given a jobId.
  for (const bool streamed : {true, false}) {
    for (const auto& c : cases) {
      const std::string name = std::string(streamed ? "streamed, " : "one-shot, ") + c.name;
      const std::string marker = std::to_string(std::random_device{}() % 100000 + 4000000);
      const std::string job = "cancel-" + name;
      // Under sudo a child of the command, too, must go. (A plain command's
      // background child ignores the interrupt, as POSIX shells have it.)
      const std::string child = c.sudo ? "sleep " + marker + " & " : "";
      nlohmann::json args = {{"connId", c.conn_id},
                             {"jobId", job},
                             {"cmd", child + "echo started; sleep " + marker},
                             {"sudo", c.sudo}};
      if (streamed) args["onData"] = "__CHANNEL__:" + std::to_string(++channel);
      auto answer = harness.start(streamed ? "ssh_exec_stream" : "ssh_exec", args);
      const std::string owner = c.sudo ? "root" : account->user;
      const std::string running = "pgrep -u " + owner + " -f 'slee[p] " + marker + "' >/dev/null";
      for (int i = 0; i < 500 && run_shell(running).status != 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(run_shell(running).status, 0) << name;
      if (streamed) {
        for (int i = 0; i < 500 && harness.channels().bytes(channel).empty(); ++i)
          std::this_thread::sleep_for(10ms);
        ASSERT_EQ(harness.channels().bytes(channel), "started\n") << name;
      }

      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(harness.call("job_cancel", {{"jobId", job}}).value, nullptr);
      ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
      EXPECT_EQ(answer.get().value, "Cancelled") << name;
      EXPECT_FALSE(job_registered(job));
      bool gone = false;
      for (int i = 0; i < 300 && !gone; ++i) {
        // The bracket keeps pgrep from matching the shell that runs it.
        gone = run_shell("pgrep -f 'slee[p] " + marker + "' >/dev/null").status != 0;
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(gone) << name << ": the remote command outlived its cancellation";
      run_shell("pkill -f 'slee[p] " + marker + "'");
    }
  }
}

// A one-shot command given a jobId that nobody cancels answers as without one
// and leaves no job behind.
TEST_F(SshStream, OneShotCommandUnderAJobAnswersItsOutput) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  connect(*server, *account);
  auto answer =
      harness.call("ssh_exec", {{"connId", "c"}, {"jobId", "j"}, {"cmd", "echo out; echo err >&2; exit 4"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["code"], 4);
  EXPECT_EQ(answer.value["stdout"], "out\n");
  EXPECT_EQ(answer.value["stderr"], "err\n");
  EXPECT_FALSE(job_registered("j"));
}

// The connection ends while a command runs (the server's side of the session
// is killed): its outcome is unknown, and both forms say the connection was
// lost, not that the command failed.
TEST_F(SshStream, ConnectionLostMidCommandAnswersTheLostConnection) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  connect(*server, *account);
  auto one_shot = harness.start("ssh_exec", {{"connId", "c"}, {"cmd", "echo started; sleep 30"}});
  auto streamed = stream("lost", "echo started; sleep 30", 1);
  for (int i = 0; i < 500 && harness.channels().bytes(1).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(harness.channels().bytes(1), "started\n");
  for (pid_t pid : server->session_pids()) kill(pid, SIGKILL);

  for (auto* answer : {&one_shot, &streamed}) {
    ASSERT_EQ(answer->wait_for(30s), std::future_status::ready);
    auto outcome = answer->get();
    EXPECT_FALSE(outcome.ok) << outcome.value.dump();
    ASSERT_TRUE(outcome.value.is_string()) << outcome.value.dump();
    EXPECT_EQ(outcome.value.get<std::string>().rfind("SSH error: Disconnected: ", 0), 0u) << outcome.value;
  }
}

// The wrapper under sudo keeps the code, the output and the quoting.
TEST_F(SshStream, SudoKeepsCodesAndOutput) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  connect(*server, *account, true);
  auto answer = stream("sudo-code", "id -u; echo err >&2; exit 4", 1, true).get();
  EXPECT_EQ(answer.value, 4);
  EXPECT_EQ(harness.channels().bytes(1), "0\nerr\n");
  auto quoted = harness.exec("c", "printf '%s|' \"a b\" 'c'\"'\"'d' \"$(id -u)\"", true);
  EXPECT_EQ(quoted.value["stdout"], "a b|c'd|0|");
}

TEST_F(SshStream, SecondJobUnderTheSameIdTakesTheCancellation) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  connect(*server, *account);
  auto older = stream("same", "sleep 2; echo done", 1);
  std::this_thread::sleep_for(300ms);
  auto newer = stream("same", "sleep 30", 2);
  std::this_thread::sleep_for(300ms);
  harness.call("job_cancel", {{"jobId", "same"}});
  EXPECT_EQ(newer.get().value, "Cancelled");
  EXPECT_EQ(older.get().value, 0);
}

TEST(SshSudo, PasswordFormsAndTheHint) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  // A password login uses its own password for sudo.
  ASSERT_TRUE(harness.connect_with_password(*server, *account, "pw").ok);
  auto root = harness.exec("pw", "id -u", true);
  EXPECT_EQ(root.value["stdout"], "0\n") << root.value.dump();

  // A key login without a sudo secret cannot answer sudo.
  testing::TempDir dir;
  const std::string key = (dir.path() / "k").string();
  auto made = run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key + " && cat " + key + ".pub");
  server->authorize_key(account->user, made.output);
  harness.key_profile("key", *server, account->user, key);
  ASSERT_TRUE(harness.connect("key", "key").ok);
  auto refused = harness.exec("key", "id -u", true);
  EXPECT_EQ(refused.value["code"], 1);
  EXPECT_EQ(refused.value["stderr"],
            "sudo: a password is required\n\nThis action needs sudo. Set the sudo password in the server "
            "settings.");
}

TEST(SshSudo, NopasswdRuleLeavesTheCommandAnEmptyInput) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  const testing::TestAccount* nopasswd = testing::nopasswd_account();
  SshHarness harness;
  ASSERT_TRUE(harness.connect_with_password(*server, *nopasswd).ok);
  // sudo asks for nothing here; the password written for it must not reach cat.
  auto answer = harness.exec("c", "cat; id -u", true);
  EXPECT_EQ(answer.value["stdout"], "0\n") << answer.value.dump();
}

TEST(SshSudo, OutputIsCappedAndTheTrueCodeKept) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  ASSERT_TRUE(harness.connect_with_password(*server, *account).ok);
  auto answer = harness.exec("c", "yes | head -c 104857600; exit 5");
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.value["code"], 5);
  const auto size = answer.value["stdout"].get_ref<const std::string&>().size();
  EXPECT_GT(size, 0x3FFFFFFu);
  EXPECT_LT(size, 0x3FFFFFFu + (1u << 21));
}

}  // namespace
}  // namespace tolvanrik
