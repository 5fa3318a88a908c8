/*
 * Turns a request path into the decompressed bytes of one table entry plus its MIME type. serve
 * normalizes the path, probes a short list of candidate keys with find, and passes the first hit
 * to decompress; get takes the same last step for an exact path. Missed candidates are reported
 * through a shared debug sink, the only mutable state here, which is touched only while its mutex
 * is held.
 */
#include "desktop/framework/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>
#include <mutex>

#include "base/ascii.hpp"

namespace velquin::framework {

namespace {

std::mutex& debug_mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const AssetTable::DebugLog>& debug_sink() {
  static std::shared_ptr<const AssetTable::DebugLog> s;
  return s;
}

// Copies the shared pointer under the lock and calls the sink after releasing it. A sink may
// therefore call set_debug_log itself without deadlock, and one replaced during a call stays alive
// until that call returns.
void debug(std::string_view line) {
  std::shared_ptr<const AssetTable::DebugLog> sink;
  {
    std::lock_guard lock(debug_mu());
    sink = debug_sink();
  }
  if (sink && *sink) (*sink)(line);
}

// The stored size fixes the buffer, so a stream that decodes to more or fewer bytes yields nothing
// rather than partial content.
std::optional<std::string> decompress(const Asset& a) {
  std::string out(a.size, '\0');
  size_t decoded = a.size;
  uint8_t dummy = 0;
  auto* dst = a.size == 0 ? &dummy : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(a.data.size(), a.data.data(), &decoded, dst) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != a.size)
    return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AssetTable::set_debug_log(DebugLog log) {
  // An empty function becomes a null pointer, which debug treats as logging turned off.
  auto sink = log ? std::make_shared<const DebugLog>(std::move(log)) : nullptr;
  std::lock_guard lock(debug_mu());
  debug_sink() = std::move(sink);
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const Asset* a = find(path);
  if (!a) return std::nullopt;
  return decompress(*a);
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  std::string_view trimmed = request_path;
  // Trimming comes before decoding, so an escaped slash at the end, "%2F", is not dropped.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::array<std::string, 4> tries = {path, path + ".html", path + "/index.html",
                                            "index.html"};
  for (size_t i = 0; i < tries.size(); ++i) {
    std::string key = "/" + tries[i];
    if (const Asset* a = find(key)) {
      auto bytes = decompress(*a);
      // A damaged entry ends the request here; later candidates are not tried in its place.
      if (!bytes) return std::nullopt;
      return ServedAsset{std::string(a->path), std::string(mime_type_for(a->path)),
                         std::move(*bytes)};
    }
    if (i + 1 < tries.size()) debug("asset " + tries[i] + " not found; trying " + tries[i + 1]);
  }
  debug("asset index.html not found");
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
      {".xml", "application/xml"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the last segment counts, so the dot in "/a.b/c" is not taken for an extension.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = base::ascii::ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end is copied literally.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2f" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2541" becomes
        // "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace velquin::framework
