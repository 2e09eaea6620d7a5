// The command table's contract: the dispatcher only looks up names of 8 to
// 17 bytes, so a row outside that range could never be called; a name
// twice would hide its second row; a row runs exactly one body.
#include <gtest/gtest.h>

#include <set>

#include "lib/command_table.h"

namespace tolvanrik {
namespace {

TEST(CommandTable, EveryRowHasAReachableUniqueNameAndOneBody) {
  std::set<std::string_view> seen;
  for (const CommandEntry& entry : command_table()) {
    EXPECT_GE(entry.name.size(), 8u) << entry.name;
    EXPECT_LE(entry.name.size(), 17u) << entry.name;
    EXPECT_TRUE(seen.insert(entry.name).second) << entry.name << " appears twice";
    EXPECT_NE(entry.inline_body == nullptr, entry.task_body == nullptr) << entry.name;
    EXPECT_EQ(find_command(entry.name), &entry) << entry.name;
  }
}

}  // namespace
}  // namespace tolvanrik
