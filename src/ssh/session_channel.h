// One session channel on a connection: the channel requests, writes and the
// events, each run on the connection's executor thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <asio.hpp>

#include "lib/result.h"
#include "ssh/channel_inbox.h"

namespace tolvanrik {

class SessionExecutor;

// Why a server refused an exec, pty-req or shell `request`: it runs nothing
// on its channels (a files-only SFTP server refuses them all), so there is
// never an exit code to report.
std::string runs_no_commands_text(const char* request);
inline constexpr std::string_view kClosedUnanswered =
    "the server closed the channel without starting the command";

// One session channel on a connection. Thread-safe; one reader at a time.
class SessionChannel {
 public:
  SessionChannel(std::shared_ptr<SessionExecutor> executor, std::uint64_t id,
                 std::shared_ptr<ChannelInbox> inbox)
      : executor_(std::move(executor)), id_(id), inbox_(std::move(inbox)) {}
  ~SessionChannel();
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;

  // Requests wait for the server's reply; a refused request fails. A
  // refused exec, pty-req or shell says that the server runs no commands.
  // The exec request is done once sent, so that the command's output need
  // not wait a round trip for its reply: a refusal then arrives as the
  // channel's Refused event, before its close. Later operations on the
  // channel still follow the reply.
  asio::awaitable<Status> request_exec(std::string command_line);
  asio::awaitable<Status> request_subsystem(std::string name);
  asio::awaitable<Status> request_shell();
  asio::awaitable<Status> request_pty(std::string term, int columns, int rows);
  asio::awaitable<Status> request_env(std::string name, std::string value);
  // Completes once libssh took every byte (the server's window permitting).
  // Data for a channel that the server has already closed is dropped.
  asio::awaitable<Status> write(std::string data);
  asio::awaitable<Status> send_eof();
  // "INT", "TERM", ... without the "SIG".
  asio::awaitable<Status> send_signal(std::string name);
  asio::awaitable<Status> change_window(int columns, int rows);
  asio::awaitable<Status> close();
  // Our close in reply to the server's, or after `grace` without one. A
  // close sent first leaves libssh adjusting the window for data still on
  // its way, on a channel the server may have forgotten by then: a server
  // that ends the whole connection over that (Dropbear) takes every tab of
  // it along. For a channel whose program is ending already.
  asio::awaitable<Status> close_after_server(std::chrono::milliseconds grace);

  // The next event in arrival order; once Closed is reached it repeats.
  asio::awaitable<ChannelEvent> next() { return inbox_->async_next(asio::use_awaitable); }
  // The next event if one has arrived already.
  std::optional<ChannelEvent> try_next() { return inbox_->try_next(); }
  template <typename Token>
  auto async_next(Token&& token) {
    return inbox_->async_next(std::forward<Token>(token));
  }

  const std::shared_ptr<SessionExecutor>& executor() const { return executor_; }

 private:
  std::shared_ptr<SessionExecutor> executor_;
  std::uint64_t id_;
  std::shared_ptr<ChannelInbox> inbox_;
};

}  // namespace tolvanrik
