// The application's updater: reads the update manifest, offers a version
// newer than the running one, and installs it by downloading the artifact for
// this platform beside our executable, checking its minisign signature
// against the key fixed at build time, and renaming it over the executable.
//
// The manifest:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2024-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<the .minisig file's text>"}}}
//
// The signature's trusted comment names what was signed, as words
// "version:<version>" and "platform:<platform>" among any others, e.g.
//   minisign -S -m tolvanrik -t "tolvanrik version:0.2.0 platform:linux-x86_64"
// Both must match the manifest's entry, so that a signed build cannot be
// offered as another version (a roll-back) or for another platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/result.h"
#include "platform/https_fetch.h"

namespace tolvanrik::platform {

// The manifest's name for the platform this build runs on.
#if defined(__x86_64__)
inline constexpr const char* kUpdatePlatform = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kUpdatePlatform = "linux-aarch64";
#elif defined(__i386__)
inline constexpr const char* kUpdatePlatform = "linux-i686";
#elif defined(__arm__)
inline constexpr const char* kUpdatePlatform = "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* kUpdatePlatform = "linux-riscv64";
#else
#error "the updater knows no platform name for this architecture"
#endif

struct UpdaterConfig {
  std::string endpoint;    // the manifest's https address
  std::string public_key;  // Base64 of the minisign public key file
  std::string current_version;
  std::string platform = kUpdatePlatform;
  HttpsOptions https;
};

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string date;  // as the manifest gives it; may be empty
  std::string body;  // release notes; may be empty
  std::string url;
  std::string signature;
};

// Negative, zero or positive as `a` is older than, the same as or newer than
// `b`, by semantic-version precedence; an error for a text that is not one.
Result<int> compare_versions(const std::string& a, const std::string& b);

// The offer for this platform when the manifest's version is newer than the
// running one; nothing when it is not.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config);

struct InstallProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;  // downloaded; verifying and installing follow
};

// Why an update cannot replace `executable` (its folder cannot be written by
// this user), or nothing when it can.
std::optional<std::string> install_blocker(const std::filesystem::path& executable);

// Removes the downloads that an interrupted install left beside
// `executable`; a download another instance is still writing stays.
void sweep_interrupted_downloads(const std::filesystem::path& executable);

// Downloads, verifies and installs `offer` over `executable`. The executable
// is untouched unless every check passed (the signature, its version and
// platform, and the file being an executable for this machine); the
// replacement is one rename.
Status download_and_install(const UpdaterConfig& config, const UpdateOffer& offer,
                            const std::filesystem::path& executable, const InstallProgress& progress);

}  // namespace tolvanrik::platform
