/*
 * Pins the exact texts an AppError yields: the display text with its prefix per kind, the debug
 * form, the system's wording for errno values, and the JSON form. The expected strings are
 * compared in full, so a changed prefix or quote breaks these tests.
 */
#include "lib/app_error.h"

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvanrik {
namespace {

TEST(AppErrorTest, DisplayTextsOfEveryVariant) {
  struct Case {
    AppError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {AppError::msg("Cancelled"), "Cancelled", "Msg(\"Cancelled\")"},
      {AppError::ssh("Socket error: closed"), "SSH error: Socket error: closed",
       "Ssh(\"Socket error: closed\")"},
      {AppError::sftp("No such file"), "SFTP error: No such file", "Sftp(\"No such file\")"},
      {AppError::io_text("stream did not contain valid UTF-8"),
       "I/O error: stream did not contain valid UTF-8", "Io(\"stream did not contain valid UTF-8\")"},
      {AppError::key("bad passphrase"), "Key error: bad passphrase", "Key(\"bad passphrase\")"},
      {AppError::json("missing field `id` at line 1 column 2"), "missing field `id` at line 1 column 2",
       "Json(\"missing field `id` at line 1 column 2\")"},
  };
  // Msg and Json both display their text without a prefix; what tells them apart is the debug form
  // and has_source, which is false for Msg alone.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.has_source(), c.error.kind() != AppError::Kind::Msg) << c.display;
  }
}

TEST(AppErrorTest, IoErrorFromTheSystemNamesItsCode) {
  std::ifstream missing("/nonexistent/tolvanrik");
  std::error_code code(ENOENT, std::system_category());
  // The text carries both the message and the code: ENOENT gives 2 and EACCES gives 13, the Linux
  // numbers.
  EXPECT_EQ(AppError::io(code).display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(AppError::io_errno(EACCES).display(), "I/O error: Permission denied (os error 13)");
  EXPECT_EQ(AppError::io_errno(EACCES).os_error(), EACCES);
}

TEST(AppErrorTest, ErrorToJsonIsTheBareDisplayText) {
  EXPECT_EQ(error_to_json(cancelled_error()).dump(), "\"Cancelled\"");
  EXPECT_EQ(error_to_json(AppError::json("expected value at line 1 column 1")).dump(),
            "\"expected value at line 1 column 1\"");
  // Only JSON's own escaping is added: each inner quote gains a backslash, while the kind's prefix
  // stays part of the one string.
  EXPECT_EQ(error_to_json(AppError::ssh("a \"quoted\" word")).dump(), "\"SSH error: a \\\"quoted\\\" word\"");
}

}  // namespace
}  // namespace tolvanrik
