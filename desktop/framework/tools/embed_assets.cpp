// velquin_embed_assets DIR OUTPUT FUNCTION
//
// Build-time tool: writes a C++ source holding every file under DIR as one
// brotli stream, a perfect-hash index by path ("/" + the file's path below
// DIR) and the script hashes, defining `const AssetTable& FUNCTION()`
// (FUNCTION may be qualified: "velquin::framework::dist_assets"). OUTPUT is
// rewritten only when its content changes, so an unchanged folder costs no
// recompilation.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/framework/assets.hpp"

namespace fs = std::filesystem;
using velquin::framework::asset_hash;

namespace {

struct File {
  std::string path;  // "/assets/index.js"
  std::string bytes;
  std::string compressed;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& in) {
  size_t cap = std::max<size_t>(BrotliEncoderMaxCompressedSize(in.size()), 64);
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "velquin_embed_assets: brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return reinterpret_cast<char*>(b64);
}

// A C++ string literal; anything but plain path characters as an octal escape.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '\'' || c == '+' ||
        c == '=') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

struct Index {
  uint64_t seed = 0;
  std::vector<uint32_t> displacements;
  std::vector<int32_t> slots;
};

// Hash and displace: buckets sorted by size, each given the first
// displacement that sends all its paths to free, distinct slots.
bool build_index(const std::vector<File>& files, uint64_t seed, Index& index) {
  size_t n = files.size();
  size_t buckets = std::max<size_t>(1, (n + 3) / 4);
  size_t slots = std::max<size_t>(1, n + n / 4 + 1);
  std::vector<std::vector<size_t>> members(buckets);
  for (size_t i = 0; i < n; ++i) members[asset_hash(seed, files[i].path) % buckets].push_back(i);
  std::vector<size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
  index.seed = seed;
  index.displacements.assign(buckets, 0);
  index.slots.assign(slots, -1);
  for (size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (uint32_t d = 0; d < 100000 && !placed; ++d) {
      std::vector<size_t> chosen;
      bool ok = true;
      for (size_t i : members[b]) {
        size_t s = asset_hash(seed + 1 + d, files[i].path) % slots;
        if (index.slots[s] >= 0 || std::find(chosen.begin(), chosen.end(), s) != chosen.end()) {
          ok = false;
          break;
        }
        chosen.push_back(s);
      }
      if (!ok) continue;
      for (size_t k = 0; k < chosen.size(); ++k)
        index.slots[chosen[k]] = static_cast<int32_t>(members[b][k]);
      index.displacements[b] = d;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: velquin_embed_assets DIR OUTPUT FUNCTION\n";
    return 2;
  }
  fs::path dir = argv[1];
  fs::path output = argv[2];
  std::string function = argv[3];

  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), dir).generic_string();
    f.bytes = read_file(it->path());
    f.compressed = brotli(f.bytes);
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "velquin_embed_assets: cannot read " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });

  Index index;
  bool built = false;
  for (uint64_t seed = 0x5eed; seed < 0x5eed + 1000 && !built; ++seed)
    built = build_index(files, seed, index);
  if (!built) {
    std::cerr << "velquin_embed_assets: no perfect hash found\n";
    return 1;
  }

  std::string ns, name = function;
  if (size_t colons = function.rfind("::"); colons != std::string::npos) {
    ns = function.substr(0, colons);
    name = function.substr(colons + 2);
  }

  std::ostringstream o;
  o << "// Generated from " << dir.filename().generic_string()
    << "/ at build time by velquin_embed_assets; do not edit.\n";
  o << "#include \"desktop/framework/assets.hpp\"\n\nnamespace {\n\nusing "
       "velquin::framework::Asset;\n"
       "using velquin::framework::AssetTable;\nusing velquin::framework::CspHash;\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    o << "constexpr std::uint8_t kData" << i << "[] = {";
    const std::string& c = files[i].compressed;
    for (size_t k = 0; k < c.size(); ++k) {
      if (k % 24 == 0) o << "\n   ";
      char buf[8];
      std::snprintf(buf, sizeof buf, " 0x%02x,", static_cast<unsigned char>(c[k]));
      o << buf;
    }
    o << "\n};\n";
  }
  if (!files.empty()) {
    o << "\nconstexpr Asset kEntries[] = {\n";
    for (size_t i = 0; i < files.size(); ++i)
      o << "    {" << literal(files[i].path) << ", kData" << i << ", " << files[i].bytes.size()
        << "},\n";
    o << "};\n";
  }
  o << "\nconstexpr std::uint32_t kDisplacements[] = {";
  for (auto d : index.displacements) o << d << ", ";
  o << "};\nconstexpr std::int32_t kSlots[] = {";
  for (auto s : index.slots) o << s << ", ";
  o << "};\n";
  size_t scripts = 0;
  std::ostringstream csp;
  for (const auto& f : files) {
    if (!is_script(f.path)) continue;
    ++scripts;
    csp << "    {\"script\", " << literal("'sha256-" + sha256_base64(f.bytes) + "'") << ", "
        << literal(f.path) << "},\n";
  }
  if (scripts > 0) o << "constexpr CspHash kCspHashes[] = {\n" << csp.str() << "};\n";
  o << "\n}  // namespace\n\n";
  if (!ns.empty()) o << "namespace " << ns << " {\n\n";
  o << "const AssetTable& " << name << "() {\n";
  o << "  static constexpr AssetTable kTable(" << (files.empty() ? "{}" : "kEntries")
    << ", kDisplacements, kSlots, " << index.seed << "ull, " << (scripts > 0 ? "kCspHashes" : "{}")
    << ");\n  return kTable;\n}\n";
  if (!ns.empty()) o << "\n}  // namespace " << ns << "\n";

  std::string body = o.str();
  if (fs::exists(output) && read_file(output) == body) return 0;
  fs::create_directories(output.parent_path(), ec);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << body;
  if (!out) {
    std::cerr << "velquin_embed_assets: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
