// The pieces beneath a local terminal: its environment, its child process
// and the reader of its console.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "local/child_process.h"
#include "local/local_terminal.h"
#include "local/shell_command.h"

namespace tolvanrik {
namespace {

TEST(LocalTermShellTest, TerminalVariablesOverTheProcessEnvironment) {
  struct Case {
    std::vector<std::string> inherited;
    std::vector<std::string> expected;  // in order
  };
  const Case cases[] = {
      {{"PATH=/bin"}, {"PATH=/bin", "TERM=xterm-256color", "COLORTERM=truecolor", "LANG=en_US.UTF-8"}},
      {{"LANG=de_DE.UTF-8"}, {"LANG=de_DE.UTF-8", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {{"LC_ALL=C"}, {"LC_ALL=C", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {{"LANG="}, {"LANG=", "TERM=xterm-256color", "COLORTERM=truecolor"}},
      {{"TERM=dumb", "COLORTERM=24bit", "LANGUAGE=fr", "LC_ALLX=1"},
       {"TERM=xterm-256color", "COLORTERM=truecolor", "LANGUAGE=fr", "LC_ALLX=1", "LANG=en_US.UTF-8"}},
  };
  for (const Case& c : cases) {
    ShellCommand command;
    command.environment = c.inherited;
    set_terminal_variables(command);
    EXPECT_EQ(command.environment, c.expected) << ::testing::PrintToString(c.inherited);
  }
}

TEST(LocalTermShellTest, SizesAreAtLeastOneAndSixteenBit) {
  struct Case {
    std::uint32_t rows, cols;
    std::uint16_t expected_rows, expected_cols;
  };
  const Case cases[] = {{0, 0, 1, 1}, {24, 80, 24, 80}, {65535, 1, 65535, 1}, {65537, 70000, 1, 4464}};
  for (const Case& c : cases) {
    TerminalSize size = local_terminal_size(c.rows, c.cols);
    EXPECT_EQ(size.rows, c.expected_rows) << c.rows;
    EXPECT_EQ(size.cols, c.expected_cols) << c.cols;
  }
}

// The kill handle outlives the wait; once the child is reaped it must not
// signal its process id again, which the system may have handed out anew.
TEST(LocalTermShellTest, KillHandleSignalsOnlyAnUnreapedChild) {
  pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    for (;;) ::pause();
  }
  ChildProcess child(running);
  KillHandle handle = child.kill_handle();
  EXPECT_TRUE(handle.kill());
  child.wait();
  EXPECT_FALSE(handle.kill());
  child.wait();  // a second wait returns at once

  pid_t exited = ::fork();
  ASSERT_GE(exited, 0);
  if (exited == 0) ::_exit(0);
  ChildProcess short_lived(exited);
  KillHandle late = short_lived.kill_handle();
  short_lived.wait();
  EXPECT_FALSE(late.kill());
}

TEST(LocalTermShellTest, AProgramThatCannotStartIsAnError) {
  auto terminal = PseudoTerminal::open({24, 80});
  ASSERT_TRUE(terminal.ok()) << terminal.error().display();
  ShellCommand command{"/nonexistent/shell", "/", {}};
  auto started = start_in_terminal(command, *terminal);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().display(), "Could not start /nonexistent/shell: No such file or directory");
}

// A burst is gathered while more follows within the gap, until the deadline;
// a longer pause ends it. The pieces come 100 ms apart, the gaps are 10
// times that or a tenth of it, so that a busy machine keeps to them.
TEST(LocalTermShellTest, ReadReadyGathersWhatFollowsWithinTheGap) {
  using namespace std::chrono_literals;
  auto terminal = PseudoTerminal::open({24, 80});
  ASSERT_TRUE(terminal.ok()) << terminal.error().display();
  auto reader = terminal->clone_reader();
  ASSERT_TRUE(reader.ok()) << reader.error().display();
  const int child = terminal->child_side().get();
  std::vector<char> buffer(1 << 16);
  const std::span<char> whole(buffer);
  EXPECT_EQ(reader->read_ready(whole), 0u);  // nothing there, no wait

  // Six pieces of 100 bytes, 100 ms apart; the first read takes the first.
  struct Case {
    std::chrono::milliseconds gap, gathering;
    std::size_t at_least, at_most;  // bytes read_ready gathers after the first piece
  };
  const Case cases[] = {
      {1s, 10s, 500, 500},  // all of them
      {1s, 250ms, 1, 400},  // the deadline ends it before the last
      {10ms, 10s, 0, 0},    // the pause is longer than the gap
  };
  for (const Case& each : cases) {
    std::thread writer([child] {
      const std::string piece(100, 'x');
      for (int i = 0; i < 6; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        if (::write(child, piece.data(), piece.size()) != 100) return;
      }
    });
    auto first = reader->read(whole.first(100));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 100u);
    const std::size_t gathered =
        reader->read_ready(whole, each.gap, std::chrono::steady_clock::now() + each.gathering);
    EXPECT_GE(gathered, each.at_least) << each.gap.count() << " ms gap";
    EXPECT_LE(gathered, each.at_most) << each.gap.count() << " ms gap";
    writer.join();
    reader->read_ready(whole, 500ms,
                       std::chrono::steady_clock::now() + 500ms);  // the rest, for the next case
  }
}

}  // namespace
}  // namespace tolvanrik
