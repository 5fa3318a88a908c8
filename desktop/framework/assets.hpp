// The embedded asset table: the interface's files, compiled into the program
// brotli-compressed, found by path in constant time and decompressed when
// served. Tables are generated at build time by velquin_embed_assets (see
// desktop/framework/config.cmake); nothing is read from disk or the network.
//
// Owned by the configuration side of the framework (velquin_assets). The
// framework's application-scheme handler calls `serve` for every page request.
//
// Thread safety: a table is immutable static data; `find`, `serve` and the
// hash lists may be used from any thread at once. `set_debug_log` swaps the
// process-wide debug sink under a lock and may race with `serve` safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velquin::framework {

// One file of the table. `path` begins with "/" and is exactly what the page
// requests; `data` is one brotli stream of `size` plain bytes.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> data;
  std::size_t size = 0;
};

// A content-security-policy source for one asset: kind "script" or "style",
// value "'sha256-<Base64 of the SHA-256 of the served bytes>'".
struct CspHash {
  std::string_view kind;
  std::string_view value;
  std::string_view path;  // the asset it was computed from
};

// What `serve` answers: the plain bytes and their MIME type.
struct ServedAsset {
  std::string path;  // the table path that answered (after fallbacks)
  std::string mime_type;
  std::string bytes;
};

// The hash the table's index is built with (64-bit FNV-1a over a seed, then
// a final mix). Shared by the generator and the lookup, so both agree.
constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// A perfect-hash table over a fixed set of assets (hash and displace): the
// path picks a bucket, the bucket's displacement picks the one slot that
// may hold it, and one comparison decides.
class AssetTable {
 public:
  constexpr AssetTable(std::span<const Asset> entries, std::span<const std::uint32_t> displacements,
                       std::span<const std::int32_t> slots, std::uint64_t seed,
                       std::span<const CspHash> csp_hashes)
      : entries_(entries),
        displacements_(displacements),
        slots_(slots),
        seed_(seed),
        csp_hashes_(csp_hashes) {}

  // The entry of exactly this path, or null.
  const Asset* find(std::string_view path) const {
    if (entries_.empty() || slots_.empty() || displacements_.empty()) return nullptr;
    std::uint64_t bucket = asset_hash(seed_, path) % displacements_.size();
    std::uint64_t slot = asset_hash(seed_ + 1 + displacements_[bucket], path) % slots_.size();
    std::int32_t index = slots_[slot];
    if (index < 0) return nullptr;
    const Asset& a = entries_[static_cast<std::size_t>(index)];
    return a.path == path ? &a : nullptr;
  }

  // The plain bytes of exactly this path, or nothing.
  std::optional<std::string> get(std::string_view path) const;

  // The page's request path, with the fallbacks: drop one trailing "/",
  // percent-decode, drop one leading "/", empty stands for "index.html";
  // then the path, path + ".html", path + "/index.html" and "index.html"
  // are tried in turn (each step down goes to the debug log). Nothing when
  // even "index.html" is missing or an entry does not decompress.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

  std::span<const Asset> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // The script hashes, one for each script asset ("script" kind).
  std::span<const CspHash> csp_hashes() const { return csp_hashes_; }
  // Per-page hashes would stand beside these; the table carries none.

  // Process-wide sink for the debug lines of `serve`; empty (the default) turns them off.
  using DebugLog = std::function<void(std::string_view line)>;
  static void set_debug_log(DebugLog log);

 private:
  std::span<const Asset> entries_;
  std::span<const std::uint32_t> displacements_;
  std::span<const std::int32_t> slots_;
  std::uint64_t seed_;
  std::span<const CspHash> csp_hashes_;
};

// The table of the interface folder dist/ (velquin_dist_assets).
const AssetTable& dist_assets();

// The MIME type for a path by its extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

// Decodes %XX escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace velquin::framework
