/*
 * Runs the page's file commands over SFTP on connections that were opened earlier and are looked
 * up by id. Reading and writing a single file open an SFTP session here and pass it on, with the
 * content travelling inside the JSON. Upload, download and copy instead hand connection ids and a
 * TransferRequest to the transfer code, which gets the job id and the progress channel through it.
 * These are coroutines holding a reference to the context, so the context must outlive them.
 */
#include "commands/sftp_commands.h"

#include <malloc.h>

#include "ssh/connection.h"
#include "ssh/exec.h"
#include "ssh/sftp_single_file.h"
#include "ssh/transfers.h"

namespace tolvanrik {

namespace {

// A transfer of many files frees a lot at its end, spread over the workers'
// heaps, which keep it unless asked: given back to the system once the
// transfer is over, whatever its outcome.
struct GivesMemoryBack {
  // Has to be spelled out: declaring the copy constructor, even as deleted, removes the implicit
  // default one.
  GivesMemoryBack() = default;
  GivesMemoryBack(const GivesMemoryBack&) = delete;
  GivesMemoryBack& operator=(const GivesMemoryBack&) = delete;
  // The 0 asks glibc to keep no spare room at the top of the heap.
  ~GivesMemoryBack() { malloc_trim(0); }
};

}  // namespace

asio::awaitable<CommandResult> sftp_read(CommandContext& context) {
  CO_TRY(auto conn_id, context.text("connId"));
  CO_TRY(auto path, context.text("path"));
  CO_TRY(auto max_bytes, context.optional_u64("maxBytes"));
  CO_TRY(auto connection, get_connection(context.ssh(), conn_id));
  CO_TRY(auto session, co_await open_sftp(std::move(connection)));
  // A call without maxBytes gets the default limit, so a huge file is not pulled into memory whole
  // by omission.
  CO_TRY(auto result, co_await read_remote_file(std::move(session), std::move(path),
                                                max_bytes.value_or(kDefaultReadLimit)));
  co_return to_json(result);
}

asio::awaitable<CommandResult> sftp_write(CommandContext& context) {
  CO_TRY(auto conn_id, context.text("connId"));
  CO_TRY(auto path, context.text("path"));
  CO_TRY(auto data, context.text("data"));
  // A bad text is reported before the connection is even looked up.
  CO_TRY(auto bytes, decode_base64(data));
  CO_TRY(auto connection, get_connection(context.ssh(), conn_id));
  CO_TRY(auto session, co_await open_sftp(std::move(connection)));
  CO_TRY_STATUS(co_await write_remote_file(std::move(session), std::move(path), std::move(bytes)));
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> sftp_upload(CommandContext& context) {
  // Declared first so that it is destroyed last, after the request and the other locals have
  // released their memory. It also runs when an argument is missing or the transfer fails.
  GivesMemoryBack after_the_transfer;
  AppState& app = context.app();
  CO_TRY(auto conn_id, context.text("connId"));
  CO_TRY(auto job_id, context.text("jobId"));
  CO_TRY(auto local_path, context.text("localPath"));
  CO_TRY(auto remote_dir, context.text("remoteDir"));
  CO_TRY(auto on_progress, context.channel("onProgress"));
  // Named, not braced inside the co_await: g++ 12 destroys such a temporary twice.
  TransferRequest request{job_id, std::move(on_progress)};
  // The request is passed as a named local and stays in the coroutine frame for the whole
  // transfer, across every suspension.
  CO_TRY_STATUS(co_await upload(*app.runtime, app.ssh, conn_id, local_path, remote_dir, request));
  co_return Json(nullptr);
}

asio::awaitable<CommandResult> sftp_download(CommandContext& context) {
  GivesMemoryBack after_the_transfer;
  AppState& app = context.app();
  CO_TRY(auto conn_id, context.text("connId"));
  CO_TRY(auto job_id, context.text("jobId"));
  CO_TRY(auto remote_path, context.text("remotePath"));
  CO_TRY(auto local_dir, context.text("localDir"));
  CO_TRY(auto on_progress, context.channel("onProgress"));
  TransferRequest request{job_id, std::move(on_progress)};
  CO_TRY(auto written, co_await download(*app.runtime, app.ssh, conn_id, remote_path, local_dir, request));
  // A Linux file name may hold any bytes, but JSON text must be valid UTF-8; the answer can
  // therefore differ from the real name where bytes had to be replaced.
  co_return Json(utf8_lossy(written.native()));
}

asio::awaitable<CommandResult> sftp_copy_between(CommandContext& context) {
  GivesMemoryBack after_the_transfer;
  AppState& app = context.app();
  CO_TRY(auto src_conn_id, context.text("srcConnId"));
  CO_TRY(auto src_path, context.text("srcPath"));
  CO_TRY(auto dst_conn_id, context.text("dstConnId"));
  CO_TRY(auto dst_dir, context.text("dstDir"));
  CO_TRY(auto job_id, context.text("jobId"));
  CO_TRY(auto on_progress, context.channel("onProgress"));
  TransferRequest request{job_id, std::move(on_progress)};
  // Source and destination may be different connections, so both ids are passed, while one job id
  // and one progress channel cover the whole copy.
  CO_TRY(auto destination,
         co_await copy_between(app.ssh, src_conn_id, src_path, dst_conn_id, dst_dir, request));
  co_return Json(destination);
}

}  // namespace tolvanrik
