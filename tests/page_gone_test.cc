// A page that goes away takes what its channels fed with it: streamed
// commands are cancelled (no process left, with sudo too), remote and local
// terminals closed.
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/sshd.h"

namespace tolvanrik {
namespace {

using namespace std::chrono_literals;
using testing::run_shell;

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(PageGone, ItsStreamsAreCancelledAndItsTerminalsClosed) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  testing::SshHarness harness;
  std::mutex events_mutex;
  std::vector<std::string> exits;
  harness.app().emit_event = [&](const std::string& name, const Json& payload) {
    std::lock_guard lock(events_mutex);
    if (name == "term-exit") exits.push_back(payload.get<std::string>());
  };
  harness.trust(*server);
  harness.password_profile("s", *server, *account);
  ASSERT_TRUE(harness.connect("c", "s").ok);

  const std::string marker = std::to_string(std::random_device{}() % 100000 + 5000000);
  auto plain = harness.start(
      "ssh_exec_stream",
      {{"connId", "c"}, {"jobId", "plain"}, {"cmd", "sleep " + marker}, {"onData", "__CHANNEL__:1"}});
  auto sudo = harness.start("ssh_exec_stream", {{"connId", "c"},
                                                {"jobId", "sudo"},
                                                {"cmd", "sleep " + marker},
                                                {"sudo", true},
                                                {"onData", "__CHANNEL__:2"}});
  ASSERT_TRUE(harness
                  .call("term_open", {{"connId", "c"},
                                      {"termId", "remote"},
                                      {"cols", 80},
                                      {"rows", 24},
                                      {"onData", "__CHANNEL__:3"}})
                  .ok);
  ASSERT_TRUE(harness
                  .call("local_term_open",
                        {{"termId", "local"}, {"cols", 80}, {"rows", 24}, {"onData", "__CHANNEL__:4"}})
                  .ok);
  ASSERT_TRUE(eventually(
      [&] { return run_shell("test $(pgrep -c -f 'slee[p] " + marker + "') -ge 2").status == 0; }));

  harness.reload_page();
  ASSERT_EQ(plain.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(plain.get().value, "Cancelled");
  ASSERT_EQ(sudo.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sudo.get().value, "Cancelled");
  EXPECT_TRUE(eventually([&] { return run_shell("pgrep -f 'slee[p] " + marker + "'").status != 0; }))
      << "a command of the page that went away still runs";
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(events_mutex);
    return exits.size() == 2;
  }));
  EXPECT_EQ(harness.call("term_write", {{"termId", "remote"}, {"data", "x"}}).value, "Terminal closed");
  EXPECT_EQ(harness.call("local_term_write", {{"termId", "local"}, {"data", "x"}}).value, "Terminal closed");

  // What the new page opens is its own.
  ASSERT_TRUE(harness
                  .call("local_term_open",
                        {{"termId", "local"}, {"cols", 80}, {"rows", 24}, {"onData", "__CHANNEL__:1"}})
                  .ok);
  EXPECT_TRUE(harness.call("local_term_write", {{"termId", "local"}, {"data", "true\r"}}).ok);
  harness.call("local_term_close", {{"termId", "local"}});
  // Its reader thread reports to the harness up to the channel's end: the
  // harness must outlive it.
  EXPECT_TRUE(eventually([&] {
    for (const Json& message : harness.channels().messages())
      if (message.value("channel", 0) == 1 && message.contains("end")) return true;
    return false;
  }));
}

}  // namespace
}  // namespace tolvanrik
