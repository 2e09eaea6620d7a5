/*
 * Streams an HTTPS body through libcurl into the caller's callbacks, or gathers it into a string.
 * fetch_https takes a configured handle from https_handle and blocks while curl calls write_body
 * with each piece; a Transfer carries the state between those calls. When write_body stops the
 * transfer itself, it leaves the reason in `failure`, which fetch_https reports in place of curl's
 * own error.
 */
#include "platform/https_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tolvanrik::platform {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct Transfer {
  CURL* handle;
  const HttpsOptions& options;
  const BodySink& sink;
  std::uint64_t received = 0;
  bool started = false;
  std::string failure;  // set when we stopped the transfer ourselves

  // Announces the body at most once. curl gives -1 for an unknown length, which becomes nullopt,
  // while 0 is passed on as a real length.
  void start() {
    if (started) return;
    started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (sink.started) sink.started(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  }
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer.start();
  transfer.received += length;
  // Counted before the sink sees the chunk: with a limit of 10, a first chunk of 6 is delivered
  // and a second of 6 makes 12 and ends the transfer.
  if (transfer.options.max_bytes && transfer.received > transfer.options.max_bytes) {
    transfer.failure = "The download is larger than " + std::to_string(transfer.options.max_bytes) + " bytes";
    return CURL_WRITEFUNC_ERROR;
  }
  if (!transfer.sink.chunk(std::string_view(data, length))) {
    transfer.failure = transfer.sink.stop_reason ? transfer.sink.stop_reason() : "The download was stopped";
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

CurlHandle https_handle(const std::string& url, const HttpsOptions& options) {
  // curl's global setup must not be run by several threads at once, so the first download does it
  // for all.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // A status of 400 or above fails the transfer, so an error page is not delivered as the body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Keeps curl's timeouts from using signals, which would disturb a program with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "tolvanrik/" TOLVANRIK_VERSION);
  // This can refuse a body by its announced length; write_body still counts, for when none is
  // announced.
  if (options.max_bytes)
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  return handle;
}

}  // namespace

Status fetch_https(const std::string& url, const HttpsOptions& options, const BodySink& sink) {
  if (!url.starts_with("https://")) return AppError::msg("Refused to download from " + url + ": not https");
  CurlHandle handle = https_handle(url, options);
  if (!handle) return AppError::msg("Cannot start a download");
  Transfer transfer{handle.get(), options, sink, 0, false, {}};
  // Starts empty, so that curl's general text for the code is used when curl writes no details
  // here.
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &transfer);
  const CURLcode code = curl_easy_perform(handle.get());
  if (code != CURLE_OK) {
    if (!transfer.failure.empty()) return AppError::msg(transfer.failure);
    return AppError::msg("Download of " + url +
                         " failed: " + (error_text[0] ? std::string(error_text) : curl_easy_strerror(code)));
  }
  transfer.start();  // an empty body still announces itself
  return ok_status();
}

// Accepts every chunk and sets no `started` callback. If the transfer fails, the partial body is
// dropped and the error returned.
Result<std::string> fetch_https_text(const std::string& url, const HttpsOptions& options) {
  std::string body;
  BodySink sink;
  sink.chunk = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  TRY_STATUS(fetch_https(url, options, sink));
  return body;
}

}  // namespace tolvanrik::platform
