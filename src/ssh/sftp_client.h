// Our SFTP version 3 client over one session channel. Requests are encoded,
// queued and written in queue order by a writer task; a reader task cuts the
// channel's data into packets and completes each waiting request by its id.
// Any number of requests can be in flight at once, from any number of
// callers; every request gives up after a time-out.
//
// The client lives while anyone holds it. When the last holder lets go, the
// request queue closes, the writer closes the channel and ends; the reader
// ends with the channel's data. A broken stream, a closed channel or a
// request that timed out fails every waiting request and every later one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "lib/result.h"
#include "ssh/session_executor.h"
#include "ssh/sftp_codec.h"

namespace tolvanrik {

struct SftpOptions {
  std::chrono::milliseconds start_timeout{10000};
  std::chrono::milliseconds request_timeout{60000};
};

class SftpClient {
 public:
  class Core;
  struct PendingReply;

  // Sends INIT on a channel whose "sftp" subsystem was requested, waits for
  // VERSION and asks for the server's limits when it offers them.
  static asio::awaitable<Result<std::shared_ptr<SftpClient>>> start(std::shared_ptr<SessionChannel> channel,
                                                                    SftpOptions options = {});
  explicit SftpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // False once the session failed; every request then fails at once.
  bool usable() const;
  // The quickest answer to any request so far: the link's round trip plus
  // the server's least work. Zero before the first answer.
  std::chrono::microseconds fastest_round_trip() const;
  bool has_extension(std::string_view name) const;
  // The permission bits this server gives a file made with none asked for
  // (its umask at work), once a transfer has learnt them.
  std::optional<std::uint32_t> new_file_permissions() const;
  void learn_new_file_permissions(std::uint32_t permissions);
  const sftp::ServerLimits& limits() const;
  // The largest payload of one READ or WRITE request, under the server's limits.
  std::uint32_t read_request_size() const;
  std::uint32_t write_request_size() const;

  asio::awaitable<Result<std::string>> realpath(std::string path);
  asio::awaitable<Result<sftp::FileAttributes>> stat(std::string path);
  asio::awaitable<Result<sftp::FileAttributes>> lstat(std::string path);
  asio::awaitable<Result<std::string>> readlink(std::string path);
  // Opens, reads every batch and closes; "." and ".." included as listed.
  asio::awaitable<Result<std::vector<sftp::NameEntry>>> list_directory(std::string path);
  asio::awaitable<Status> mkdir(std::string path);
  asio::awaitable<Status> setstat(std::string path, sftp::FileAttributes attributes);
  asio::awaitable<Status> remove(std::string path);
  // Answers the handle; `attributes` only count when the file is created.
  asio::awaitable<Result<std::string>> open(std::string path, std::uint32_t flags,
                                            sftp::FileAttributes attributes = {});
  // Replaces `to` at once where the server offers a rename that may
  // (posix-rename@openssh.com). Else, where a plain rename refuses, `to` is
  // first renamed aside and removed only once `from` took its place; it is
  // put back when that fails, so that neither file is lost.
  asio::awaitable<Status> rename_over(std::string from, std::string to);
  asio::awaitable<Status> close(std::string handle);
  // Bytes the login may still write on the file system of `path`, where the
  // server offers statvfs@openssh.com.
  asio::awaitable<Result<std::uint64_t>> available_bytes(std::string path);
  // Sends the close and does not wait for its answer.
  void close_detached(std::string handle);

  // Pipelining: send now, collect the answer later. `build` makes the packet
  // for the request id it is given.
  asio::awaitable<Result<std::shared_ptr<PendingReply>>> send(
      std::function<std::string(std::uint32_t)> build);
  asio::awaitable<Result<sftp::Reply>> receive(std::shared_ptr<PendingReply> pending);

 private:
  asio::awaitable<Result<sftp::Reply>> call(std::function<std::string(std::uint32_t)> build);
  asio::awaitable<Status> call_for_status(std::function<std::string(std::uint32_t)> build);
  asio::awaitable<Result<sftp::FileAttributes>> call_for_attributes(
      std::function<std::string(std::uint32_t)> build);
  asio::awaitable<Result<std::string>> call_for_name(std::function<std::string(std::uint32_t)> build);

  std::shared_ptr<Core> core_;
  std::atomic<std::int64_t> new_file_permissions_{-1};
};

// The error of an answer that is not the one expected.
AppError unexpected_reply(const sftp::Reply& reply);
// The error a STATUS answer carries.
AppError status_error(const sftp::Reply& reply);

}  // namespace tolvanrik
