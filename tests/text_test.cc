// The shared text helpers: one UTF-8 decoder behind every check, trimming
// and Base64.
#include <gtest/gtest.h>

#include "lib/text.h"

namespace tolvanrik {
namespace {

TEST(Text, Utf8ChecksRefuseWhatIsNotWellFormed) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {std::string("a\0b", 3), true},  // a zero character is text
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xA0", false},          // overlong space
      {"\xE0\x80\x80", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Text, DecodeGivesPointAndLength) {
  const Utf8Sequence euro = decode_utf8("\xE2\x82\xAC rest");
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.point, U'\u20AC');
  EXPECT_EQ(euro.length, 3u);
  // A broken sequence counts the bytes up to the one that broke it.
  const Utf8Sequence broken = decode_utf8("\xE2\x82x");
  EXPECT_FALSE(broken.valid);
  EXPECT_EQ(broken.length, 2u);
}

TEST(Text, TrimTakesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\r\n x y \f\v"), "x y");
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80name\xE2\x80\xAF"), "name");  // NBSP, ideographic space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_white_space(" \xE2\x82 "), "\xE2\x82");  // a broken sequence is kept
}

TEST(Text, Base64RoundTrip) {
  const std::string cases[] = {"", "f", "fo", "foo", "foob", std::string("\0\xFF\x10", 3)};
  for (const std::string& bytes : cases) {
    auto decoded = decode_base64(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << bytes;
    EXPECT_EQ(*decoded, bytes);
  }
}

}  // namespace
}  // namespace tolvanrik
