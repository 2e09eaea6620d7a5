// Connecting to a real OpenSSH server: host keys, logins, the probe, the
// registry, lost connections and the deadline.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/sshd.h"
#include "lib/managed_state.h"
#include "ssh/connection.h"

namespace tolvanrik {
namespace {

using testing::Sshd;
using testing::SshHarness;

// Error answers carry their message as a JSON string, which comes back bare so that it compares
// with plain text. Anything else is dumped as JSON: calling get on a null or an object would
// throw, while the dump still shows it in a failure message.
std::string text(const testing::Answer& answer) {
  return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

// One connection id goes through its whole life here, and the order matters: the refused attempt
// must come before trust() is called, and the calls after the disconnect need a session that did
// exist.
TEST(SshConnect, UnknownKeyThenTrustedConnectsAndRunsCommands) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  harness.password_profile("s1", *server, *account);

  // Nothing has been trusted in this harness yet, so the profile's correct password must not be
  // enough. The error carries the fingerprint and key type.
  auto first = harness.connect("c1", "s1");
  ASSERT_FALSE(first.ok);
  EXPECT_EQ(text(first), "UNKNOWN_HOST_KEY:" + server->host_fingerprint() + " (ED25519 key)");
  // A refused attempt must not leave a live connection behind under its id.
  EXPECT_EQ(harness.call("ssh_is_connected", {{"connId", "c1"}}).value, false);

  harness.trust(*server);
  auto second = harness.connect("c1", "s1");
  ASSERT_TRUE(second.ok) << text(second);
  EXPECT_EQ(second.value["isRoot"], false);
  EXPECT_EQ(second.value["home"], account->home.string());
  EXPECT_EQ(second.value["fingerprint"], server->host_fingerprint());
  EXPECT_EQ(harness.call("ssh_is_connected", {{"connId", "c1"}}).value, true);

  // Covers four things in one command: separate output streams, a non-zero status, and a byte that
  // is not UTF-8. Octal 377 is 0xFF, which can start no sequence, so stdout ends in the three
  // bytes EF BF BD of the replacement character.
  auto exec = harness.exec("c1", "echo out; echo err >&2; printf '\\377'; exit 7");
  ASSERT_TRUE(exec.ok) << text(exec);
  EXPECT_EQ(exec.value["code"], 7);
  EXPECT_EQ(exec.value["stdout"], "out\n\xEF\xBF\xBD");
  EXPECT_EQ(exec.value["stderr"], "err\n");

  // The process the server waits for dies of a signal: the login shell,
  // unless it replaced itself with ours.
  auto killed = harness.exec("c1", "p=$PPID; [ \"$(cat /proc/$p/comm)\" = sshd ] && p=$$; kill -9 $p");
  ASSERT_TRUE(killed.ok) << text(killed);
  // A process killed by a signal has no exit status to give. The call itself still succeeds, and
  // -1 stands in for the code.
  EXPECT_EQ(killed.value["code"], -1);

  // With the C++ escapes removed, the last argument is 'c'"'"'d', three quoted pieces the shell
  // joins into the one word c'd. printf repeats its format for each argument, so the bars show
  // exactly two words arriving.
  auto quotes = harness.exec("c1", "printf '%s|' \"a b\" 'c'\"'\"'d'");
  EXPECT_EQ(quotes.value["stdout"], "a b|c'd|");

  EXPECT_TRUE(harness.call("ssh_disconnect", {{"connId", "c1"}}).ok);
  EXPECT_EQ(text(harness.exec("c1", "true")), "Not connected");
  // Disconnecting an id that is already gone answers null, the same call as before with nothing
  // left to close.
  EXPECT_EQ(harness.call("ssh_disconnect", {{"connId", "c1"}}).value, nullptr);
}

TEST(SshConnect, MismatchIsReportedBeforeAnyLogin) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  // Both the password and the stored fingerprint are wrong. If a login were tried before the host
  // key was compared, the answer would be an authentication failure, so the mismatch text proves
  // the order.
  testing::TestAccount wrong = *account;
  wrong.password = "not-the-password";
  harness.password_profile("s1", *server, wrong);
  harness.trust(*server, "SHA256:somethingelse");
  auto answer = harness.connect("c1", "s1");
  EXPECT_EQ(text(answer), "HOST_KEY_MISMATCH:" + server->host_fingerprint() + " (ED25519 key)");
}

TEST(SshConnect, LoginFailuresAreWordedForTheUser) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  harness.trust(*server);
  testing::TestAccount wrong = *account, unsaved = *account;
  wrong.password = "not-the-password";
  // An empty password is the unsaved case, which has its own message and must not be reported as a
  // failed login.
  unsaved.password = "";
  harness.password_profile("wrong", *server, wrong);
  harness.password_profile("unsaved", *server, unsaved);
  // The helpers store the profile and also return it. The changed copy has to be added again,
  // under the same id, before a connect can see the change.
  auto agent = harness.password_profile("agent", *server, *account);
  agent.auth_method = AuthMethod::Agent;
  harness.add(agent);
  auto keyless = harness.key_profile("keyless", *server, account->user, "");
  // This removes the path altogether, which differs from a path that names no existing file, as in
  // the missing-key profile below.
  keyless.key_path.reset();
  harness.add(keyless);
  harness.key_profile("missing-key", *server, account->user, "/nonexistent/key");

