// Remote terminals on the test OpenSSH server, driven through the dispatcher.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/sshd.h"
#include "lib/channel_flow.h"
#include "lib/managed_state.h"
#include "ssh/remote_terminal.h"

namespace tolvanrik {
namespace {

using testing::Answer;
using testing::Sshd;
using testing::SshHarness;

// Upper limit for a single wait, not for a whole test; a wait returns as soon as its condition
// holds.
constexpr auto kDeadline = std::chrono::seconds(20);

// The page's end of one terminal: what arrived, whether the sender is held
// back, and whether the pump has let go of it (the last thing it does
// before it reports the end).
class PageEnd {
 public:
  explicit PageEnd(bool held) : held_(held) {}

  // Runs on the sender's thread and blocks it while the page is held. Waiting gives up the mutex,
  // so `let_through` and the readers can still get in.
  bool deliver(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    // Set before the wait, and also when the page is not held. It is never cleared, so it means
    // that a delivery has been attempted at some time.
    sender_waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    received_.append(bytes);
    changed_.notify_all();
    return true;
  }
  // Called from the destructor of `PageChannel`, so it marks the moment when the last owner of the
  // channel drops it.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void let_through() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  template <typename Condition>
  bool wait(Condition condition) {
    // The condition runs with `mutex_` held and must read the members directly; calling `output()`
    // in it would lock the same mutex twice. The result is false if the deadline passes first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return condition(); });
  }
  bool wait_sender_held() {
    return wait([&] { return sender_waiting_; });
  }
  bool wait_released() {
    return wait([&] { return released_; });
  }
  // Waits until the output from `from` on holds `text`; the position after it.
  std::size_t wait_for(const std::string& text, std::size_t from = 0) {
    std::size_t found = std::string::npos;
    // The predicate stores the position as it searches, so `found` is valid once `seen` is true.
    bool seen = wait([&] { return (found = received_.find(text, from)) != std::string::npos; });
    // `output()` may lock again because the wait is over. The `min` keeps `substr` from throwing
    // if `from` lies past the end.
    EXPECT_TRUE(seen) << "no \"" << text << "\" in: " << output().substr(std::min(from, output().size()));
    // A 21-character text found at 40 gives 61, the start for the next search. After a timeout
    // `from` comes back unchanged, so the test goes on with its remaining checks.
    return seen ? found + text.size() : from;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  bool sender_waiting_ = false;
  bool released_ = false;
  std::string received_;
};

class PageChannel final : public Channel {
 public:
  explicit PageChannel(std::shared_ptr<PageEnd> end) : end_(std::move(end)) {}
  // The destructor is the signal the tests wait for: a terminal's pump holds the channel, and its
  // letting go shows here.
  ~PageChannel() override { end_->release(); }
  bool send_bytes(std::string_view bytes) override { return end_->deliver(bytes); }
  // Terminal output travels as bytes; a JSON message is refused.
  bool send_json(const Json&) override { return false; }

 private:
  std::shared_ptr<PageEnd> end_;
};

// Declares `server` and `account` in the calling test. `GTEST_SKIP` returns from the enclosing
// function, so this belongs directly in a test body; in a helper it would leave the helper alone.
#define REQUIRE_SERVER_AND_ACCOUNT()                                           \
  Sshd* server = Sshd::shared();                                               \
  if (!server) GTEST_SKIP() << "no test sshd: " << Sshd::unavailable_reason(); \
  const testing::TestAccount* account = testing::test_account();               \
  if (!account) GTEST_SKIP() << "password logins need root to create a test account"

class RemoteTermTest : public ::testing::Test {
 protected:
  RemoteTermTest() {
    // Events can come from other threads while the test reads the list, hence the lock. The
    // payload must be a JSON string, the termId; the entry becomes, for example,
    // "term-exit:shell".
    harness_.app().emit_event = [this](const std::string& name, const Json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(name + ":" + payload.get<std::string>());
    };
  }

