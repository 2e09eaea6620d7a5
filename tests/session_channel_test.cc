// Channel requests against a real server: what a refusal answers, and how
// much a channel lets the server send ahead of its reader.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/sshd.h"
#include "ssh/connection.h"
#include "ssh/session_executor.h"

namespace tolvanrik {
namespace {

TEST(SessionChannel, ServerWithoutSftpIsReportedAtOnce) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  testing::Sshd plain({.sftp_subsystem = false});
  ASSERT_TRUE(plain.running()) << plain.failure();
  testing::SshHarness harness;
  harness.trust(plain);
  harness.password_profile("s", plain, *account);
  ASSERT_TRUE(harness.connect("c", "s").ok);

  const auto started = std::chrono::steady_clock::now();
  auto answer = harness.call("sftp_read", {{"connId", "c"}, {"path", "/etc/hostname"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "SSH error: the server offers no SFTP (it refused the \"sftp\" subsystem)");
  // Commands still run on the same connection.
  EXPECT_EQ(harness.exec("c", "echo fine").value["stdout"], "fine\n");
}

// A command whose output nobody reads gets only as far as the window and the
// inbox let it: a channel with a large receive window lets all of it go out,
// one with libssh's own (about 1.28 MB) holds the server back.
TEST(SessionChannel, ReceiveWindowDecidesHowFarTheServerRunsAhead) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  testing::SshHarness harness;
  harness.trust(*server);
  harness.password_profile("s", *server, *account);
  ASSERT_TRUE(harness.connect("c", "s").ok);
  auto connection = get_connection(harness.app().ssh, "c");
  ASSERT_TRUE(connection);

  struct Case {
    std::uint32_t window;
    bool all_sent;
    std::chrono::milliseconds wait;
  };
  const Case cases[] = {{4 << 20, true, std::chrono::seconds(10)}, {0, false, std::chrono::seconds(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const std::filesystem::path marker =
        account->home / ("window-" + std::to_string(getpid()) + "-" + std::to_string(c.window));
    auto open = [&]() -> asio::awaitable<std::shared_ptr<SessionChannel>> {
      auto channel = co_await (*connection)->handle->open_channel(c.window);
      if (!channel) co_return nullptr;
      auto line = "head -c 3500000 /dev/zero; touch '" + marker.native() + "'";
      if (!co_await (*channel)->request_exec(line)) co_return nullptr;
      co_return *channel;
    };
    auto channel = asio::co_spawn(harness.runtime().executor(), open(), asio::use_future).get();
    ASSERT_TRUE(channel);
    const auto until = std::chrono::steady_clock::now() + c.wait;
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(std::filesystem::exists(marker), c.all_sent);
    channel.reset();
    std::filesystem::remove(marker);
  }
}

}  // namespace
}  // namespace tolvanrik
