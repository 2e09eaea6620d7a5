// A session without a Secret Service: logins that need no secret still work,
// a password login says why it has none, and a save that needs the keyring
// fails before anything changes.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fixtures/secret_service.h"
#include "fixtures/sshd.h"
#include "platform/secret_service_store.h"

namespace tolvanrik {
namespace {

using testing::run_shell;
using testing::SshHarness;

constexpr const char* kUnreachable = "Keychain error: Couldn't access platform secure storage: ";

// The system store on a session bus where nothing answers. libsecret keeps
// the first bus it reached for the whole process, so this needs a process
// that has not used the private Secret Service (ctest runs each test alone).
bool point_at_missing_session_bus(std::string& why_not) {
  if (!testing::private_bus_address().empty()) {
    why_not = "this process already reached a Secret Service; run the test on its own";
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvanrik-test-bus", 1);
  return true;
}

std::string text(const testing::Answer& answer) {
  return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

TEST(NoKeyring, KeyLoginWorksAndPasswordLoginSaysWhy) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  std::string why_not;
  if (!point_at_missing_session_bus(why_not)) GTEST_SKIP() << why_not;
  SshHarness harness;
  harness.trust(*server);
  testing::TempDir dir;
  const std::string key = (dir.path() / "k").string();
  auto made = run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key + " && cat " + key + ".pub");
  server->authorize_key(account->user, made.output);
  harness.key_profile("key", *server, account->user, key);
  harness.password_profile("pw", *server, *account);
  harness.app().store.credentials = make_system_credential_store();

  auto key_login = harness.connect("k", "key");
  ASSERT_TRUE(key_login.ok) << text(key_login);
  EXPECT_EQ(harness.exec("k", "whoami").value["stdout"], account->user + "\n");
  // No sudo password could be read, so sudo is asked never to prompt.
  EXPECT_EQ(harness.exec("k", "id -u", true).value["code"], 1);

  const std::string refused = text(harness.connect("p", "pw"));
  EXPECT_TRUE(refused.starts_with("No password saved for this server (the keyring could not be read: " +
                                  std::string(kUnreachable)))
      << refused;
  EXPECT_EQ(harness.call("ssh_is_connected", {{"connId", "p"}}).value, false);
}

TEST(NoKeyring, SaveWithASecretFailsAndChangesNothing) {
  std::string why_not;
  if (!point_at_missing_session_bus(why_not)) GTEST_SKIP() << why_not;
  testing::DispatchHarness harness;
  testing::TempDir temp;
  Store& store = harness.app().store;
  store.data_dir = temp.path();
  store.credentials = make_system_credential_store();
  Json plain = {{"name", "plain"},      {"host", "10.0.0.7"},  {"port", 22},
                {"username", "deploy"}, {"authMethod", "key"}, {"keyPath", "~/.ssh/id_ed25519"}};
  // A profile without secrets needs no keyring.
  auto saved = harness.call("servers_save", {{"input", plain}});
  ASSERT_TRUE(saved.ok) << text(saved);
  const std::string before = temp.read("servers.json");

  Json with_secret = plain;
  with_secret["id"] = saved.value["id"];
  with_secret["name"] = "renamed";
  with_secret["passphrase"] = "words";
  auto failed = harness.call("servers_save", {{"input", with_secret}});
  ASSERT_FALSE(failed.ok);
  EXPECT_TRUE(text(failed).starts_with(kUnreachable)) << text(failed);
  EXPECT_EQ(temp.read("servers.json"), before);
  auto listed = harness.call("servers_list", Json::object()).value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "plain");
  EXPECT_EQ(listed[0]["hasPassphrase"], false);
}

}  // namespace
}  // namespace tolvanrik
