// HTTPS downloads with libcurl, for the updater: only https addresses, also
// after redirects, with the system's certificate store unless a CA file is
// given, and an end to transfers that stall.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tolvanrik::platform {

struct HttpsOptions {
  std::string ca_file;  // empty: the system's certificate store
  long connect_timeout_seconds = 30;
  long stall_seconds = 60;      // less than one byte a second for this long ends the transfer
  std::uint64_t max_bytes = 0;  // 0: no limit
};

// Reads a whole (small) body.
Result<std::string> fetch_https_text(const std::string& url, const HttpsOptions& options);

struct BodySink {
  // Once, before the first chunk: the announced length, if any.
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  // Each chunk in order; false stops the transfer with `stop_reason`.
  std::function<bool(std::string_view chunk)> chunk;
  std::function<std::string()> stop_reason;
};

// Streams a body into `sink`. A body cut short fails.
Status fetch_https(const std::string& url, const HttpsOptions& options, const BodySink& sink);

}  // namespace tolvanrik::platform
