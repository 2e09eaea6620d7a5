#include "platform/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/minisign.h"

namespace tolvanrik::platform {

namespace {

constexpr std::uint64_t kManifestLimit = 1 << 20;
constexpr std::uint64_t kArtifactLimit = 512ull << 20;

struct Version {
  std::vector<std::uint64_t> core;      // major, minor, patch
  std::vector<std::string> prerelease;  // empty for a release
};

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

Result<Version> parse_version(std::string_view text) {
  const AppError bad = AppError::msg("Not a version: \"" + std::string(text) + "\"");
  std::string_view rest = text.substr(0, text.find('+'));  // build metadata has no precedence
  const std::size_t dash = rest.find('-');
  Version version;
  for (std::string_view part : split(rest.substr(0, dash), '.')) {
    if (!is_number(part) || (part.size() > 1 && part[0] == '0')) return bad;
    std::uint64_t number = 0;
    if (std::from_chars(part.data(), part.data() + part.size(), number).ec != std::errc()) return bad;
    version.core.push_back(number);
  }
  if (version.core.size() != 3) return bad;
  if (dash != std::string_view::npos) {
    for (std::string_view identifier : split(rest.substr(dash + 1), '.')) {
      if (identifier.empty() ||
          identifier.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
              std::string_view::npos)
        return bad;
      version.prerelease.emplace_back(identifier);
    }
  }
  return version;
}

int compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_number = is_number(a);
  const bool b_number = is_number(b);
  if (a_number && b_number) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (a_number != b_number) return a_number ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string text_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The staged download beside the executable, removed unless it was installed.
class StagedFile {
 public:
  static Result<StagedFile> beside(const std::filesystem::path& executable) {
    std::string pattern =
        (executable.parent_path() / ("." + executable.filename().string() + ".update-XXXXXX")).string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
      return AppError::msg("Cannot write the update beside " + executable.string() + ": " +
                           AppError::io_errno(errno).display());
    return StagedFile(fd, pattern);
  }
  StagedFile(StagedFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (fd_ >= 0) close(fd_);
    if (!path_.empty()) unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  void installed() { path_.clear(); }

 private:
  StagedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

Status sync_directory(const std::filesystem::path& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return AppError::io_errno(errno);
  const int status = fsync(fd);
  const int error = errno;
  close(fd);
  if (status != 0) return AppError::io_errno(error);
  return ok_status();
}

}  // namespace

Result<int> compare_versions(const std::string& a, const std::string& b) {
  TRY(const Version left, parse_version(a));
  TRY(const Version right, parse_version(b));
  if (left.core != right.core) return left.core < right.core ? -1 : 1;
  // A release ranks above its pre-releases.
  if (left.prerelease.empty() || right.prerelease.empty())
    return left.prerelease.empty() == right.prerelease.empty() ? 0 : left.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < left.prerelease.size() && i < right.prerelease.size(); ++i)
    if (const int order = compare_identifiers(left.prerelease[i], right.prerelease[i]); order != 0)
      return order;
  if (left.prerelease.size() == right.prerelease.size()) return 0;
  return left.prerelease.size() < right.prerelease.size() ? -1 : 1;
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config) {
  if (config.endpoint.empty()) return AppError::msg("No update address is set");
  HttpsOptions https = config.https;
  https.max_bytes = kManifestLimit;
  TRY(const std::string text, fetch_https_text(config.endpoint, https));
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    return AppError::msg("The update manifest is not valid");

  UpdateOffer offer;
  offer.version = manifest["version"].get<std::string>();
  offer.current_version = config.current_version;
  TRY(const int order, compare_versions(offer.version, config.current_version));
  if (order <= 0) return std::optional<UpdateOffer>();

  offer.date = text_field(manifest, "pub_date");
  offer.body = text_field(manifest, "notes");
  const auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object() || !platforms->contains(config.platform) ||
      !(*platforms)[config.platform].is_object())
    return AppError::msg("The update " + offer.version + " has no download for " + config.platform);
  const nlohmann::json& entry = (*platforms)[config.platform];
  offer.url = text_field(entry, "url");
  offer.signature = text_field(entry, "signature");
  if (!offer.url.starts_with("https://"))
    return AppError::msg("The update " + offer.version + " is not offered over https");
  if (offer.signature.empty()) return AppError::msg("The update " + offer.version + " carries no signature");
  TRY_STATUS(parse_minisign_signature(offer.signature));
  return std::optional<UpdateOffer>(std::move(offer));
}

Status download_and_install(const UpdaterConfig& config, const UpdateOffer& offer,
                            const std::filesystem::path& executable, const InstallProgress& progress) {
  TRY(const int order, compare_versions(offer.version, config.current_version));
  if (order <= 0)
    return AppError::msg("Refused to install " + offer.version + ": it is not newer than " +
                         config.current_version);
  TRY(const MinisignPublicKey key, parse_minisign_public_key(config.public_key));
  if (offer.signature.empty()) return AppError::msg("The update " + offer.version + " carries no signature");
  TRY(const MinisignSignature signature, parse_minisign_signature(offer.signature));
  struct stat current {};
  if (stat(executable.c_str(), &current) != 0) return AppError::io_errno(errno);

  TRY(StagedFile staged, StagedFile::beside(executable));
  HttpsOptions https = config.https;
  https.max_bytes = kArtifactLimit;
  int write_error = 0;
  BodySink sink;
  sink.started = progress.started;
  sink.chunk = [&](std::string_view chunk) {
    if (!write_all(staged.fd(), chunk)) {
      write_error = errno;
      return false;
    }
    if (progress.progress) progress.progress(chunk.size());
    return true;
  };
  sink.stop_reason = [&] { return AppError::io_errno(write_error).display(); };
  TRY_STATUS(fetch_https(offer.url, https, sink));
  if (fsync(staged.fd()) != 0) return AppError::io_errno(errno);
  if (progress.finished) progress.finished();

  if (Status verified = verify_minisign(key, signature, staged.path()); !verified.ok())
    return AppError::msg("The update was not installed: " + verified.error().display());
  if (fchmod(staged.fd(), current.st_mode & 07777) != 0) return AppError::io_errno(errno);
  if (std::rename(staged.path().c_str(), executable.c_str()) != 0) return AppError::io_errno(errno);
  staged.installed();
  return sync_directory(executable.parent_path());
}

}  // namespace tolvanrik::platform
