// The application's updater: reads the update manifest, offers a version
// newer than the running one, and installs it by downloading the artifact for
// this platform beside our executable, checking its minisign signature
// against the key fixed at build time, and renaming it over the executable.
//
// The manifest:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2024-05-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<the .minisig file's text>"}}}
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/result.h"
#include "platform/https_fetch.h"

namespace tolvanrik::platform {

inline constexpr const char* kUpdatePlatform = "linux-x86_64";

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

// Downloads, verifies and installs `offer` over `executable`. The executable
// is untouched unless every check passed; the replacement is one rename.
Status download_and_install(const UpdaterConfig& config, const UpdateOffer& offer,
                            const std::filesystem::path& executable, const InstallProgress& progress);

}  // namespace tolvanrik::platform
