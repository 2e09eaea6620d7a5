// The front-end files carried in the executable: the Vite build, each file
// Brotli-compressed at build time, and the page's bridge script.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvanrik::platform {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index.js", ...
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

namespace generated {
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
extern const char kPageBridgeScript[];
extern const std::size_t kPageBridgeScriptSize;
}  // namespace generated

std::span<const EmbeddedFile> embedded_files();

// The file for a request path; "/" is the page itself.
const EmbeddedFile* find_embedded_file(std::string_view path);

// The file's original bytes; nullopt if the table entry is corrupt.
std::optional<std::string> decompress(const EmbeddedFile& file);

// The Content-Type for a path, by its extension.
std::string_view mime_type_for(std::string_view path);

// The user script that defines window.__TOLVANRIK__.
std::string_view page_bridge_script();

}  // namespace tolvanrik::platform
