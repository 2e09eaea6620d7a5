// Channel requests against a real server: what a refusal answers, how much
// a channel lets the server send ahead of its reader, and what the channel
// opened ahead of need does on a server with few session slots.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/sshd.h"
#include "lib/shell_quote.h"
#include "ssh/connection.h"
#include "ssh/session_executor.h"

namespace tolvanrik {
namespace {

// `harness` connected as "c" to `to` with the test account's password, and
// that connection (an error when it did not connect).
Result<std::shared_ptr<Connection>> connected(testing::SshHarness& harness, const testing::Sshd& to,
                                              const testing::TestAccount& account) {
  EXPECT_TRUE(harness.connect_with_password(to, account).ok);
  return get_connection(harness.app().ssh, "c");
}

// A channel opened on `connection`, or empty with the refusal's text in
// `refused`.
std::shared_ptr<SessionChannel> open_on(testing::SshHarness& harness, Connection& connection,
                                        std::string& refused) {
  auto opening = [&]() -> asio::awaitable<std::shared_ptr<SessionChannel>> {
    auto channel = co_await connection.handle->open_channel();
    if (!channel) {
      refused = channel.error().inner();
      co_return nullptr;
    }
    co_return *channel;
  };
  return asio::co_spawn(harness.runtime().executor(), opening(), asio::use_future).get();
}

TEST(SessionChannel, ServerWithoutSftpIsReportedAtOnce) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  testing::Sshd plain({.sftp_subsystem = false});
  ASSERT_TRUE(plain.running()) << plain.failure();
  testing::SshHarness harness;
  ASSERT_TRUE(harness.connect_with_password(plain, *account).ok);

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
  auto connection = connected(harness, *server, *account);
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
      auto line = "head -c 3500000 /dev/zero; touch " + shell_quote(marker.native());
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

// A reader that keeps falling behind a flood pauses and resumes the channel
// many times; what piles up between the server and the reader must stay
// within the inbox and one window, however long the flood lasts. Measured as
// what still arrives once the producer is killed, as after Ctrl+C.
TEST(SessionChannel, SlowReaderKeepsTheBacklogWithinAWindow) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  testing::SshHarness harness;
  auto connection = connected(harness, *server, *account);
  ASSERT_TRUE(connection);
  const std::string word = "tolvanrik-flood-" + std::to_string(getpid());

  auto open = [&]() -> asio::awaitable<std::shared_ptr<SessionChannel>> {
    auto channel = co_await (*connection)->handle->open_channel();
    if (!channel || !co_await (*channel)->request_exec("exec yes " + word)) co_return nullptr;
    co_return *channel;
  };
  auto channel = asio::co_spawn(harness.runtime().executor(), open(), asio::use_future).get();
  ASSERT_TRUE(channel);

  // Reads at least `count` bytes (all there is with SIZE_MAX), or until the channel closes.
  auto read = [&](std::size_t count) {
    auto run = [&]() -> asio::awaitable<std::size_t> {
      std::size_t got = 0;
      while (got < count) {
        ChannelEvent event = co_await channel->next();
        if (event.kind == ChannelEvent::Kind::Closed) break;
        if (event.kind == ChannelEvent::Kind::Data) got += event.bytes.size();
      }
      co_return got;
    };
    return asio::co_spawn(harness.runtime().executor(), run(), asio::use_future).get();
  };
  // Well behind the server each time: the inbox fills, the channel pauses,
  // and each read resumes it.
  for (int round = 0; round < 30; ++round) {
    ASSERT_GE(read(768 << 10), std::size_t{768 << 10});
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  ASSERT_TRUE(harness.exec("c", "pkill -f '^yes " + word + "$'").ok);
  const std::size_t backlog = read(SIZE_MAX);
  // The inbox, a window in libssh and what the server itself holds back.
  EXPECT_LT(backlog, std::size_t{6} << 20);
  EXPECT_GT(backlog, std::size_t{0});
}

// A server of two session slots, connected as "c", with both slots taken by
// channels opened here (`first`, `second`). `open()` answers a channel, or
// empty with the refusal's text in `refused`.
class TwoSessionSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SSHD_AND_TEST_ACCOUNT();
    (void)server;
    two.emplace(testing::SshdOptions{.extra_config = "MaxSessions 2\n"});
    ASSERT_TRUE(two->running()) << two->failure();
    auto connected_to = connected(harness, *two, *account);
    ASSERT_TRUE(connected_to);
    connection = *connected_to;
    first = open();
    ASSERT_TRUE(first) << refused;
    second = open();
    ASSERT_TRUE(second) << refused;
  }

  std::shared_ptr<SessionChannel> open() { return open_on(harness, *connection, refused); }

  // Runs `command` on `channel` and answers its output once the channel closes.
  std::string output_of(const std::shared_ptr<SessionChannel>& channel, const std::string& command) {
    auto run = [&]() -> asio::awaitable<std::string> {
      if (!co_await channel->request_exec(command)) co_return "no exec";
      std::string out;
      while (true) {
        ChannelEvent event = co_await channel->next();
        if (event.kind == ChannelEvent::Kind::Data) out += event.bytes;
        if (event.kind == ChannelEvent::Kind::Closed) co_return out;
      }
    };
    return asio::co_spawn(harness.runtime().executor(), run(), asio::use_future).get();
  }

  std::optional<testing::Sshd> two;
  testing::SshHarness harness;
  std::shared_ptr<Connection> connection;
  std::string refused;
  std::shared_ptr<SessionChannel> first;
  std::shared_ptr<SessionChannel> second;
};

// The channel kept open for the next command holds one of the server's
// session slots: an open the server then refuses gets that slot instead, and
// a server that is really full still says so.
TEST_F(TwoSessionSlots, FewSessionSlotsGoToRealChannelsBeforeTheSpare) {
  EXPECT_FALSE(open());
  EXPECT_TRUE(refused.starts_with("could not open a channel: ")) << refused;
  // Both channels work, and a slot given back can be used again.
  EXPECT_EQ(output_of(second, "echo here"), "here\n");
  second.reset();
  // The server frees the slot once both closes have crossed.
  auto again = harness.exec("c", "echo again");
  for (int i = 0; i < 50 && !again.ok; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    again = harness.exec("c", "echo again");
  }
  ASSERT_TRUE(again.ok) << again.value.dump();
  EXPECT_EQ(again.value["stdout"], "again\n");
  EXPECT_EQ(output_of(first, "echo here"), "here\n");
}

// A command's session stays on the server after its channel is closed here,
// until the command ends: an open the server refuses meanwhile is tried
// again, and gets the slot once it is free.
TEST_F(TwoSessionSlots, AnOpenWaitsForASessionTheServerStillWindsDown) {
  auto exec = [&]() -> asio::awaitable<bool> { co_return (co_await second->request_exec("sleep 0.5")).ok(); };
  ASSERT_TRUE(asio::co_spawn(harness.runtime().executor(), exec(), asio::use_future).get());
  second.reset();
  const auto asked = std::chrono::steady_clock::now();
  auto third = open();
  EXPECT_TRUE(third) << refused;
  // It did wait for the command (the slot was not free at once).
  EXPECT_GT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace tolvanrik