  // No pump may outlive the application state it reports to.
  ~RemoteTermTest() override {
    // Runs in the destructor body, while the harness, the event list and its mutex still exist.
    // Connections that a test has already closed are disconnected again and the answer is ignored.
    for (const auto& conn_id : connected_) harness_.call("ssh_disconnect", {{"connId", conn_id}});
    for (const auto& end : ends_) EXPECT_TRUE(end->wait_released()) << "a pump did not end";
  }

  void connect(const Sshd& server, const testing::TestAccount& account, const std::string& conn_id) {
    // The profile and the trusted key are set up once; further connections of the same test log in
    // through the same "s1".
    if (connected_.empty()) {
      harness_.password_profile("s1", server, account);
      harness_.trust(server);
    }
    Answer answer = harness_.connect(conn_id, "s1");
    ASSERT_TRUE(answer.ok) << answer.value;
    // Reached only after a successful login, since the assertion above returns from the helper.
    connected_.push_back(conn_id);
  }

  // term_open on a page channel of the test's own.
  Answer open_call(nlohmann::json args, std::shared_ptr<PageEnd>& end, bool held = false) {
    // Set before the call, so the caller has a page end to look at even when the open is refused.
    end = std::make_shared<PageEnd>(held);
    // Channel number 1 is also the number under which the flow test acknowledges output.
    args["onData"] = "__CHANNEL__:1";
    // Shared because a promise cannot be copied, and because the responder may still hold it after
    // this function has given up waiting.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    Invocation invocation{
        "term_open", std::move(args), Responder([promise](bool ok, nlohmann::json value) {
          promise->set_value({true, ok, std::move(value)});
        }),
        [end](std::uint64_t) -> std::shared_ptr<Channel> { return std::make_shared<PageChannel>(end); }};
    // Takes effect for terminals opened after `flows_` is set; the wrapper goes around the test's
    // own channel factory.
    if (flows_)
      invocation.make_channel = flow_controlled_channels(std::move(invocation.make_channel), flows_);
    EXPECT_TRUE(dispatch_command(harness_.app(), invocation));
    EXPECT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    Answer result = answer.get();
    // A refused open has no pump to wait for, so its page end is not kept for the destructor's
    // check.
    if (result.ok) ends_.push_back(end);
    return result;
  }

  std::shared_ptr<PageEnd> open(const std::string& conn_id, const std::string& term_id,
                                nlohmann::json extra = {}, bool held = false) {
    nlohmann::json args = {{"connId", conn_id}, {"termId", term_id}, {"cols", 80}, {"rows", 24}};
    // Adds to the default arguments or overrides them. The default `extra` is null, which has no
    // items, so nothing changes.
    for (auto& [key, value] : extra.items()) args[key] = value;
    std::shared_ptr<PageEnd> end;
    Answer answer = open_call(args, end, held);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    return end;
  }

  // Sends the text as it is; the carriage return that stands for Enter must be part of it.
  void type(const std::string& term_id, const std::string& text) {
    Answer answer = harness_.call("term_write", {{"termId", term_id}, {"data", text}});
    EXPECT_TRUE(answer.ok) << answer.value;
  }

