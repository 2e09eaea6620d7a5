/*
 * Builds the core's error values and turns them into text. The factories store a kind and the bare
 * text, and display() puts the kind's prefix in front only when asked, so inner() stays free of
 * it. On the way to the page error_to_json keeps that display text alone; kind and OS code stay
 * behind.
 */
#include "lib/app_error.h"

#include <cstring>

namespace tolvanrik {

AppError AppError::msg(std::string text) { return {Kind::Msg, std::move(text)}; }
AppError AppError::ssh(std::string inner) { return {Kind::Ssh, std::move(inner)}; }
AppError AppError::sftp(std::string inner) { return {Kind::Sftp, std::move(inner)}; }
AppError AppError::key(std::string inner) { return {Kind::Key, std::move(inner)}; }
AppError AppError::json(std::string inner) { return {Kind::Json, std::move(inner)}; }
AppError AppError::io_text(std::string description) { return {Kind::Io, std::move(description)}; }

AppError AppError::io(std::error_code code) {
  // These two categories number their errors as errno does. A code of another category has numbers
  // of its own that strerror_r would misread, so only its message is kept and os_error() stays 0.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return io_errno(code.value());
  return io_text(code.message());
}

AppError AppError::io_errno(int os_error) {
  // strerror_r's GNU form returns the message, not a status.
  char buffer[256];
  // The result may point to a fixed string instead of into buffer, so only the returned pointer is
  // read.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  // For ENOENT, which is 2 on Linux, the untranslated text is "No such file or directory (os error
  // 2)".
  return {Kind::Io, std::string(text) + " (os error " + std::to_string(os_error) + ")", os_error};
}

std::string_view kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Msg: return "Msg";
    case AppError::Kind::Ssh: return "Ssh";
    case AppError::Kind::Sftp: return "Sftp";
    case AppError::Kind::Io: return "Io";
    case AppError::Kind::Key: return "Key";
    case AppError::Kind::Json: return "Json";
  }
  return "Unknown";
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Msg:
    case Kind::Json: return inner_;
    case Kind::Ssh: return "SSH error: " + inner_;
    case Kind::Sftp: return "SFTP error: " + inner_;
    case Kind::Io: return "I/O error: " + inner_;
    case Kind::Key: return "Key error: " + inner_;
  }
  return inner_;
}

std::string AppError::debug() const {
  // Dumping the text as JSON adds the quotes and escapes line breaks, so the result stays on one
  // line.
  return std::string(kind_name(kind_)) + "(" + nlohmann::json(inner_).dump() + ")";
}

nlohmann::ordered_json error_to_json(AppError&& error) {
  AppError consumed = std::move(error);
  return nlohmann::ordered_json(consumed.display());
}

AppError cancelled_error() { return AppError::msg("Cancelled"); }

}  // namespace tolvanrik