  struct Case {
    const char* server_id;
    std::string error;
  } cases[] = {
      {"wrong", "Authentication failed"},
      {"unsaved", "No password saved for this server"},
      {"agent", "SSH agent authentication is not supported on this platform yet"},
      {"keyless", "No private key file configured"},
      {"missing-key",
       "Could not load private key (I/O error: No such file or directory (os error 2)). If the key is "
       "encrypted, "
       "set its passphrase."},
      {"nobody", "Server not found"},
  };
  // All cases can share the connection id "c" because none of them is meant to connect. The last
  // server id was never added to the harness.
  for (const auto& c : cases) EXPECT_EQ(text(harness.connect("c", c.server_id)), c.error) << c.server_id;
  EXPECT_TRUE(harness.app().ssh.connections.empty());
}

TEST(SshConnect, KeyboardInteractiveOnlyServerTakesTheSavedPassword) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  // With password and public-key logins both switched off, PAM's keyboard-interactive prompt is
  // the way left to use the saved password. This needs a server of its own, since the shared one
  // must keep its settings.
  Sshd kbd({.extra_config = "PasswordAuthentication no\nPubkeyAuthentication no", .use_pam = true});
  ASSERT_TRUE(kbd.running()) << kbd.failure();
  SshHarness harness;
  harness.trust(kbd);
  harness.password_profile("s1", kbd, *account);
  auto answer = harness.connect("c1", "s1");
  ASSERT_TRUE(answer.ok) << text(answer) << kbd.log();
  EXPECT_EQ(harness.exec("c1", "whoami").value["stdout"], account->user + "\n");
}

// The host-key question names the key's type beside its fingerprint.
TEST(SshConnect, OtherKeyExchangeAndHostKeyConfigurations) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  struct Case {
    const char* name;
    testing::SshdOptions options;
    const char* key_type;
  } cases[] = {
      {"group exchange only",
       {.extra_config = "KexAlgorithms diffie-hellman-group-exchange-sha256"},
       "ED25519"},
      {"RSA host key only", {.host_key_type = "rsa"}, "RSA"},
      {"ECDSA host key only", {.host_key_type = "ecdsa"}, "ECDSA"},
  };
  // Each server gets a fresh harness and is tried three times: with no stored key, with a wrong
  // one, then with the right one. The order matters, as each trust() call takes the place of what
  // was stored before.
  for (auto& c : cases) {
    Sshd other(c.options);
    ASSERT_TRUE(other.running()) << other.failure();
    SshHarness harness;
    harness.password_profile("s1", other, *account);
    const std::string key = other.host_fingerprint() + " (" + c.key_type + " key)";
    EXPECT_EQ(text(harness.connect("c1", "s1")), "UNKNOWN_HOST_KEY:" + key) << c.name;
    harness.trust(other, "SHA256:somethingelse");
    EXPECT_EQ(text(harness.connect("c1", "s1")), "HOST_KEY_MISMATCH:" + key) << c.name;
    harness.trust(other);
    auto answer = harness.connect("c1", "s1");
    ASSERT_TRUE(answer.ok) << c.name << ": " << text(answer);
    EXPECT_EQ(answer.value["fingerprint"], other.host_fingerprint()) << c.name;
    EXPECT_EQ(harness.exec("c1", "echo ok").value["stdout"], "ok\n") << c.name;
  }
}

