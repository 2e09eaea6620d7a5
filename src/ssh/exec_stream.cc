#include "ssh/exec_stream.h"

#include <atomic>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/channel_flow.h"
#include "lib/jobs.h"
#include "lib/result.h"
#include "ssh/connection.h"
#include "ssh/exec.h"
#include "ssh/queued_output.h"

namespace tolvanrik {

namespace {

using namespace asio::experimental::awaitable_operators;

// Output that has arrived already goes to the page as one message, up to
// this much.
constexpr std::size_t kBatchBytes = 256 << 10;

asio::awaitable<Result<int>> stream_output(const Connection& connection, Job& job, const std::string& cmd,
                                           bool sudo, Channel& on_data, const std::atomic<bool>& page_gone) {
  const CommandLine line = build_command_line(connection, cmd, sudo);
  CO_TRY(auto channel, co_await start_command(connection, line));
  bool restarted = false;
  ExitCode code;
  std::optional<ChannelEvent> held;
  while (true) {
    // A cancellation already set is answered at once: a stream that always
    // has output ready would otherwise win every race against it.
    bool cancelled = job.cancelled();
    ChannelEvent event;
    if (!cancelled && held) {
      event = std::move(*held);
      held.reset();
    } else if (!cancelled) {
      auto first = co_await (channel->next() || job.wait_cancelled());
      if (first.index() == 1)
        cancelled = true;
      else
        event = std::get<0>(std::move(first));
    }
    if (cancelled) {
      (void)co_await channel->send_signal("INT");
      (void)co_await channel->close();
      co_return cancelled_error();
    }
    using Kind = ChannelEvent::Kind;
    if (event.kind == Kind::Closed) {
      if (auto lost = lost_connection_error(event, code)) co_return *lost;
      break;
    }
    if (start_again(event, restarted)) {
      CO_TRY(channel, co_await start_command(connection, line));
      continue;
    }
    if (event.kind == Kind::Refused) co_return AppError::ssh(event.text);
    // With nobody left to show it, the output is read and dropped: the
    // command (an upgrade halfway through unpacking) runs to its own end.
    if (event.kind == Kind::Data || event.kind == Kind::ExtendedData)
      held = gather_queued_data(*channel, event, kBatchBytes);
    if ((event.kind == Kind::Data || event.kind == Kind::ExtendedData) && !page_gone) {
      (void)on_data.send_bytes(event.bytes);
      co_await page_caught_up(on_data, [&] { return job.cancelled() || page_gone; });
    }
    if (event.kind == Kind::ExitStatus) code.status(event.exit_status);
    if (event.kind == Kind::ExitSignal) code.signal();
  }
  co_return code.value();
}

}  // namespace

asio::awaitable<Result<int>> run_exec_stream(SshState& ssh, const std::string& conn_id,
                                             const std::string& job_id, std::string cmd, bool sudo,
                                             std::shared_ptr<Channel> on_data) {
  CO_TRY(auto connection, get_connection(ssh, conn_id));
  // Set from the page's side, on any thread, when the page goes away.
  auto page_gone = std::make_shared<std::atomic<bool>>(false);
  on_data->on_page_gone([page_gone] { *page_gone = true; });
  co_return co_await run_as_job<int>(ssh, job_id, [&](Job& job) {
    return stream_output(*connection, job, cmd, sudo, *on_data, *page_gone);
  });
}

}  // namespace tolvanrik
