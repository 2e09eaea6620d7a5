// Every text of a lost connection matches the page's pattern for one, read
// from the page's own source so that the two cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ssh/lost_connection.h"

namespace tolvanrik {
namespace {

std::filesystem::path repository_root() {
  return std::filesystem::path(TOLVANRIK_TEST_DATA).parent_path().parent_path();
}

// The body of `const LOST_CONNECTION = /…/i`.
std::string page_pattern() {
  std::ifstream file(repository_root() / "ui/src/session/ServerSession.js");
  std::stringstream text;
  text << file.rdbuf();
  std::smatch found;
  const std::string source = text.str();
  if (!std::regex_search(source, found, std::regex(R"(const LOST_CONNECTION = /(.*)/i)"))) return "";
  return found[1];
}

TEST(LostConnection, EveryTextMatchesThePagesPattern) {
  const std::string pattern = page_pattern();
  ASSERT_FALSE(pattern.empty()) << "LOST_CONNECTION not found in ServerSession.js";
  const std::regex lost(pattern, std::regex::ECMAScript | std::regex::icase);
  const std::string texts[] = {
      std::string(kNotConnected),
      std::string(kClosedByThisApplication),
      std::string(kKeepalivesUnanswered),
      std::string(kChannelClosed),
      std::string(kSftpSessionClosed),
      std::string(kSftpChannelClosedByServer),
      connection_closed_text("Socket error: Connection reset by peer"),
      connection_closed_text(""),
  };
  for (const auto& text : texts) EXPECT_TRUE(std::regex_search(text, lost)) << text;
}

}  // namespace
}  // namespace tolvanrik
