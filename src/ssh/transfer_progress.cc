#include "ssh/transfer_progress.h"

namespace tolvanrik {

nlohmann::ordered_json to_json(const TransferProgress& progress) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["transferred"] = progress.transferred;
  message["total"] = progress.total;
  message["file"] = progress.file;
  message["done"] = progress.done;
  return message;
}

void send_progress(Channel& channel, const TransferProgress& progress) {
  (void)channel.send_json(to_json(progress));
}

ProgressTracker::ProgressTracker(std::shared_ptr<Channel> channel, std::uint64_t total,
                                 std::function<Clock::time_point()> now)
    : channel_(std::move(channel)),
      total_(total),
      now_(std::move(now)),
      last_sent_(now_() - std::chrono::seconds(1)) {}

void ProgressTracker::report(std::uint64_t bytes, const std::string& file) {
  transferred_ += bytes;
  const auto now = now_();
  if (now <= last_sent_ || now - last_sent_ <= kProgressInterval) return;
  last_sent_ = now_();
  send_progress(*channel_, {transferred_, total_, file, false});
}

void ProgressTracker::finish() { send_progress(*channel_, {total_, total_, "", true}); }

std::string child_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

bool usable_remote_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string_view::npos;
}

AppError as_io_error(AppError error) {
  if (error.kind() == AppError::Kind::Sftp || error.kind() == AppError::Kind::Ssh)
    return AppError::io_text(error.inner());
  return error;
}

}  // namespace tolvanrik
