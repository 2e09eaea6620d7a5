// Local terminals with real shells, driven through the dispatcher.
#include "commands/local_term_commands.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/dispatch.h"
#include "lib/channel_flow.h"
#include "local/local_terminal.h"

namespace tolvanrik {
namespace {

using testing::Answer;
using testing::DispatchHarness;

// An interactive shell reads the account's start-up files; on a loaded machine
// that alone can take many seconds.
constexpr auto kDeadline = std::chrono::seconds(60);

bool eventually(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class EventLog {
 public:
  void record(const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// What a test sees of one terminal's page channel: whether its sender is held
// back, and when the reader thread has let go of it (its last act).
class ChannelWatch {
 public:
  explicit ChannelWatch(bool held) : held_(held) {}

  void pass_when_open() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }
  bool wait_sender_blocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  void mark_released() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_released() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return released_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_;
  bool waiting_ = false;
  bool released_ = false;
};

class WatchedChannel final : public Channel {
 public:
  WatchedChannel(std::shared_ptr<Channel> inner, std::shared_ptr<ChannelWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  // The inner channel's end message goes out before the test may go on and
  // take the harness that receives it away.
  ~WatchedChannel() override {
    inner_.reset();
    watch_->mark_released();
  }

  bool send_bytes(std::string_view bytes) override {
    watch_->pass_when_open();
    return inner_->send_bytes(bytes);
  }
  bool send_json(const Json& value) override { return inner_->send_json(value); }

 private:
  std::shared_ptr<Channel> inner_;
  std::shared_ptr<ChannelWatch> watch_;
};

struct OpenedTerminal {
  std::uint64_t channel = 0;
  std::shared_ptr<ChannelWatch> watch;
};

class LocalTermTest : public ::testing::Test {
 protected:
  LocalTermTest() {
    harness_.app().emit_event = [events = events_](const std::string& name, const nlohmann::json& payload) {
      events->record(name, payload);
    };
  }

  // No reader thread may outlive the application state it reports to.
  ~LocalTermTest() override {
    std::vector<std::string> open_ids;
    {
      std::lock_guard lock(harness_.app().local.terminals_mutex);
      for (const auto& [term_id, terminal] : harness_.app().local.terminals) open_ids.push_back(term_id);
    }
    for (const auto& term_id : open_ids) harness_.call("local_term_close", {{"termId", term_id}});
    for (const auto& watch : watches_) EXPECT_TRUE(watch->wait_released()) << "a reader thread did not end";
  }

  // local_term_open on a channel the test watches.
  Answer open_call(const std::string& term_id, std::uint32_t cols, std::uint32_t rows, OpenedTerminal& opened,
                   bool held = false) {
    opened.channel = next_channel_++;
    opened.watch = std::make_shared<ChannelWatch>(held);
    auto watch = opened.watch;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    Invocation invocation{"local_term_open",
                          {{"termId", term_id},
                           {"cols", cols},
                           {"rows", rows},
                           {"onData", "__CHANNEL__:" + std::to_string(opened.channel)}},
                          Responder([promise](bool ok, nlohmann::json value) {
                            promise->set_value({true, ok, std::move(value)});
                          }),
                          [this, watch](std::uint64_t id) -> std::shared_ptr<Channel> {
                            return std::make_shared<WatchedChannel>(
                                std::make_shared<SequencedChannel>(id, harness_.channels().poster()), watch);
                          }};
    if (flows_)
      invocation.make_channel = flow_controlled_channels(std::move(invocation.make_channel), flows_);
    EXPECT_TRUE(dispatch_command(harness_.app(), invocation));
    EXPECT_EQ(answer.wait_for(kDeadline), std::future_status::ready);
    Answer result = answer.get();
    if (result.ok) watches_.push_back(opened.watch);
    return result;
  }

  OpenedTerminal open(const std::string& term_id, std::uint32_t cols = 80, std::uint32_t rows = 24,
                      bool held = false) {
    OpenedTerminal opened;
    Answer answer = open_call(term_id, cols, rows, opened, held);
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    return opened;
  }

  void type(const std::string& term_id, const std::string& text) {
    Answer answer = harness_.call("local_term_write", {{"termId", term_id}, {"data", text}});
    EXPECT_TRUE(answer.ok) << answer.value;
  }

  void resize(const std::string& term_id, std::uint32_t cols, std::uint32_t rows) {
    Answer answer = harness_.call("local_term_resize", {{"termId", term_id}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(answer.ok) << answer.value;
  }

  std::string output(const OpenedTerminal& terminal) { return harness_.channels().bytes(terminal.channel); }

  // Waits until the output from `from` on holds `text`; gives the position after it.
  std::size_t wait_for_output(const OpenedTerminal& terminal, const std::string& text, std::size_t from = 0) {
    std::size_t found = std::string::npos;
    bool seen = eventually([&] {
      found = output(terminal).find(text, from);
      return found != std::string::npos;
    });
    EXPECT_TRUE(seen) << "no \"" << text
                      << "\" in: " << output(terminal).substr(std::min(from, output(terminal).size()));
    return seen ? found + text.size() : from;
  }

  bool registered(const std::string& term_id) {
    std::lock_guard lock(harness_.app().local.terminals_mutex);
    return harness_.app().local.terminals.count(term_id) == 1;
  }

  std::vector<std::pair<std::string, nlohmann::json>> events() const { return events_->events(); }
  std::vector<std::pair<std::string, nlohmann::json>> exits_of(const std::string& term_id) const {
    return {{"term-exit", nlohmann::json(term_id)}};
  }

  DispatchHarness harness_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::vector<std::shared_ptr<ChannelWatch>> watches_;
  std::uint64_t next_channel_ = 1;
  std::shared_ptr<ChannelFlows> flows_;  // set: the page's channels take acknowledgements
};

TEST_F(LocalTermTest, EchoRoundTripInATerminalShell) {
  auto terminal = open("echo");
  // The arithmetic keeps the expected text out of the terminal's echo of the input.
  type("echo", "echo \"tolvan$((40+2))rik [$TERM/$COLORTERM]\"\r");
  std::size_t after = wait_for_output(terminal, "tolvan42rik [xterm-256color/truecolor]");

  // A burst larger than one read arrives whole, in messages of at most 256 KiB.
  type("echo", "head -c 100000 /dev/zero | tr '\\0' '#'; echo; echo burst$((1))done\r");
  wait_for_output(terminal, "burst1done", after);
  std::string all = output(terminal);
  EXPECT_GE(std::count(all.begin(), all.end(), '#'), 100000);
  for (const auto& message : harness_.channels().messages()) {
    if (message.value("channel", 0ull) != terminal.channel) continue;
    std::size_t encoded = message["bytes"].get<std::string>().size();
    EXPECT_GT(encoded, 0u);
    EXPECT_LE(encoded, ((256 << 10) + 2) / 3 * 4);
  }
}

// Once the page acknowledges, the console is not read while more than a
// window is unacknowledged, so the shell's writer waits; acknowledgements let
// the rest through, what is ready in the console gathered into messages
// larger than one read.
TEST_F(LocalTermTest, UnacknowledgedOutputHoldsTheShellsWriter) {
  flows_ = std::make_shared<ChannelFlows>();
  auto terminal = open("flood");
  flows_->acknowledge(terminal.channel, 0);
  type("flood", "head -c 5000000 /dev/zero | tr '\\0' '#'; echo \"flood$((1))done\"\r");

  // The shell may take a while to start the pipeline.
  EXPECT_TRUE(eventually([&] { return output(terminal).size() > ChannelFlow::kWindow; }));
  std::size_t held = 0;
  for (int still = 0; still < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t now = output(terminal).size();
    still = now == held && now > 0 ? still + 1 : 0;
    held = now;
  }
  EXPECT_GT(held, ChannelFlow::kWindow);
  EXPECT_LE(held, ChannelFlow::kWindow + (256 << 10));
  EXPECT_EQ(output(terminal).find("flood1done"), std::string::npos);
  const std::size_t messages_held = harness_.channels().messages().size();

  std::atomic<bool> done{false};
  std::thread acknowledger([&] {
    while (!done) {
      flows_->acknowledge(terminal.channel, output(terminal).size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  wait_for_output(terminal, "flood1done");
  done = true;
  acknowledger.join();
  std::string all = output(terminal);
  // A root prompt has a '#' of its own.
  EXPECT_GE(std::count(all.begin(), all.end(), '#'), 5000000);
  EXPECT_LT(std::count(all.begin(), all.end(), '#'), 5000010);
  // A read of the console finds 4 to 14 KiB. How much more is ready behind
  // it at any one time is the kernel's scheduling (on two busy cores the
  // first message after the hold took 8 KiB, on eight 100 KiB), so only the
  // largest message is held to more than reads alone make.
  const auto messages = harness_.channels().messages();
  ASSERT_GT(messages.size(), messages_held);
  std::size_t largest = 0;
  for (std::size_t i = messages_held; i < messages.size(); ++i) {
    if (messages[i].value("channel", 0ull) != terminal.channel) continue;
    largest = std::max(largest, messages[i]["bytes"].get<std::string>().size());
  }
  EXPECT_GT(largest, std::size_t{64 << 10} / 3 * 4);
}

TEST_F(LocalTermTest, SizeShowsInSttyWithZeroAsOne) {
  auto terminal = open("size", 0, 0);
  struct Step {
    bool resize;
    std::uint32_t cols, rows;
    const char* shown;  // rows, then columns
  };
  const Step steps[] = {
      {false, 0, 0, "[1 1]"}, {true, 120, 40, "[40 120]"}, {true, 0, 0, "[1 1]"},
      {true, 0, 7, "[7 1]"},  {true, 301, 0, "[1 301]"},
  };
  std::size_t from = 0;
  for (const Step& step : steps) {
    if (step.resize) resize("size", step.cols, step.rows);
    type("size", "echo \"[$(stty size)]\"\r");
    from = wait_for_output(terminal, step.shown, from);
  }
}

TEST_F(LocalTermTest, ExitReportsOnceAndRemovesTheEntry) {
  auto terminal = open("exit");
  type("exit", "exit\r");
  ASSERT_TRUE(terminal.watch->wait_released());
  EXPECT_FALSE(registered("exit"));
  EXPECT_EQ(events(), exits_of("exit"));

  Answer write = harness_.call("local_term_write", {{"termId", "exit"}, {"data", "x"}});
  EXPECT_FALSE(write.ok);
  EXPECT_EQ(write.value, "Terminal closed");
}

TEST_F(LocalTermTest, CloseEndsTheShellAndReportsOnce) {
  auto terminal = open("close");
  type("close", "echo \"pid:$$:\"; sleep 600\r");
  std::smatch match;
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    seen = output(terminal);
    return std::regex_search(seen, match, std::regex("pid:([0-9]+):"));
  })) << seen;
  pid_t shell = static_cast<pid_t>(std::stol(match[1]));

  Answer close = harness_.call("local_term_close", {{"termId", "close"}});
  EXPECT_TRUE(close.ok);
  EXPECT_EQ(close.value, nullptr);
  EXPECT_FALSE(registered("close"));  // at once, before the reader has ended

  ASSERT_TRUE(terminal.watch->wait_released());
  EXPECT_EQ(events(), exits_of("close"));
  // Reaped, not merely signalled.
  int probe = ::kill(shell, 0);
  int probe_error = errno;
  EXPECT_EQ(probe, -1);
  EXPECT_EQ(probe_error, ESRCH);
}

// A paste into a shell that reads nothing (it waits for sleep) fills the
// console's input; neither that write nor any later one may hold up a
// worker, so other commands and the close still answer at once.
TEST_F(LocalTermTest, BlockedInputNeverHoldsUpTheCore) {
  auto stuck = open("stuck");
  type("stuck", "stty -icanon -echo; echo \"asleep$((1))\"; sleep 300\r");
  wait_for_output(stuck, "asleep1");
  const std::string paste(1 << 20, 'x');
  constexpr auto kPrompt = std::chrono::seconds(2);
  // More writes than the harness has workers, each far beyond what the
  // console holds.
  for (int i = 0; i < 4; ++i) {
    Answer written = harness_.call("local_term_write", {{"termId", "stuck"}, {"data", paste}}, kPrompt);
    EXPECT_TRUE(written.ok) << written.value;
  }
  auto other = open("other");
  type("other", "echo \"awake$((2))\"\r");
  wait_for_output(other, "awake2");
  EXPECT_TRUE(
      harness_.call("local_term_resize", {{"termId", "stuck"}, {"cols", 100}, {"rows", 30}}, kPrompt).ok);

  Answer closed = harness_.call("local_term_close", {{"termId", "stuck"}}, kPrompt);
  EXPECT_TRUE(closed.ok);
  EXPECT_FALSE(registered("stuck"));
  ASSERT_TRUE(stuck.watch->wait_released());
  Answer after = harness_.call("local_term_write", {{"termId", "stuck"}, {"data", "x"}}, kPrompt);
  EXPECT_EQ(after.value, "Terminal closed");
}

TEST_F(LocalTermTest, UnknownTermId) {
  struct Case {
    const char* command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"local_term_write", {{"termId", "none"}, {"data", "ls\r"}}, false, "Terminal closed"},
      {"local_term_resize", {{"termId", "none"}, {"cols", 80}, {"rows", 24}}, false, "Terminal closed"},
      {"local_term_close", {{"termId", "none"}}, true, nullptr},
  };
  for (const Case& c : cases) {
    Answer answer = harness_.call(c.command, c.args);
    EXPECT_EQ(answer.ok, c.ok) << c.command;
    EXPECT_EQ(answer.value, c.value) << c.command;
  }
  EXPECT_TRUE(events().empty());
}

// A terminal opened again under a termId whose earlier terminal is still
// ending belongs to the newer one: the earlier end neither removes it nor
// reports it as ended.
TEST_F(LocalTermTest, EarlierTerminalEndingLeavesTheReopenedOneAlone) {
  struct Case {
    const char* name;
    bool close_first;  // closed, then reopened while its reader is still busy
  };
  const Case cases[] = {{"replaced while running", false}, {"closed and reopened", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string term_id = std::string("again-") + (c.close_first ? "closed" : "replaced");
    const std::size_t events_before = events().size();

    auto earlier = open(term_id, 80, 24, /*held=*/c.close_first);
    if (c.close_first) {
      type(term_id, "\r");  // output for the reader to be held up on, prompt or not
      ASSERT_TRUE(earlier.watch->wait_sender_blocked());
      EXPECT_TRUE(harness_.call("local_term_close", {{"termId", term_id}}).ok);
    } else {
      type(term_id, "echo \"first$((1))\"\r");
      wait_for_output(earlier, "first1");
    }

    auto later = open(term_id);
    type(term_id, "echo \"second$((2))\"\r");
    wait_for_output(later, "second2");
    // Dropping the earlier console hangs up its shell; the held one is let go.
    earlier.watch->open();
    ASSERT_TRUE(earlier.watch->wait_released());

    EXPECT_EQ(events().size(), events_before);
    EXPECT_TRUE(registered(term_id));
    type(term_id, "echo \"still$((3))\"\r");
    wait_for_output(later, "still3");

    EXPECT_TRUE(harness_.call("local_term_close", {{"termId", term_id}}).ok);
    ASSERT_TRUE(later.watch->wait_released());
    auto all = events();
    ASSERT_EQ(all.size(), events_before + 1);
    EXPECT_EQ(all.back(), exits_of(term_id).front());
  }
}

}  // namespace
}  // namespace tolvanrik