  void resize(const std::string& term_id, std::uint32_t cols, std::uint32_t rows) {
    Answer answer = harness_.call("term_resize", {{"termId", term_id}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(answer.ok) << answer.value;
  }

  bool registered(const std::string& term_id) {
    // The map also changes on other threads when terminals end, so even this lookup takes the
    // lock.
    std::lock_guard lock(harness_.app().ssh.terminals_mutex);
    return harness_.app().ssh.terminals.count(term_id) == 1;
  }

  std::vector<std::string> events() {
    // Returns a copy, so the caller can sort and compare it while further events arrive.
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  // Exactly the exits of `term_ids`, in any order.
  void expect_exits(std::vector<std::string> term_ids) {
    std::vector<std::string> expected;
    for (const auto& id : term_ids) expected.push_back("term-exit:" + id);
    auto seen = events();
    std::sort(expected.begin(), expected.end());
    std::sort(seen.begin(), seen.end());
    // Compares the whole lists, so a missing exit, a second report for one terminal and an event
    // of another kind all fail.
    EXPECT_EQ(seen, expected);
  }

  SshHarness harness_;
  // Guards `events_`, which the emitter fills and the tests read.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> connected_;
  // Page ends of all opened terminals, including replaced ones; the destructor waits for each to
  // be released.
  std::vector<std::shared_ptr<PageEnd>> ends_;
  std::shared_ptr<ChannelFlows> flows_;  // set: the page's channels take acknowledgements
};

TEST_F(RemoteTermTest, ShellOutputResizeAndExit) {
  REQUIRE_SERVER_AND_ACCOUNT();
  connect(*server, *account, "c1");
  auto page = open("c1", "shell");

  // The arithmetic keeps the expected text out of the terminal's echo of the input.
  type("shell", "echo \"out$((1)) [$TERM]\"; echo \"err$((2))\" >&2\r");
  std::size_t from = page->wait_for("out1 [xterm-256color]");
  // Starts where the last match ended, so older output cannot satisfy a later step.
  from = page->wait_for("err2", from);

  type("shell", "echo \"[$(stty size)]\"\r");
  // `stty size` prints rows before columns: the terminal was opened with 80 columns and 24 rows,
  // which reads "24 80". The resize to 132 by 43 below must likewise show as "43 132".
  from = page->wait_for("[24 80]", from);
  resize("shell", 132, 43);
  type("shell", "echo \"[$(stty size)]\"\r");
  from = page->wait_for("[43 132]", from);

  // More than the executor queues unread arrives whole and in order.
  type("shell", "head -c 3000000 /dev/zero | tr '\\0' '#'; echo \"burst$((3))done\"\r");
  from = page->wait_for("burst3done", from);
  std::string all = page->output();
  // At least, not exactly: the echoed command line has a '#' of its own, and a prompt may add
  // more.
  EXPECT_GE(std::count(all.begin(), all.end(), '#'), 3000000);

  type("shell", "exit\r");
  ASSERT_TRUE(page->wait_released());
  EXPECT_FALSE(registered("shell"));
  expect_exits({"shell"});

  for (const char* command : {"term_write", "term_resize"}) {
    // One set of arguments serves both commands: the write needs `data`, the resize `cols` and
    // `rows`.
    Answer late = harness_.call(command, {{"termId", "shell"}, {"data", "x"}, {"cols", 1}, {"rows", 1}});
    EXPECT_FALSE(late.ok) << command;
    EXPECT_EQ(late.value, "Terminal closed") << command;
  }
}

TEST_F(RemoteTermTest, CommandOrShell) {
  REQUIRE_SERVER_AND_ACCOUNT();
  connect(*server, *account, "c1");
  struct Case {
    const char* name;
    nlohmann::json extra;
    bool shell;
  };
  // Null and a command of blanks count as no command and give a login to type into; the other rows
  // run their text directly, outer blanks included.
  const Case cases[] = {
      {"absent", nlohmann::json::object(), true},
      {"null", {{"command", nullptr}}, true},
      {"blank", {{"command", " \t "}}, true},
      {"command", {{"command", "echo \"ran$((7))\"; exit 3"}}, false},
      {"padded command", {{"command", "  echo \"padded$((8))\"  "}}, false},
  };
  std::vector<std::string> ended;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = open("c1", c.name, c.extra);
    if (c.shell) {
      // A shell stays open until told to exit, whereas the command rows end without input.
      type(c.name, "echo \"shell$((5))\"; exit\r");
      page->wait_for("shell5");
    } else {
      // Made a `std::string` so that the characters are compared and not two pointers.
      page->wait_for(c.name == std::string("command") ? "ran7" : "padded8");
    }
    // A command ends on its own: exit status and end-of-file pass, the close ends it.
    ASSERT_TRUE(page->wait_released());
    // Events pile up over the whole test, so each round expects the exits of all terminals so far.
    ended.push_back(c.name);
    expect_exits(ended);
    EXPECT_FALSE(registered(c.name));
  }
}

TEST_F(RemoteTermTest, CloseRemovesAtOnceAndReportsOnce) {
  REQUIRE_SERVER_AND_ACCOUNT();
  connect(*server, *account, "c1");
  auto page = open("c1", "closing");
  // The long sleep keeps the shell busy well past the 20-second deadline, so an end seen below
  // comes from the close and not from the shell finishing.
  type("closing", "echo \"up$((1))\"; sleep 600\r");
  page->wait_for("up1");

  Answer close = harness_.call("term_close", {{"termId", "closing"}});
  EXPECT_TRUE(close.ok);
  EXPECT_EQ(close.value, nullptr);
  // Checked before waiting for the pump: the entry must be gone when `term_close` answers, even if
  // the pump is still winding down.
  EXPECT_FALSE(registered("closing"));
  ASSERT_TRUE(page->wait_released());
  expect_exits({"closing"});
}

TEST_F(RemoteTermTest, UnknownTermIdOrConnection) {
  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
  };
  // Closing an unknown terminal succeeds, so a close that comes after the terminal has ended is
  // harmless; writing and resizing report the closed terminal.
  const Case cases[] = {
      {"term_write", {{"termId", "none"}, {"data", "ls\r"}}, false, "Terminal closed"},
      {"term_resize", {{"termId", "none"}, {"cols", 80}, {"rows", 24}}, false, "Terminal closed"},
      {"term_close", {{"termId", "none"}}, true, nullptr},
  };
  for (const Case& c : cases) {
    Answer answer = harness_.call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.value, c.value) << c.command;
  }

