/*
 * Checks the asset tables against the source folders they mirror, then the request fallbacks, MIME
 * types, debug lines, script hashes and percent decoding. Expected bytes are read from disk at run
 * time, so the tests need the source tree as well as the tables linked in. The last test runs the
 * generator as a separate process on a temporary folder, parses the index out of its C++ output
 * and rebuilds a table from it, which exercises generator and lookup together without compiling
 * the result.
 */
#include "desktop/framework/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include "tests/harness/temp_dir.hpp"

namespace velquin::framework {
const AssetTable& test_assets();
// This table has no "/index.html", which the test of failing requests depends on.
const AssetTable& test_assets_noindex();
}  // namespace velquin::framework

namespace velquin::framework {
namespace {

namespace fs = std::filesystem;

// The environment variable wins over the path fixed at build time, so the tests can run against a
// source tree that has moved.
fs::path source_dir() {
  const char* dir = std::getenv("VELQUIN_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::path(VELQUIN_SOURCE_DIR_FALLBACK);
}

// Binary mode keeps line endings unchanged for the byte comparisons. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_csp(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The 32 digest bytes encode to 44 Base64 characters plus a terminating zero, which fits in 64
  // and lets the string constructor find the end.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Every file of the folder is in the table under "/" + its path, and its
// served bytes are the file's.
void expect_table_matches(const AssetTable& table, const fs::path& dir) {
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // The generic form uses forward slashes on every platform, as the table keys do.
    std::string path = "/" + fs::relative(e.path(), dir).generic_string();
    const Asset* a = table.find(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->path, path);
    auto bytes = table.get(path);
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_EQ(*bytes, read_file(e.path())) << path;
  }
  // The loop proves that no file is missing from the table; equal counts then rule out extra
  // entries.
  EXPECT_EQ(table.size(), files);
}

TEST(AssetTable, HoldsEveryFileOfItsFolder) {
  expect_table_matches(test_assets(), source_dir() / "desktop/framework/testdata/assets");
  expect_table_matches(dist_assets(), source_dir() / "dist");
}

TEST(AssetTable, FindsOnlyExactPaths) {
  const auto& t = test_assets();
  // Near misses that serve would partly forgive: find neither adds a leading slash, changes case,
  // decodes escapes nor falls back.
  for (const char* path : {"index.html", "/index.htm", "/index.html/", "/INDEX.HTML", "/docs",
                           "/docs/", "", "/", "/assets/app.js.map", "/space%20name.txt"})
    EXPECT_EQ(t.find(path), nullptr) << path;
  EXPECT_NE(t.find("/space name.txt"), nullptr);
}

TEST(AssetTable, ServesWithFallbacks) {
  struct Case {
    const char* request;
    const char* answered_by;
  };
  // For "/about/" the trailing slash goes, "/about" misses and "/about.html" answers. "/%2Fabout"
  // decodes to "//about" and loses one slash, so the first key tried is again "//about", which
  // misses along with its variants until the index page answers.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"/index", "/index.html"},
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index.html", "/docs/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/collections/42/requests", "/index.html"},  // a client-side route
      {"/space%20name.txt", "/space name.txt"},
      {"/%61bout", "/about.html"},
      {"/%2Fabout", "/index.html"},  // only one leading "/" is dropped
      {"/bad%zzescape", "/index.html"},
  };
  const fs::path dir = source_dir() / "desktop/framework/testdata/assets";
  for (const auto& c : cases) {
    auto served = test_assets().serve(c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->path, c.answered_by) << c.request;
    // The leading slash is removed because joining a path with an absolute one would discard dir.
    EXPECT_EQ(served->bytes, read_file(dir / std::string(c.answered_by).substr(1))) << c.request;
  }
}

TEST(AssetTable, ServesMimeTypeByExtension) {
  struct Case {
    const char* request;
    const char* mime;
  };
  const Case cases[] = {
      {"/", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/assets/pixel.png", "image/png"},
      {"/space%20name.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    auto served = test_assets().serve(c.request);
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
  }
  // The extension is lowered before the lookup, so upper case matches too.
  EXPECT_EQ(mime_type_for("/favicon.SVG"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("/LICENSE"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("/a.b/c"), "application/octet-stream");
}

// Covers the zero-size branch of decompress: an empty file must come back as a present but empty
// string, distinct from a failed request.
TEST(AssetTable, ServesEmptyFile) {
  auto served = test_assets().serve("/empty.txt");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path, "/empty.txt");
  EXPECT_EQ(served->bytes, "");
}

TEST(AssetTable, LogsEachFallbackStep) {
  std::mutex mu;
  std::vector<std::string> lines;
  AssetTable::set_debug_log([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto served = test_assets().serve("/docs");
  auto route = test_assets().serve("/app/route");
  // The sink holds references to mu and lines, so it is removed before any ASSERT can return early
  // and leave it pointing at dead locals.
  AssetTable::set_debug_log({});
  test_assets().serve("/other/route");  // logs nowhere once the sink is gone

  ASSERT_TRUE(served && route);
  // "/docs" is found at its third candidate and logs two steps; "/app/route" falls through to the
  // index page and logs three.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "asset docs not found; trying docs.html",
                       "asset docs.html not found; trying docs/index.html",
                       "asset app/route not found; trying app/route.html",
                       "asset app/route.html not found; trying app/route/index.html",
                       "asset app/route/index.html not found; trying index.html",
                   }));
}

TEST(AssetTable, FailsOnlyWithoutIndexPage) {
  // An exact hit needs no index page; only requests that exhaust all candidates fail.
  EXPECT_TRUE(test_assets_noindex().serve("/page.txt").has_value());
  EXPECT_FALSE(test_assets_noindex().serve("/").has_value());
  EXPECT_FALSE(test_assets_noindex().serve("/missing").has_value());
}

TEST(AssetTable, ScriptHashIsSha256OfServedScript) {
  for (const AssetTable* table : {&test_assets(), &dist_assets()}) {
    size_t scripts = 0;
    for (const auto& a : table->entries())
      if (a.path.ends_with(".js")) ++scripts;
    // With equal counts, a script without a hash fails the test even though the loop below visits
    // only the hashes.
    ASSERT_EQ(table->csp_hashes().size(), scripts);
    for (const auto& h : table->csp_hashes()) {
      EXPECT_EQ(h.kind, "script");
      auto served = table->serve(h.path);
      ASSERT_TRUE(served.has_value());
      EXPECT_EQ(h.value, sha256_csp(served->bytes));
      // Eight characters of opening quote and "sha256-", 44 of Base64 and the closing quote make
      // 53.
      EXPECT_EQ(h.value.size(), 53u);
    }
  }
}

TEST(PercentDecode, DecodesOnlyWellFormedEscapes) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%2f%2F"), "//");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%g1x"), "%g1x");
  // Each escape yields one raw byte; the three together form a single UTF-8 character.
  EXPECT_EQ(percent_decode("%e2%9c%93"), "\xe2\x9c\x93");
}

// The generator: an unchanged folder leaves the generated source untouched,
// and a folder of many files gets an index that finds every one.
TEST(EmbedAssets, RewritesOutputOnlyWhenFolderChanges) {
  test::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "in";
  fs::create_directories(dir / "sub");
  // Each temporary stream closes at the end of its statement, so the contents are on disk before
  // the generator runs.
  for (int i = 0; i < 300; ++i)
    std::ofstream(dir / "sub" / ("f" + std::to_string(i) + ".txt")) << i;
  fs::path out = fs::path(tmp.path()) / "out.cpp";
  std::string cmd = std::string(VELQUIN_EMBED_ASSETS) + " '" + dir.string() + "' '" + out.string() +
                    "' ns::table";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto first = fs::last_write_time(out);
  std::string first_body = read_file(out);
  EXPECT_NE(first_body.find("const AssetTable& table()"), std::string::npos);

  // Backdating by an hour makes a rewrite visible even where file times are coarse. The time is
  // read back because the file system may round it.
  fs::last_write_time(out, first - std::chrono::hours(1));
  auto backdated = fs::last_write_time(out);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(fs::last_write_time(out), backdated);

  // Opening the stream truncates the file, so its content changes from "0" to "changed" while the
  // set of paths stays the same.
  std::ofstream(dir / "sub" / "f0.txt") << "changed";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_NE(read_file(out), first_body);

  // The generated index finds each of the 300 paths, and nothing else.
  std::smatch m;
  // The Asset entries built below hold views into these strings, so the vector must outlive them
  // and stay unmodified once they exist.
  std::vector<std::string> paths;
  std::regex entry_re("\\{\"(/sub/f[0-9]+\\.txt)\", kData[0-9]+, [0-9]+\\}");
  for (std::sregex_iterator it(first_body.begin(), first_body.end(), entry_re), end; it != end;
       ++it)
    paths.push_back((*it)[1]);
  ASSERT_EQ(paths.size(), 300u);
  // Finds the array initializer with this name in the generated source, turns its commas into
  // spaces and reads integers until none is left. Signed values are needed because a negative slot
  // marks an empty one.
  auto numbers = [&](const std::string& name) {
    std::regex re(name + "\\[\\] = \\{([^}]*)\\}");
    EXPECT_TRUE(std::regex_search(first_body, m, re)) << name;
    std::vector<long long> out;
    std::istringstream in(std::regex_replace(m[1].str(), std::regex(","), " "));
    for (long long v; in >> v;) out.push_back(v);
    return out;
  };
  auto disp_raw = numbers("kDisplacements");
  auto slots_raw = numbers("kSlots");
  // The seed is the number right after kSlots in the generated text; lookups work only with the
  // seed the index was built with.
  ASSERT_TRUE(std::regex_search(first_body, m, std::regex("kSlots, ([0-9]+)ull")));
  std::uint64_t seed = std::stoull(m[1]);
  std::vector<std::uint32_t> disp(disp_raw.begin(), disp_raw.end());
  std::vector<std::int32_t> slots(slots_raw.begin(), slots_raw.end());
  std::vector<Asset> entries;
  // Order matters, since the slots hold indexes into this list. Data and size stay empty because
  // find compares only paths.
  for (const auto& p : paths) entries.push_back({p, {}, 0});
  AssetTable table(entries, disp, slots, seed, {});
  for (size_t i = 0; i < paths.size(); ++i)
    EXPECT_EQ(table.find(paths[i]), &entries[i]) << paths[i];
  // An unknown path still hashes to some slot, so it is rejected either by a negative index or by
  // the final path comparison.
  for (const char* other : {"/sub/f300.txt", "/sub/", "/f1.txt", "sub/f1.txt"})
    EXPECT_EQ(table.find(other), nullptr) << other;
}

}  // namespace
}  // namespace velquin::framework
