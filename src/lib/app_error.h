// The one error type of the core. Every fallible operation returns it; the page
// receives nothing but its display text.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tolvanrik {

class AppError {
 public:
  // The order is part of the contract: tests and diagnostics rely on it.
  enum class Kind { Msg, Ssh, Sftp, Io, Key, Json };

  static AppError msg(std::string text);
  static AppError ssh(std::string inner);
  static AppError sftp(std::string inner);
  // An I/O error from the operating system: "<message> (os error N)".
  static AppError io(std::error_code code);
  static AppError io_errno(int os_error);
  // An I/O error that carries its own description (no OS code).
  static AppError io_text(std::string description);
  static AppError key(std::string inner);
  static AppError json(std::string inner);

  Kind kind() const { return kind_; }
  // The wrapped error's text (the message itself for Msg).
  const std::string& inner() const { return inner_; }
  // The OS code of an Io error that came from the system, else 0.
  int os_error() const { return os_error_; }

  // "SSH error: …", "SFTP error: …", "I/O error: …", "Key error: …", or the
  // bare text for Msg and Json.
  std::string display() const;
  // Variant name and inner value, e.g. Msg("Cancelled"). Diagnostics only.
  std::string debug() const;
  // The wrapped library error's text; false for Msg, which wraps nothing.
  bool has_source() const { return kind_ != Kind::Msg; }

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string inner, int os_error = 0)
      : kind_(kind), inner_(std::move(inner)), os_error_(os_error) {}

  Kind kind_;
  std::string inner_;
  int os_error_;
};

std::string_view kind_name(AppError::Kind kind);

// Consumes the error and gives the JSON string of its display text: the
// rejection value the page's promise receives.
nlohmann::ordered_json error_to_json(AppError&& error);

// The error of a cancelled job, which the page recognises by its whole text.
AppError cancelled_error();

}  // namespace tolvanrik