  std::shared_ptr<PageEnd> end;
  Answer open = open_call({{"connId", "nowhere"}, {"termId", "t"}, {"cols", 80}, {"rows", 24}}, end);
  EXPECT_FALSE(open.ok);
  EXPECT_EQ(open.value, "Not connected");
  // A refused open must leave nothing behind: no entry under the termId and, as checked next, no
  // exit event.
  EXPECT_FALSE(registered("t"));
  EXPECT_TRUE(events().empty());
}

TEST_F(RemoteTermTest, DisconnectEndsThatConnectionsTerminals) {
  REQUIRE_SERVER_AND_ACCOUNT();
  connect(*server, *account, "c1");
  connect(*server, *account, "c2");
  auto first = open("c1", "first");
  auto second = open("c1", "second");
  auto other = open("c2", "other");

  Answer disconnect = harness_.call("ssh_disconnect", {{"connId", "c1"}});
  EXPECT_TRUE(disconnect.ok);
  // Both entries must be gone as soon as the disconnect answers, before their pumps are known to
  // have ended.
  EXPECT_FALSE(registered("first"));
  EXPECT_FALSE(registered("second"));
  ASSERT_TRUE(first->wait_released());
  ASSERT_TRUE(second->wait_released());
  expect_exits({"first", "second"});

  // A round trip through the other connection shows more than its map entry would: its pump still
  // delivers.
  type("other", "echo \"alive$((9))\"\r");
  other->wait_for("alive9");
  EXPECT_TRUE(registered("other"));
}

// Once the page acknowledges, no more than a terminal's window (and the
// message that crossed it) goes unacknowledged: the
// channel is left unread and the server's writer waits until the page
// catches up, and then everything arrives.
TEST_F(RemoteTermTest, UnacknowledgedOutputHoldsTheServersWriter) {
  REQUIRE_SERVER_AND_ACCOUNT();
  connect(*server, *account, "c1");
  // Must come before `open`, which wraps the channel only if the flows are set by then.
  flows_ = std::make_shared<ChannelFlows>();
  auto page = open("c1", "flood");
  // Acknowledging nought bytes is what switches the accounting on; from here the window is counted
  // from zero.
  flows_->acknowledge(1, 0);
  constexpr std::size_t kFlood = 20'000'000;
  type("flood", "head -c 20000000 /dev/zero | tr '\\0' '#'; echo \"flood$((1))done\"\r");

  // The output comes to a stop a window past the acknowledged nought.
  std::size_t held = 0;
  // Ends after five readings in a row that equal the one before, about a second without new
  // output. Requiring `now > 0` keeps the silence before the first byte from counting: sizes 0, 0,
  // 500, 500 give 0, 0, 0, 1.
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t now = page->output().size();
    still = now == held && now > 0 ? still + 1 : 0;
    held = now;
  }
  EXPECT_GT(held, kRemoteTerminalWindow);
  // The slack of 256 KiB (262144 bytes) covers the message that crossed the window's edge.
  EXPECT_LT(held, kRemoteTerminalWindow + (256 << 10));
  // The marker is printed after the flood, so its absence shows that the output was stopped midway
  // and had not simply finished.
  EXPECT_EQ(page->output().find("flood1done"), std::string::npos);

