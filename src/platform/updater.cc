/*
 * Compares semantic versions, decides from a manifest whether a newer build is on offer, and
 * replaces the executable with it. A check drops a version that is not newer and verifies the
 * signature's trusted comment before it returns an offer. The install repeats those tests, streams
 * the artifact into a locked temporary file beside the executable, verifies the whole file and
 * renames it into place. The lock links an install to the start-up sweep, which deletes only
 * leftovers whose lock it can take.
 */
#include "platform/updater.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/minisign.h"

namespace tolvanrik::platform {

namespace {

// Both limits are in bytes and go to the fetch as max_bytes: 1 << 20 is 1 MiB for the manifest,
// 512 << 20 is 512 MiB for the artifact.
constexpr std::uint64_t kManifestLimit = 1 << 20;
constexpr std::uint64_t kArtifactLimit = 512ull << 20;

// What an executable of this build's machine says in its ELF header.
#if defined(__x86_64__)
constexpr std::uint16_t kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kElfMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kElfMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kElfMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kElfMachine = EM_RISCV;
#endif
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kElfData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// parse_version() returns this with exactly three core numbers, so two cores compare element by
// element.
struct Version {
  std::vector<std::uint64_t> core;      // major, minor, patch
  std::vector<std::string> prerelease;  // empty for a release
};

bool is_number(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The loop runs one step past the end so that the last part is pushed too. Empty parts are kept:
// "1..2" gives "1", "" and "2", and an empty text gives one empty part. The views point into the
// caller's text, which must outlive them.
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

// "1.2.0-rc.1+b5" is first cut at the plus to "1.2.0-rc.1", then at the first dash into the core
// 1, 2, 0 and the identifiers "rc" and "1". Without a plus or a dash, find() gives npos and
// substr() takes the whole text.
Result<Version> parse_version(std::string_view text) {
  const AppError bad = AppError::msg("Not a version: \"" + std::string(text) + "\"");
  std::string_view rest = text.substr(0, text.find('+'));  // build metadata has no precedence
  const std::size_t dash = rest.find('-');
  Version version;
  for (std::string_view part : split(rest.substr(0, dash), '.')) {
    // A lone "0" passes, but "01" is refused. A number too large for 64 bits fails in from_chars
    // below.
    if (!is_number(part) || (part.size() > 1 && part[0] == '0')) return bad;
    std::uint64_t number = 0;
    if (std::from_chars(part.data(), part.data() + part.size(), number).ec != std::errc()) return bad;
    version.core.push_back(number);
  }
  if (version.core.size() != 3) return bad;
  if (dash != std::string_view::npos) {
    for (std::string_view identifier : split(rest.substr(dash + 1), '.')) {
      // A dash with nothing after it, as in "1.0.0-", yields one empty identifier and is refused
      // here.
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
    // Digits are ordered by length and then as text, so "9" comes before "10" and a number of any
    // length compares without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  // A numeric identifier ranks below one with letters: "1" comes before "beta".
  if (a_number != b_number) return a_number ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// A missing field and one of another type both give an empty string, so callers need to test only
// for empty.
std::string text_field(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Staged downloads are named ".<executable>.update-XXXXXX" beside it.
std::string staged_prefix(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + ".update-";
}

// The staged download beside the executable, removed unless it was installed.
// It is locked while it is being written, so that the start-up sweep of
// another instance leaves it alone.
class StagedFile {
 public:
  static Result<StagedFile> beside(const std::filesystem::path& executable) {
    while (true) {
      // The file is made in the executable's own folder because rename() cannot cross file
      // systems.
      std::string pattern = (executable.parent_path() / (staged_prefix(executable) + "XXXXXX")).string();
      // Replaces the X characters in pattern with the name it made, and creates the file readable
      // and writable by its owner alone.
      const int fd = mkostemp(pattern.data(), O_CLOEXEC);
      if (fd < 0)
        return AppError::msg("Cannot write the update beside " + executable.string() + ": " +
                             AppError::io_errno(errno).display());
      StagedFile staged(fd, pattern);
      if (flock(fd, LOCK_EX) != 0) return AppError::io_errno(errno);
      // A sweep that came between the two steps took the name: once more.
      struct stat opened {
      }, named{};
      // The same inode and device through the descriptor and through the name prove that the
      // locked file is still the one at that path.
      if (fstat(fd, &opened) == 0 && lstat(pattern.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
          opened.st_dev == named.st_dev)
        return staged;
      // The name is no longer ours, so the destructor must not unlink it; it only closes the
      // descriptor before the next round.
      staged.path_.clear();
    }
  }
  StagedFile(StagedFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  StagedFile& operator=(StagedFile&&) = delete;
  // The name goes before the descriptor is closed, since closing gives up the lock.
  ~StagedFile() {
    if (!path_.empty()) unlink(path_.c_str());
    if (fd_ >= 0) close(fd_);
  }

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Called after the rename, when the old path names nothing of ours; clearing it keeps the
  // destructor from unlinking.
  void installed() { path_.clear(); }

 private:
  StagedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// The words "version:<v>" and "platform:<p>" of the signature's trusted
// comment (verified before this is asked) must name the manifest's entry.
Status signed_for(const MinisignSignature& signature, const std::string& version,
                  const std::string& platform) {
  std::string signed_version, signed_platform;
  // If a word is repeated, the last one counts. A bare "version:" leaves the text empty and is
  // treated as missing.
  for (std::string_view word : split(signature.trusted_comment, ' ')) {
    if (word.starts_with("version:")) signed_version = word.substr(8);
    if (word.starts_with("platform:")) signed_platform = word.substr(9);
  }
  if (signed_version.empty() || signed_platform.empty())
    return AppError::msg("The update " + version + " is signed without naming its version and platform");
  // The texts must be identical: "0.2.0+a" does not match "0.2.0", although the two have equal
  // precedence.
  if (signed_version != version)
    return AppError::msg("The update " + version + " is signed as version " + signed_version);
  if (signed_platform != platform)
    return AppError::msg("The update " + version + " is signed for " + signed_platform + ", not for " +
                         platform);
  return ok_status();
}

// The downloaded file must be an executable that can start on this machine
// before it takes the running one's place.
Status runs_here(int fd) {
  const AppError not_here = AppError::msg("The update is not a program for this computer");
  std::array<unsigned char, sizeof(Elf64_Ehdr)> header{};
  // Reads from offset 0 whatever the file position, which stands at the end after the download.
  const ssize_t length = pread(fd, header.data(), header.size(), 0);
  constexpr std::size_t needed = kElfClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (length < static_cast<ssize_t>(needed) || std::memcmp(header.data(), ELFMAG, SELFMAG) != 0 ||
      header[EI_CLASS] != kElfClass || header[EI_DATA] != kElfData || header[EI_VERSION] != EV_CURRENT)
    return not_here;
  std::uint16_t type = 0, machine = 0;
  std::uint64_t entry = 0;
  if constexpr (kElfClass == ELFCLASS64) {
    Elf64_Ehdr elf;
    std::memcpy(&elf, header.data(), sizeof elf);
    type = elf.e_type, machine = elf.e_machine, entry = elf.e_entry;
  } else {
    Elf32_Ehdr elf;
    std::memcpy(&elf, header.data(), sizeof elf);
    type = elf.e_type, machine = elf.e_machine, entry = elf.e_entry;
  }
  // ET_DYN is accepted because position-independent executables carry it; the entry test then
  // turns away a shared object without a start address.
  if ((type != ET_EXEC && type != ET_DYN) || machine != kElfMachine || entry == 0) return not_here;
  return ok_status();
}

// Loops because write() may take only part of the bytes. After a failed write, errno is left for
// the caller to read.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Syncing the folder makes a rename in it last through a power loss. The error number is saved
// before close(), which may change it.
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
  // Compares as numbers from the left, so 1.10.0 is newer than 1.9.3.
  if (left.core != right.core) return left.core < right.core ? -1 : 1;
  // A release ranks above its pre-releases.
  if (left.prerelease.empty() || right.prerelease.empty())
    return left.prerelease.empty() == right.prerelease.empty() ? 0 : left.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < left.prerelease.size() && i < right.prerelease.size(); ++i)
    if (const int order = compare_identifiers(left.prerelease[i], right.prerelease[i]); order != 0)
      return order;
  // With all shared identifiers equal, the longer list is newer: "1.0.0-rc" comes before
  // "1.0.0-rc.1".
  if (left.prerelease.size() == right.prerelease.size()) return 0;
  return left.prerelease.size() < right.prerelease.size() ? -1 : 1;
}

Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config) {
  if (config.endpoint.empty()) return AppError::msg("No update address is set");
  HttpsOptions https = config.https;
  https.max_bytes = kManifestLimit;
  TRY(const std::string text, fetch_https_text(config.endpoint, https));
  // With exceptions turned off, malformed text gives a discarded value, which fails the
  // is_object() test below.
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    return AppError::msg("The update manifest is not valid");

  UpdateOffer offer;
  offer.version = manifest["version"].get<std::string>();
  offer.current_version = config.current_version;
  TRY(const int order, compare_versions(offer.version, config.current_version));
  // Returns before the platform entry is read, so a manifest without this platform is an error
  // only when its version is newer.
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
  // Only the trusted comment can be checked at this point; the signature over the file waits for
  // the download.
  TRY(const MinisignPublicKey key, parse_minisign_public_key(config.public_key));
  TRY(const MinisignSignature signature, parse_minisign_signature(offer.signature));
  // A build signed as another version or platform is never offered.
  TRY_STATUS(verify_trusted_comment(key, signature));
  TRY_STATUS(signed_for(signature, offer.version, config.platform));
  return std::optional<UpdateOffer>(std::move(offer));
}

std::optional<std::string> install_blocker(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  // Creating and renaming files needs write and search permission on the folder, not write
  // permission on the executable itself.
  if (access(folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  const int error = errno;
  std::string why = error == EROFS ? "it is on a read-only file system" : "this user cannot write to it";
  return "Updates cannot be installed here: Tolvanrik replaces its own file in " + folder.string() +
         ", and " + why + ".";
}

void sweep_interrupted_downloads(const std::filesystem::path& executable) {
  const std::string prefix = staged_prefix(executable);
  const int folder = open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  // closedir() closes the descriptor it was given, so the listing gets a duplicate and the
  // original stays open for openat() and unlinkat().
  DIR* listing = fdopendir(dup(folder));
  if (!listing) {
    close(folder);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    // The 6 is the length of the part that mkostemp() fills in. Names are gathered first, so
    // nothing is deleted while the folder is being read.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) names.emplace_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    // Only our own plain files, and none that a running install holds.
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat found {};
    // The lock comes last and does not wait: a file still being downloaded fails here and is
    // skipped, and the unlink happens with the lock held.
    if (fstat(fd, &found) == 0 && S_ISREG(found.st_mode) && found.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0)
      unlinkat(folder, name.c_str(), 0);
    close(fd);
  }
  close(folder);
}

Status download_and_install(const UpdaterConfig& config, const UpdateOffer& offer,
                            const std::filesystem::path& executable, const InstallProgress& progress) {
  // The offer comes from the caller, so its version and signature are tested again instead of
  // relying on an earlier check_for_update().
  TRY(const int order, compare_versions(offer.version, config.current_version));
  if (order <= 0)
    return AppError::msg("Refused to install " + offer.version + ": it is not newer than " +
                         config.current_version);
  TRY(const MinisignPublicKey key, parse_minisign_public_key(config.public_key));
  if (offer.signature.empty()) return AppError::msg("The update " + offer.version + " carries no signature");
  TRY(const MinisignSignature signature, parse_minisign_signature(offer.signature));
  TRY_STATUS(verify_trusted_comment(key, signature));
  TRY_STATUS(signed_for(signature, offer.version, config.platform));
  // Taken before the download, so a missing executable fails early; the mode is used again before
  // the rename.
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
      // Kept at once, because later calls may change errno before stop_reason asks for it.
      // Returning false ends the transfer.
      write_error = errno;
      return false;
    }
    if (progress.progress) progress.progress(chunk.size());
    return true;
  };
  sink.stop_reason = [&] { return AppError::io_errno(write_error).display(); };
  TRY_STATUS(fetch_https(offer.url, https, sink));
  // The data must reach the disk before the rename, or a crash could leave the executable's name
  // on an incomplete file.
  if (fsync(staged.fd()) != 0) return AppError::io_errno(errno);
  if (progress.finished) progress.finished();

  if (Status verified = verify_minisign(key, signature, staged.path()); !verified.ok())
    return AppError::msg("The update was not installed: " + verified.error().display());
  TRY_STATUS(runs_here(staged.fd()));
  // The temporary file was created without execute permission. The mask keeps the permission bits
  // and drops the file type: 0100755 becomes 0755.
  if (fchmod(staged.fd(), current.st_mode & 07777) != 0) return AppError::io_errno(errno);
  // Replaces the name in one step; the running process keeps the old file open.
  if (std::rename(staged.path().c_str(), executable.c_str()) != 0) return AppError::io_errno(errno);
  staged.installed();
  // A failure here is returned as an error although the new executable is already in place.
  return sync_directory(executable.parent_path());
}

}  // namespace tolvanrik::platform
