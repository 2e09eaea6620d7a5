/*
 * Serves the page's files from tables compiled into the executable. A path is looked up first, and
 * the entry found is then decompressed into a fresh string on each call; the content type is
 * derived from the path alone.
 */
#include "platform/embedded_files.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tolvanrik::platform {

std::span<const EmbeddedFile> embedded_files() {
  return {generated::kEmbeddedFiles, generated::kEmbeddedFileCount};
}

// Matches the whole path exactly, leading slash included, and gives nullptr for an unknown one.
// The pointer refers to the static table, so the caller does not free it.
const EmbeddedFile* find_embedded_file(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const EmbeddedFile& file : embedded_files())
    if (file.path == path) return &file;
  return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  // Goes in as the room available and comes back as the bytes written; a count short of file.size
  // is treated as a failure like corrupt data.
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(file.compressed_size, file.data, &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.size)
    return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  // The dot must come after the last slash: in "/v1.2/readme" the dot is at 3 and the slash at 5,
  // so the type falls back to octet-stream. The comparison is case-sensitive, so ".PNG" falls back
  // too.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = path.substr(dot);
    for (const auto& [known, type] : kTypes)
      if (known == extension) return type;
  }
  return "application/octet-stream";
}

std::string_view page_bridge_script() {
  return {generated::kPageBridgeScript, generated::kPageBridgeScriptSize};
}

}  // namespace tolvanrik::platform