  // Acknowledging what arrived lets the rest through.
  std::atomic<bool> done{false};
  std::thread acknowledger([&] {
    while (!done) {
      // The acknowledged figure is the running total of bytes received, not the amount since the
      // last call.
      flows_->acknowledge(1, page->output().size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  page->wait_for("flood1done");
  // Must be reached on all paths, since destroying a running `std::thread` ends the program.
  // `wait_for` reports a timeout without returning from the test, so the join still happens.
  done = true;
  acknowledger.join();
  std::string all = page->output();
  // A root prompt has a '#' of its own.
  const auto hashes = static_cast<std::size_t>(std::count(all.begin(), all.end(), '#'));
  EXPECT_GE(hashes, kFlood);
  // The upper limit catches output delivered twice; the small margin is for the '#' in the echoed
  // command and in prompts.
  EXPECT_LT(hashes, kFlood + 10);
}

// A terminal opened again under a termId whose earlier terminal is still
// ending belongs to the newer one: the earlier end neither removes it nor
// reports it as ended.
TEST_F(RemoteTermTest, EarlierTerminalEndingLeavesTheReopenedOneAlone) {
  REQUIRE_SERVER_AND_ACCOUNT();
  connect(*server, *account, "c1");
  connect(*server, *account, "c2");

  // Replaced while running: the earlier one ends with its connection.
  auto replaced = open("c2", "again");
  // The same termId on another connection: the newer terminal takes over the entry while the older
  // one keeps running on "c2".
  auto later = open("c1", "again");
  EXPECT_TRUE(harness_.call("ssh_disconnect", {{"connId", "c2"}}).ok);
  ASSERT_TRUE(replaced->wait_released());
  // The replaced terminal has ended, but an exit under this id would tell the page that the newer
  // one was gone.
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(registered("again"));
  type("again", "echo \"still$((1))\"\r");
  later->wait_for("still1");

  // Closed, then reopened while its pump is held up on its output.
  auto closed = open("c1", "held", {}, /*held=*/true);
  // A bare Enter makes the shell print something, so the pump is sure to run into the held page.
  type("held", "\r");
  ASSERT_TRUE(closed->wait_sender_held());
  EXPECT_TRUE(harness_.call("term_close", {{"termId", "held"}}).ok);
  auto reopened = open("c1", "held");
  // Let go only after the reopening, which fixes the order: the old pump finishes when the id
  // already belongs to the new terminal.
  closed->let_through();
  ASSERT_TRUE(closed->wait_released());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(registered("held"));
  type("held", "echo \"second$((2))\"\r");
  reopened->wait_for("second2");

  EXPECT_TRUE(harness_.call("term_close", {{"termId", "held"}}).ok);
  ASSERT_TRUE(reopened->wait_released());
  // Just one exit for "held", though two terminals had that id. "again" is still open here and
  // ends in the destructor.
  expect_exits({"held"});
}

}  // namespace
}  // namespace tolvanrik
