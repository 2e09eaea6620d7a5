// The window layer's pure pieces: which renderers draw in software, which
// addresses count as our own page or as outside links, the embedded
// front-end table, and which test settings the arguments give.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/embedded_files.h"
#include "platform/graphics.h"
#include "platform/page_origin.h"
#include "platform/plugins.h"
#include "platform/web_bridge.h"

namespace tolvanrik::platform {
namespace {

// The AMD row names LLVM and still counts as hardware, so matching on "LLVM" alone would be wrong;
// the first row is software because of llvmpipe. An empty renderer name counts as software.
TEST(Graphics, SoftwareRasterizersAreKnownByName) {
  struct Case {
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Google SwiftShader", true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
      {"virgl (Apple M1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_software_renderer(c.renderer), c.software) << c.renderer;
}

// Scheme and host match in any letter case, and the path, query and fragment play no part. The
// https row has our name in the host instead of the scheme, so it is not ours. The last two rows
// do not parse at all.
TEST(PageOrigin, OnlyOurSchemeAndHostAreOurPage) {
  struct Case {
    const char* uri;
    bool own;
  };
  const Case cases[] = {
      {"tolvanrik://localhost/index.html", true},
      {"tolvanrik://localhost/", true},
      {"TOLVANRIK://LOCALHOST/assets/index.js", true},
      {"tolvanrik://localhost/index.html#/servers?x=1", true},
      {"tolvanrik://elsewhere/index.html", false},
      {"tolvanrik://localhost:8080/index.html", false},
      {"tolvanrik://user@localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"https://tolvanrik.localhost/", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
      {"not a uri", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_page_uri(c.uri), c.own) << c.uri;
}

// Only the scheme decides, in any letter case: mailto and tel addresses have no host, yet they
// pass. Our own page is not an external link, so a refused navigation to it is never handed to the
// system.
TEST(PageOrigin, ExternalLinksAreHttpHttpsMailtoAndTel) {
  struct Case {
    const char* uri;
    bool external;
  };
  const Case cases[] = {
      {"http://example.test/", true},        {"HTTPS://example.test/a?b", true},
      {"mailto:someone@example.test", true}, {"tel:+15550100", true},
      {"ftp://example.test/", false},        {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},        {"tolvanrik://localhost/index.html", false},
      {"smb://server/share", false},         {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_external_link_uri(c.uri), c.external) << c.uri;
}

// The id and the error are checked separately, because a call that cannot be parsed must still be
// answerable by its id. The row cut short after "cmd": still gives 9. Only an id at the top level
// counts: with 3 inside the arguments and 12 outside, the answer is 12. A call without an id is
// readable and simply has none.
TEST(PageMessage, EveryCallWhoseIdCanBeReadCanBeAnswered) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> id;
    bool readable;
  };
  // What the page's JSON.stringify writes for a string holding a lone surrogate.
  const Case cases[] = {
      {"a call", R"({"id":4,"cmd":"term_write","args":{"data":"ls\r"}})", 4, true},
      {"a lone high surrogate", R"({"id":7,"cmd":"term_write","args":{"termId":"t","data":"\ud83d"}})", 7,
       false},
      {"a lone low surrogate", R"({"id":8,"cmd":"x","args":{"a":["\ude00"]}})", 8, false},
      {"cut short", R"({"id":9,"cmd":"ssh_exec","args":{"cmd":)", 9, false},
      {"an id only further in", R"({"args":{"id":3},"id":12,"cmd":"x"})", 12, true},
      {"an id inside the arguments only", R"({"args":{"id":3,"data":"\ud800"}})", std::nullopt, false},
      {"no id", R"({"cmd":"x"})", std::nullopt, true},
      {"not JSON", "id=5", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageMessage message = read_page_message(c.text);
    // Comparing optionals tells a missing id from an id of 0.
    EXPECT_EQ(message.id, c.id);
    EXPECT_EQ(message.error.empty(), c.readable) << message.error;
    if (!c.readable) EXPECT_TRUE(message.error.starts_with("The call could not be read: ")) << message.error;
  }
  // Index 1 is the row with the lone high surrogate, so a row inserted before it changes what this
  // line checks.
  EXPECT_NE(read_page_message(cases[1].text).error.find("surrogate"), std::string::npos);
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string instead of an error, so callers notice it only through their comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(EmbeddedFiles, HoldTheFrontEndBuildCompressed) {
  for (const char* path : {"/index.html", "/assets/index.js", "/assets/index.css"}) {
    const EmbeddedFile* file = find_embedded_file(path);
    // Stops the test here, as the next lines dereference the entry.
    ASSERT_NE(file, nullptr) << path;
    EXPECT_LT(file->compressed_size, file->size) << path;
    std::optional<std::string> content = decompress(*file);
    ASSERT_TRUE(content) << path;
    // The expected bytes are read from the build folder when the test runs, so a front end rebuilt
    // with changes after the embedding makes this fail.
    EXPECT_EQ(*content, read_file(std::string(TOLVANRIK_UI_DIST) + path)) << path;
  }
  // Compares pointers: "/" must give the very same table entry, not just equal content.
  EXPECT_EQ(find_embedded_file("/"), find_embedded_file("/index.html"));
  EXPECT_EQ(find_embedded_file("/missing.js"), nullptr);
  EXPECT_EQ(find_embedded_file("/../CMakeLists.txt"), nullptr);
}

// Four bytes that are no valid compressed data claim to unpack to 100. The result must be empty,
// which is what lets the scheme handler answer 500 instead of sending rubbish.
TEST(EmbeddedFiles, ACorruptEntryDoesNotDecode) {
  const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  EXPECT_FALSE(decompress(EmbeddedFile{"/x.js", garbage, sizeof garbage, 100}));
}

// In the last row the only dot is in the folder name, so the file has no extension and gets the
// general binary type.
TEST(EmbeddedFiles, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/index.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/index.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type_for("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/assets/logo.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/assets.d/README"), "application/octet-stream");
}

TEST(EmbeddedFiles, CarryTheBridgeScript) {
  // Guards the comparison below: if the script file could not be read, read_file would give empty
  // text, and an empty embedded script would match it.
  EXPECT_NE(page_bridge_script().find("__TOLVANRIK__"), std::string_view::npos);
  EXPECT_EQ(page_bridge_script(), read_file(TOLVANRIK_PAGE_BRIDGE_SCRIPT));
}

// The two flags work in either order. A folder given as empty text, or a flag without "=", gives
// no answer, and "--automation=no" does not count as --automation.
TEST(DialogFolderAnswer, CountsOnlyUnderAutomation) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {{"tolvanrik", "--dialog-folder=/tmp/down"}, std::nullopt},
      {{"tolvanrik", "--automation", "--dialog-folder=/tmp/down"}, "/tmp/down"},
      {{"tolvanrik", "--dialog-folder=/tmp/down", "--automation"}, "/tmp/down"},
      {{"tolvanrik", "--automation"}, std::nullopt},
      {{"tolvanrik", "--automation", "--dialog-folder="}, std::nullopt},
      {{"tolvanrik", "--automation", "--dialog-folder"}, std::nullopt},
      {{"tolvanrik", "--automation=no", "--dialog-folder=/tmp/down"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& argument : c.arguments) line += argument + " ";
    EXPECT_EQ(dialog_folder_answer(c.arguments), c.answer) << line;
  }
}

// "card" gives a present false, which differs from no answer at all; an unknown value such as
// "fast" gives no answer.
TEST(GraphicsSoftwareAnswer, CountsOnlyUnderAutomation) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<bool> software;
  };
  const Case cases[] = {
      {{"tolvanrik", "--graphics=card"}, std::nullopt},
      {{"tolvanrik", "--automation", "--graphics=card"}, false},
      {{"tolvanrik", "--automation", "--graphics=software"}, true},
      {{"tolvanrik", "--automation", "--graphics=fast"}, std::nullopt},
      {{"tolvanrik", "--automation"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(graphics_software_answer(c.arguments), c.software) << c.arguments.back();
}

}  // namespace
}  // namespace tolvanrik::platform
