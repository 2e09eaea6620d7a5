// The command-line convention and output decoding, without a server.
#include <gtest/gtest.h>

#include "ssh/exec.h"

namespace tolvanrik {
namespace {

TEST(SshCommandLine, ShellQuoteWrapsAndEscapesSingleQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$(reboot) \"a\" `b`", "'$(reboot) \"a\" `b`'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(shell_quote(text), quoted) << text;
    // The link batches of a copy count on this size.
    EXPECT_EQ(shell_quoted_size(text), quoted.size()) << text;
  }
}

TEST(SshCommandLine, PlainFormWithoutSudoOrAsRoot) {
  const std::string path = std::string(kPathPrefix);
  ASSERT_EQ(path.size(), 92u);
  struct Case {
    const char* name;
    bool is_root;
    std::optional<std::string> password;
    bool sudo;
    std::string line;
    std::optional<std::string> input;
  } cases[] = {
      {"plain", false, std::nullopt, false, "/bin/sh -c '" + path + "id -u'", std::nullopt},
      {"plain even with a password", false, "pw", false, "/bin/sh -c '" + path + "id -u'", std::nullopt},
      {"root needs no sudo", true, "pw", true, "/bin/sh -c '" + path + "id -u'", std::nullopt},
  };
  for (const auto& c : cases) {
    const CommandLine line = build_command_line(c.is_root, c.password, "id -u", c.sudo);
    EXPECT_EQ(line.line, c.line) << c.name;
    EXPECT_EQ(line.input, c.input) << c.name;
    EXPECT_FALSE(line.input_ends_with_channel) << c.name;
  }
}

// Under sudo the command runs inside a watching wrapper (its behaviour is
// tested against the real server): sudo -n without a password, the password
// on standard input otherwise, and no end-of-file from our side.
TEST(SshCommandLine, SudoFormsWrapTheQuotedCommand) {
  struct Case {
    std::optional<std::string> password;
    std::string sudo;
    std::optional<std::string> input;
  } cases[] = {
      {std::nullopt, "sudo -n /bin/sh -c ", std::nullopt},
      {"pw", "sudo -S -p '' /bin/sh -c ", "pw\n"},
  };
  for (const auto& c : cases) {
    const CommandLine line = build_command_line(false, c.password, "id -u", true);
    EXPECT_TRUE(line.line.starts_with("/bin/sh -c '")) << line.line;
    // Two levels of quoting: the login's shell, then root's.
    EXPECT_NE(line.line.find(shell_quote(c.sudo).substr(1, c.sudo.size())), std::string::npos) << line.line;
    EXPECT_NE(line.line.find("setsid /bin/sh -c "), std::string::npos) << line.line;
    EXPECT_EQ(line.input, c.input);
    EXPECT_TRUE(line.input_ends_with_channel);
  }
}

TEST(SshCommandLine, CommandTextReachesTheShellUnchanged) {
  const CommandLine line = build_command_line(false, std::nullopt, "echo 'a b' \"$HOME\"", false);
  EXPECT_EQ(line.line, "/bin/sh -c '" + std::string(kPathPrefix) + "echo '\\''a b'\\'' \"$HOME\"'");
}

TEST(SshCommandLine, Utf8LossyReplacesEachBadSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(SshCommandLine, ExitCodeStatusWinsOverSignal) {
  ExitCode none;
  EXPECT_EQ(none.value(), -1);
  ExitCode signal_then_status;
  signal_then_status.signal();
  signal_then_status.status(3);
  EXPECT_EQ(signal_then_status.value(), 3);
  ExitCode status_then_signal;
  status_then_signal.status(3);
  status_then_signal.signal();
  EXPECT_EQ(status_then_signal.value(), 3);
}

}  // namespace
}  // namespace tolvanrik
