/*
 * Finds the data folder and loads the two stored files from it. run_setup reads and parses both
 * into locals and fills app.store only once everything has succeeded, so a failure returns its
 * error with the store unchanged. It takes none of the store's mutexes, so it has to finish before
 * other threads use the store.
 */
#include "lib/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "lib/text.h"
#include "lib/unique_fd.h"
#include "store/profile_json.h"

namespace tolvanrik {

Result<std::filesystem::path> resolve_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  // Empty and relative values are refused as well: HOME=/home/a gives /home/a/.local/share plus
  // the identifier, HOME=a gives the error.
  if (!home || !*home || home[0] != '/')
    return AppError::msg("Could not resolve the application data folder: HOME is not set");
  return std::filesystem::path(home) / ".local" / "share" / kAppIdentifier;
}

Result<std::optional<std::string>> read_stored_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return AppError::io_errno(errno);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file removed since the stat is an error here, not nullopt.
  if (!fd) return AppError::io_errno(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    // A read may return less than the buffer holds; only 0 marks the end.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  fd.reset();
  if (!is_valid_utf8(text)) return AppError::io_text("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Status run_setup(AppState& app, const std::filesystem::path& data_dir) {
  std::error_code error;
  std::filesystem::create_directories(data_dir, error);
  if (error) return AppError::io(error);
  // create_directories accepts an existing non-directory only on some paths; be explicit.
  if (!std::filesystem::is_directory(data_dir, error)) return AppError::io_errno(ENOTDIR);

  TRY(auto servers_text, read_stored_file(data_dir / "servers.json"));
  std::vector<ServerProfile> profiles;
  // A missing file leaves the list empty, while an empty file still goes to the parser.
  if (servers_text) {
    // TRY expands to several statements, so the braces around it are required.
    TRY(profiles, parse_profiles(*servers_text));
  }
  TRY(auto hosts_text, read_stored_file(data_dir / "known_hosts.json"));
  std::unordered_map<std::string, std::string> known_hosts;
  if (hosts_text) {
    TRY(known_hosts, parse_known_hosts(*hosts_text));
  }

  app.store.data_dir = data_dir;
  app.store.profiles = std::move(profiles);
  app.store.known_hosts = std::move(known_hosts);
  return ok_status();
}

}  // namespace tolvanrik
