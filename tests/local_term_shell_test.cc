// The pieces beneath a local terminal: its environment and its child process.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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

}  // namespace
}  // namespace tolvanrik
