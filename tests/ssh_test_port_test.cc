// The SSH-port test against a real OpenSSH server that listens on two ports:
// the host key carried over from the profile's port, unknown keys, and the
// throw-away connection removed every time.

#include <gtest/gtest.h>

#include <regex>

#include "fixtures/loopback_server.h"
#include "fixtures/sshd.h"
#include "lib/managed_state.h"
#include "ssh/port_test.h"
#include "store/known_hosts.h"

namespace tolvanrik {
namespace {

using testing::Sshd;
using testing::SshHarness;

// One server for the file: the profile's port, and a second one.
struct TwoPorts {
  // Must stay declared before `server`: members are built in declaration order, and the options
  // for `server` read this port number.
  std::uint16_t second = testing::free_port();
  // The extra `Port` line makes the one sshd listen on both ports with the same host key, which is
  // why a key known for the first port can vouch for the second.
  Sshd server{testing::SshdOptions{.extra_config = "Port " + std::to_string(second)}};
};

// Started on first use, stopped at exit.
TwoPorts& two_ports() {
  // Built at the first call, so a test that skips before calling this starts no second server.
  static TwoPorts shared;
  return shared;
}

// A string answer comes back bare, so it can be compared with the plain message; anything else is
// dumped as JSON, with null giving "null".
std::string text(const testing::Answer& answer) {
  return answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
}

class SshTestPort : public ::testing::Test {
 protected:
  // A fresh data directory per test keeps trust written by one test out of the next, although the
  // tests share one server and its ports.
  void SetUp() override { harness_.app().store.data_dir = temp_.path(); }

  testing::Answer test_port(const std::string& server_id, int port) {
    return harness_.call("ssh_test_port", {{"serverId", server_id}, {"port", port}});
  }
  std::optional<std::string> trusted(std::uint16_t port) {
    return known_host_fingerprint(harness_.app().store, "127.0.0.1", port);
  }
  // True while a connection whose id starts with the prefix of `port_test_conn_id()` is still in
  // the map; connections under other ids do not count.
  bool test_connections_left() {
    auto& ssh = harness_.app().ssh;
    std::lock_guard lock(ssh.connections_mutex);
    for (const auto& [id, connection] : ssh.connections) {
      if (id.starts_with("porttest-")) return true;
    }
    return false;
  }

  // Declared before `harness_`, so the directory is still there while the harness is torn down.
  testing::TempDir temp_;
  SshHarness harness_;
};

TEST_F(SshTestPort, CarriesTheKnownKeyOverToTheNewPortAndLogsIn) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  (void)server;
  // The account requirement also yields a shared server, unused here since that one has no known
  // second port.
  auto& two = two_ports();
  ASSERT_TRUE(two.server.running()) << two.server.failure();
  harness_.password_profile("s1", two.server, *account);
  harness_.trust(two.server);
  // A precondition: if the second port were trusted already, the check after the call would prove
  // nothing about the carry-over.
  ASSERT_FALSE(trusted(two.second));

  auto answer = test_port("s1", two.second);
  ASSERT_TRUE(answer.ok) << text(answer);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(trusted(two.second), two.server.host_fingerprint());
  EXPECT_NE(temp_.read("known_hosts.json").find("127.0.0.1:" + std::to_string(two.second)),
            std::string::npos);
  EXPECT_FALSE(test_connections_left());

  // The profile's own port: nothing new to trust.
  ASSERT_TRUE(test_port("s1", two.server.port()).ok);
  EXPECT_FALSE(test_connections_left());
}

TEST_F(SshTestPort, NeitherPortKnownFailsWithTheFingerprint) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  (void)server;
  auto& two = two_ports();
  ASSERT_TRUE(two.server.running()) << two.server.failure();
  harness_.password_profile("s1", two.server, *account);

  auto answer = test_port("s1", two.second);
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(text(answer), "UNKNOWN_HOST_KEY:" + two.server.host_fingerprint() + " (ED25519 key)");
  EXPECT_FALSE(trusted(two.second));
  EXPECT_FALSE(test_connections_left());
}

TEST_F(SshTestPort, AnotherKeyAlreadyTrustedForTheNewPortStays) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  (void)server;
  auto& two = two_ports();
  ASSERT_TRUE(two.server.running()) << two.server.failure();
  harness_.password_profile("s1", two.server, *account);
  harness_.trust(two.server);
  // A fingerprint no real key can have, so the server's key is sure to differ from the trusted
  // one.
  ASSERT_TRUE(trust_host(harness_.app().store, "127.0.0.1", two.second, "SHA256:other").ok());

  auto answer = test_port("s1", two.second);
  EXPECT_EQ(text(answer), "HOST_KEY_MISMATCH:" + two.server.host_fingerprint() + " (ED25519 key)");
  EXPECT_EQ(trusted(two.second), "SHA256:other");
  EXPECT_FALSE(test_connections_left());
}

TEST_F(SshTestPort, RefusesBadInputAndUnknownServers) {
  SshHarness& harness = harness_;
  // With a valid port the lookup is what fails. The next call names the same missing server with
  // 70000, above the 16-bit limit of 65535, and must fail with another message: the port is
  // refused before the lookup.
  EXPECT_EQ(text(test_port("nobody", 22)), "Server not found");
  auto too_big = test_port("nobody", 70000);
  EXPECT_FALSE(too_big.ok);
  EXPECT_NE(text(too_big), "Server not found");
  EXPECT_FALSE(harness.call("ssh_test_port", {{"serverId", "nobody"}, {"port", "22"}}).ok);
}

TEST(PortTestConnId, IsAVersionFourUuid) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, the variant
  // bits of a random UUID.
  const std::regex shape("^porttest-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const auto first = port_test_conn_id();
  EXPECT_TRUE(std::regex_match(first, shape)) << first;
  EXPECT_NE(first, port_test_conn_id());
}

}  // namespace
}  // namespace tolvanrik