TEST(SshConnect, ReplacementUnderTheSameIdDisconnectsTheOldSession) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  ASSERT_TRUE(harness.connect_with_password(*server, *account, "c1").ok);
  // Holding our own reference keeps the old connection object alive after the registry has let go
  // of it, so its handle can still be watched below.
  std::shared_ptr<Connection> first = get_connection(harness.app().ssh, "c1").value();
  ASSERT_TRUE(harness.connect("c1", "c1").ok);
  EXPECT_EQ(harness.app().ssh.connections.size(), 1u);
  EXPECT_NE(get_connection(harness.app().ssh, "c1").value(), first);
  // The old session closes in the background, so the test looks every 20 ms, for about 2 seconds
  // at most.
  for (int i = 0; i < 100 && first->handle->alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(first->handle->alive());
  // The server's child writes its log line a moment after our side has closed.
  for (int i = 0; i < 100 && server->log().find("Received disconnect from 127.0.0.1") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(server->log().find("Received disconnect from 127.0.0.1"), std::string::npos);
  // Closing the old session must not take down the new one that now has its id.
  EXPECT_EQ(harness.exec("c1", "echo still").value["stdout"], "still\n");
}

TEST(SshConnect, ConnectionCutByTheServerIsReportedAsLost) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  ASSERT_TRUE(harness.connect_with_password(*server, *account, "c1").ok);
  // Started without waiting for the answer, so that the session can be killed while the command is
  // still under way.
  auto running = harness.start("ssh_exec", {{"connId", "c1"}, {"cmd", "sleep 30"}});
  // Gives the command time to start on the server. Without the pause the kill could come before
  // there is anything to interrupt.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (pid_t pid : server->session_pids()) kill(pid, SIGKILL);

  auto cut = running.get();
  // A command under way ends like one without a status.
  EXPECT_TRUE(!cut.ok || cut.value["code"] == -1) << cut.value.dump();
  for (int i = 0; i < 100 && harness.call("ssh_is_connected", {{"connId", "c1"}}).value == true; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(harness.call("ssh_is_connected", {{"connId", "c1"}}).value, false);
  // A lost connection stays in the registry although it no longer counts as connected. That is why
  // the next command fails with "Disconnected" and not with the "Not connected" of an unknown id.
  EXPECT_TRUE(get_connection(harness.app().ssh, "c1").ok());
  auto after = harness.exec("c1", "true");
  ASSERT_FALSE(after.ok);
  EXPECT_NE(text(after).find("Disconnected"), std::string::npos) << text(after);
}

TEST(SshConnect, KeepaliveEndsASessionWhoseServerFellSilent) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  SshHarness harness;
  ASSERT_TRUE(harness.connect_with_password(*server, *account, "c1").ok);
  auto connection = get_connection(harness.app().ssh, "c1").value();
  // The short interval lets the loss show within the 2 seconds that the loop below waits.
  connection->handle->set_keepalive(std::chrono::milliseconds(200), 2);
  const auto sessions = server->session_pids();
  // A stopped process keeps its socket open, so no close or reset reaches us. Only the unanswered
  // keepalives can end this session, unlike the SIGKILL case above.
  for (pid_t pid : sessions) kill(pid, SIGSTOP);
  for (int i = 0; i < 100 && connection->handle->alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(connection->handle->alive());
  // Wakes the same processes that were stopped, from the saved list, so that none stays frozen
  // after the test.
  for (pid_t pid : sessions) kill(pid, SIGCONT);
  auto after = harness.exec("c1", "true");
  EXPECT_NE(text(after).find("Disconnected"), std::string::npos) << text(after);
}

TEST(SshConnect, SilentPeerTimesOutAfterTwentySeconds) {
  testing::SilentListener silent;
  SshHarness harness;
  ServerProfile profile;
  profile.id = "s1";
  profile.host = "127.0.0.1";
  profile.port = silent.port();
  profile.username = "nobody";
  harness.add(profile);
  // The steady clock is used because a change of the system time must not disturb the measurement.
  const auto start = std::chrono::steady_clock::now();
  auto answer = harness.connect("c1", "s1");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text(answer), "Connection timed out");
  // The lower bound shows that the connect really waited for its deadline instead of failing
  // early. The upper one leaves a few seconds for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(19));
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST(SshConnect, RefusedPortIsAnSshError) {
  SshHarness harness;
  ServerProfile profile;
  profile.id = "s1";
  profile.host = "127.0.0.1";
  // The listener is destroyed when the lambda returns, after its port was read. That yields a port
  // number which was free a moment ago and on which nobody listens now, so the connect is refused
  // at once.
  profile.port = [] {
    testing::SilentListener closed;
    return closed.port();
  }();
  profile.username = "nobody";
  harness.add(profile);
  EXPECT_EQ(text(harness.connect("c1", "s1")), "SSH error: Connection refused");
}

}  // namespace
}  // namespace tolvanrik
