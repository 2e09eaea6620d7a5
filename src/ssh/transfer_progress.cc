/*
 * Counts and throttles progress, vets names that servers list, and makes and recognises the
 * temporary names of unfinished files. A tracker sums the bytes given to report and sends a
 * message only when enough time has passed. SkippedNames collects refused paths during a walk, and
 * outcome turns them into one error at the end. Temporary names are recognised by their shape
 * alone, so temporary_name_beside and is_temporary_name must change together.
 */
#include "ssh/transfer_progress.h"

#include <random>

#include "ssh/exec.h"  // utf8_lossy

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

// Starting last_sent_ a second back lets the first report through, as 1000 ms exceeds the 150 ms
// interval. Its initialiser calls now_, so now_ must stay declared before it.
ProgressTracker::ProgressTracker(std::shared_ptr<Channel> channel, std::uint64_t total,
                                 std::function<Clock::time_point()> now)
    : channel_(std::move(channel)),
      total_(total),
      now_(std::move(now)),
      last_sent_(now_() - std::chrono::seconds(1)) {}

void ProgressTracker::report(std::uint64_t bytes, const std::string& file) {
  transferred_ += bytes;
  const auto now = now_();
  // A report exactly 150 ms after the last message is still held back. Its bytes are already in
  // transferred_, so the next message carries them.
  if (now <= last_sent_ || now - last_sent_ <= kProgressInterval) return;
  last_sent_ = now_();
  send_progress(*channel_, {transferred_, total_, file, false});
}

void ProgressTracker::finish() { send_progress(*channel_, {total_, total_, "", true}); }

std::string child_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  // An empty directory gets the slash too: "" and "x" give "/x", not a relative path.
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

bool usable_remote_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 2 is needed: without it the view would end at the NUL and search for "/" alone.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace {

constexpr std::size_t kSkippedNamed = 20;

// In double quotes, with the bytes that would hide what the name is written out.
std::string quoted_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  // Unsigned, because bytes from 0x80 up could be negative as plain char and be escaped as control
  // bytes. A newline comes out as \x0a, while UTF-8 letters stay readable.
  for (const unsigned char byte : utf8_lossy(path)) {
    if (byte == '"' || byte == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += "\\x";
      quoted += kHex[byte >> 4];
      quoted += kHex[byte & 15];
    } else {
      quoted += static_cast<char>(byte);
    }
  }
  return quoted + "\"";
}

}  // namespace

bool SkippedNames::accept(std::string_view folder, std::string_view name) {
  if (usable_remote_name(name)) return true;
  if (name != "." && name != "..") paths_.push_back(child_path(folder, name));
  return false;
}

namespace {

std::string named_paths(const std::vector<std::string>& paths) {
  std::string text;
  for (std::size_t i = 0; i < paths.size() && i < kSkippedNamed; ++i) {
    if (i) text += ", ";
    text += quoted_path(paths[i]);
  }
  // With 23 paths, the first 20 are named and " and 3 more" follows.
  if (paths.size() > kSkippedNamed) text += " and " + std::to_string(paths.size() - kSkippedNamed) + " more";
  return text;
}

std::string counted(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

}  // namespace

Status SkippedNames::outcome() const {
  std::string text;
  if (!paths_.empty())
    text = "Skipped " + counted(paths_.size()) + " whose name cannot be a file name: " + named_paths(paths_);
  if (!special_.empty())
    text += (text.empty() ? "Skipped " : "; skipped ") + counted(special_.size()) +
            (special_.size() == 1 ? " that is not a regular file or folder: "
                                  : " that are not regular files or folders: ") +
            named_paths(special_);
  if (text.empty()) return ok_status();
  return AppError::msg(text);
}

std::string temporary_name_beside(std::string_view path, std::uint32_t tag) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string suffix = ".";
  for (int shift = 28; shift >= 0; shift -= 4) suffix += kHex[(tag >> shift) & 15];
  suffix += ".part";
  constexpr std::size_t kNameMax = 255;
  // The suffix takes 1 + 8 + 5 = 14 bytes and the leading dot one, which leaves 240 for the name.
  // Longer names are cut by bytes, possibly inside a UTF-8 character.
  const std::size_t room = kNameMax - 1 - suffix.size();
  return std::string(folder) + "." + std::string(name.substr(0, room)) + suffix;
}

bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kEnd = ".part";
  // ".", at least one byte of the name, ".", eight hex digits, ".part".
  if (name.size() < 1 + 1 + 1 + 8 + kEnd.size() || name.front() != '.' || !name.ends_with(kEnd)) return false;
  const std::string_view tag = name.substr(name.size() - kEnd.size() - 8, 8);
  // The length check above guarantees 16 bytes, so this index is at least 2 and the subtractions
  // cannot wrap.
  if (name[name.size() - kEnd.size() - 9] != '.') return false;
  return tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::uint32_t random_tag() {
  // One generator per thread, seeded on first use, so drawing a tag needs no lock.
  thread_local std::mt19937 generator(std::random_device{}());
  return static_cast<std::uint32_t>(generator());
}

AppError not_regular_file(std::string_view path) {
  return AppError::msg("Not a regular file: " + utf8_lossy(path));
}

AppError as_io_error(AppError error) {
  // Other kinds pass unchanged. The text must survive, since explain_write_failure compares it
  // with the server's status wording.
  if (error.kind() == AppError::Kind::Sftp || error.kind() == AppError::Kind::Ssh)
    return AppError::io_text(error.inner());
  return error;
}

}  // namespace tolvanrik
