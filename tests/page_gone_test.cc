// A page that goes away: its streamed commands run to their own end, their
// output read and dropped (with sudo too, and past the page's window), while
// its remote and local terminals are closed.
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures/sshd.h"
#include "fixtures/temp_dir.h"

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

TEST(PageGone, ItsStreamsRunToTheirEndAndItsTerminalsClose) {
  REQUIRE_SSHD_AND_TEST_ACCOUNT();
  testing::SshHarness harness;
  std::mutex events_mutex;
  std::vector<std::string> exits;
  harness.app().emit_event = [&](const std::string& name, const Json& payload) {
    std::lock_guard lock(events_mutex);
    if (name == "term-exit") exits.push_back(payload.get<std::string>());
  };
  ASSERT_TRUE(harness.connect_with_password(*server, *account).ok);

  // Each stream waits for the page to go, then writes more than the page's
  // window and leaves a mark once it is through.
  testing::TempDir marks;
  std::filesystem::permissions(marks.path(), std::filesystem::perms::all);
  const std::string started = (marks.path() / "go").string();
  const auto stream = [&](const std::string& name) {
    return "while [ ! -e " + started + " ]; do sleep 0.05; done; head -c 3000000 /dev/zero; : > " +
           (marks.path() / name).string();
  };
  // The page's bridge acknowledges nothing consumed as it makes a channel:
  // from then on the channel holds the stream to the page's window.
  harness.acknowledge(1, 0);
  harness.acknowledge(2, 0);
  auto plain = harness.start(
      "ssh_exec_stream",
      {{"connId", "c"}, {"jobId", "plain"}, {"cmd", stream("plain")}, {"onData", "__CHANNEL__:1"}});
  auto sudo = harness.start("ssh_exec_stream", {{"connId", "c"},
                                                {"jobId", "sudo"},
                                                {"cmd", stream("sudo")},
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

  harness.reload_page();
  run_shell(": > " + started);
  ASSERT_EQ(plain.wait_for(30s), std::future_status::ready) << "the stream stopped with its page";
  EXPECT_EQ(plain.get().value, 0);
  ASSERT_EQ(sudo.wait_for(30s), std::future_status::ready) << "the stream under sudo stopped with its page";
  EXPECT_EQ(sudo.get().value, 0);
  EXPECT_TRUE(std::filesystem::exists(marks.path() / "plain"));
  EXPECT_TRUE(std::filesystem::exists(marks.path() / "sudo"));
  // Nothing of it reached the page that went away.
  EXPECT_LT(harness.channels().bytes(1).size() + harness.channels().bytes(2).size(), 1u << 20);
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
