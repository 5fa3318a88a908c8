#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "base/ascii.hpp"
#include "base/datadir.hpp"
#include "base/error.hpp"
#include "base/memory.hpp"
#include "base/sqlite.hpp"
#include "base/static_text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "tests/harness/temp_dir.hpp"

namespace velquin::base {
namespace {

TEST(Error, WrapKeepsKindAndCause) {
  Error inner = NoRowsError();
  Error outer = wrap("failed to get collection", wrap("query", inner));
  EXPECT_EQ(outer.text(), "failed to get collection: query: sql: no rows in result set");
  EXPECT_TRUE(outer.is(ErrorKind::kNoRows));
  EXPECT_EQ(outer.cause(), "sql: no rows in result set");
}

// Only A-Z fold: bytes outside ASCII compare as themselves in any locale.
TEST(ASCII, FoldsOnlyLatinLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"BEARER", "bearer", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 0x20 but are not letters
      {"@", "`", false},
      {"\xC9", "\xE9", false},  // Latin-1 E-acute and e-acute
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii::EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    const bool less = ascii::LessFold{}(c.a, c.b), greater = ascii::LessFold{}(c.b, c.a);
    EXPECT_EQ(!less && !greater, c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ascii::ToLower("HTTPS://Ex\xC9.COM"), "https://ex\xC9.com");
  EXPECT_TRUE(ascii::StartsWithFold("Cache-Control: max-age=5", "cache-control:"));
  EXPECT_FALSE(ascii::StartsWithFold("Cache", "cache-control:"));
  // Unsigned bytes: a byte above 0x7F sorts after every ASCII letter.
  EXPECT_TRUE(ascii::LessFold{}("Z", "\xC9"));
  EXPECT_TRUE(ascii::LessFold{}("ab", "ABC"));
}

TEST(UUID, Version4Form) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = NewUUID();
    ASSERT_TRUE(IsUUID(u)) << u;
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u, [&] { std::string l = u; for (auto& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_FALSE(IsUUID("not-a-uuid"));
}

TEST(UTF8, LossyReplacesEachIllFormedSubpart) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one subpart.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // Surrogates and overlongs are ill-formed byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      // Past runs of ASCII read eight bytes at a time.
      {"0123456789\xFF" "abcdefgh", "0123456789\xEF\xBF\xBD" "abcdefgh"},
      {"01234567\xC3\xA9" "01234567", "01234567\xC3\xA9" "01234567"},
      {"0123456789abcde\xC3", "0123456789abcde\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8Lossy(c.in), c.want) << c.in;
    EXPECT_EQ(IsValidUTF8(c.in), c.in == c.want) << c.in;
  }
}

TEST(UTF8, TrimSpaceUnicode) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0\xE3\x80\x80x\xE2\x80\x83"), "x");  // NBSP, ideographic, em space
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("   "), "");
}

const std::string kFFFD = "\xEF\xBF\xBD";

// A text bounded to `max` bytes, and what it must come back as.
struct BoundedCase {
  std::string in;
  size_t max;
  std::string want;
};

TEST(UTF8, ShortPrintableKeepsOneSafeLine) {
  const std::string& fffd = kFFFD;
  const BoundedCase cases[] = {
      {"plain text", 100, "plain text"},
      {"", 10, ""},
      {"a\nb\r\nc\td", 100, "a b  c d"},
      {"\x1b[31mred\x1b[0m", 100, fffd + "[31mred" + fffd + "[0m"},
      {"\n[sidecar] PORT: 1\n", 100, " [sidecar] PORT: 1 "},
      {std::string("nul\0bel\a del\x7f", 13), 100, "nul" + fffd + "bel" + fffd + " del" + fffd},
      {"c1 \xC2\x9B" "2J", 100, "c1 " + fffd + "2J"},  // CSI as one C1 character
      {"bidi \xE2\x80\xAE" "evil\xE2\x81\xA6", 100, "bidi " + fffd + "evil" + fffd},
      {"sep\xE2\x80\xA8line", 100, "sep line"},
      {"bad \xFF\xC3(", 100, "bad " + fffd + fffd + "("},
      {"caf\xC3\xA9 ok", 100, "caf\xC3\xA9 ok"},
      {"abcdef", 4, "abcd\xE2\x80\xA6"},
      {"ab\xC3\xA9", 3, "ab\xE2\x80\xA6"},  // never half a character
      {"ab\x1b", 4, "ab\xE2\x80\xA6"},       // nor half a replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortPrintable(c.in, c.max), c.want) << testing::PrintToString(c.in);
  }
  // A megabyte of hostile text comes back short, valid and without a control.
  std::string page;
  while (page.size() < (1 << 20)) page += "\x1b]0;title\x07\r\n[sidecar] PORT: 1\n\xFF";
  const std::string shown = ShortPrintable(page, 256);
  EXPECT_LE(shown.size(), 256u + 3);
  EXPECT_TRUE(IsValidUTF8(shown));
  for (unsigned char ch : shown) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << shown;
}

TEST(UTF8, StorableTextKeepsEverythingADatabaseTextHolds) {
  const std::string& fffd = kFFFD;
  const BoundedCase cases[] = {
      {"curl/8.0 caf\xC3\xA9", 100, "curl/8.0 caf\xC3\xA9"},
      {"\xFF", 100, fffd},
      {"\xFF\xFE", 100, fffd + fffd},
      {"lone \xC3", 100, "lone " + fffd},
      {"\xED\xA0\x80", 100, fffd + fffd + fffd},  // a surrogate
      {std::string("/a\0b", 4), 100, "/a\\x00b"},
      // Controls other than NUL are text a column holds.
      {"tab\tline\n\x1b", 100, "tab\tline\n\x1b"},
      {"abcdef", 4, "abcd\xE2\x80\xA6"},
      {std::string("ab\0", 3), 5, "ab\xE2\x80\xA6"},  // never half an escape
      {"a\xFF", 3, "a\xE2\x80\xA6"},                  // nor half a replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StorableText(c.in, c.max), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Time, RFC3339Writer) {
  EXPECT_EQ(Time().RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).RFC3339(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 1).RFC3339(), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 0, 2 * 3600).RFC3339(), "2023-11-15T00:13:20+02:00");
  EXPECT_EQ(Time::FromUnix(1700000000, 0, -(5 * 3600 + 30 * 60)).RFC3339(),
            "2023-11-14T16:43:20-05:30");
  EXPECT_EQ(Time::FromUnix(951782400).RFC3339(), "2000-02-29T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).SQLiteText(), "2023-11-14 22:13:20.12+00:00");
  EXPECT_EQ(Time::FromUnix(1700000000, 0, -3600).SQLiteText(), "2023-11-14 21:13:20-01:00");
}

TEST(Time, RFC3339Parser) {
  for (std::string s : {"2023-11-14T22:13:20.12Z", "2023-11-15T00:13:20+02:00",
                        "0001-01-01T00:00:00Z", "2024-02-29T23:59:59.999999999-07:00"}) {
    auto t = Time::ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(t->RFC3339(), s);
  }
  auto t = Time::ParseRFC3339("2023-11-15T00:13:20+02:00");
  EXPECT_EQ(t->Unix(), 1700000000);
  EXPECT_EQ(t->Offset(), 7200);
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time::ParseRFC3339("2023-11-14t22:13:20.1234567891z")->Nanosecond(), 123456789);
  for (std::string bad : {"", "2023-11-14", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0200",
                          "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
  }
}

TEST(DataDir, FolderAndFilesArePrivate) {
  test::TempDir tmp;
  auto dir = DataDir({.xdg_config_home = tmp.path() + "/cfg", .home = tmp.path() + "/home"});
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, tmp.path() + "/cfg/com.velquin.app");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string f = *dir + "/.port";
  ASSERT_TRUE(WritePrivateFile(f, "1234"));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config.
  EXPECT_EQ(*DataDir({.xdg_config_home = "relative", .home = tmp.path() + "/home"}),
            tmp.path() + "/home/.config/com.velquin.app");
  EXPECT_EQ(DataDir({.xdg_config_home = "relative", .home = ""}).error().text(),
            "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

// A link in a private file's place is never followed: its target, perhaps a
// file of the user's elsewhere, keeps its mode and its content, and a link to
// nothing makes no file.
TEST(DataDir, PrivateFilesDoNotFollowALinkInTheirPlace) {
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  struct Case {
    const char* name;
    std::function<Status(const std::string&)> run;
  } cases[] = {
      {"MakePrivate", [](const std::string& p) { return MakePrivate(p); }},
      {"WritePrivateFile", [](const std::string& p) { return WritePrivateFile(p, "1234"); }},
      {"OpenPrivate",
       [](const std::string& p) -> Status {
         auto fd = OpenPrivate(p, O_WRONLY | O_CREAT | O_APPEND);
         if (!fd) return fail(fd.error());
         ::close(*fd);
         return {};
       }},
  };
  for (const auto& c : cases) {
    for (bool dangling : {false, true}) {
      test::TempDir tmp;
      const std::string target = tmp.file("elsewhere"), link = tmp.file("app.log");
      if (!dangling) {
        test::WriteFile(target, "theirs");
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
      }
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      EXPECT_FALSE(c.run(link)) << c.name << " " << dangling;
      struct stat st {};
      ASSERT_EQ(::lstat(link.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
      if (dangling) {
        EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
      } else {
        EXPECT_EQ(mode_of(target), 0644u) << c.name;
        EXPECT_EQ(test::ReadFile(target), "theirs") << c.name;
      }
    }
  }
  // The file itself is tightened; a missing one is no fault.
  test::TempDir tmp;
  const std::string file = tmp.file("app.log.old");
  EXPECT_TRUE(MakePrivate(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  test::WriteFile(file, "older");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  EXPECT_TRUE(MakePrivate(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(test::ReadFile(file), "older");
}

constexpr std::string_view kTextHead = "a\nb";
constexpr std::string_view kTextEnd = ";\n";
constexpr std::string_view kEmptyText = "";

TEST(StaticText, JoinsPartsAndWritesCrlfLineEnds) {
  constexpr std::string_view joined = kJoined<kTextHead, kEmptyText, kTextEnd>;
  static_assert(joined == "a\nb;\n");
  static_assert(kCrlf<kTextHead> == "a\r\nb");
  static_assert(kCrlf<kEmptyText>.empty());
  EXPECT_EQ(joined.data()[joined.size()], '\0');
  EXPECT_EQ(kCrlf<kTextEnd>, ";\r\n");
  EXPECT_EQ(kCrlf<kTextEnd>.data()[3], '\0');
}

TEST(SQLiteConnection, NumberedPlaceholdersBindByNumber) {
  test::TempDir tmp;
  auto conn = sqlite::Connection::open(tmp.path() + "/t.db");
  ASSERT_TRUE(conn) << conn.error().text();
  auto& c = **conn;
  ASSERT_TRUE(c.run("CREATE TABLE t (a TEXT, b INTEGER, c TIMESTAMP, d TEXT);"
                     "INSERT INTO t VALUES ('x', 1, '2024-01-02 03:04:05', 'p'), ('y', 2, NULL, 'q')"));
  // $3 appears before $2: SQLite's own order of first appearance would swap them.
  auto rows = c.fetch("SELECT a, b, c FROM t WHERE b = $1 AND d = $3 AND a = $2", {2, "y", "q"});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->rows[0][0].text(), "y");
  EXPECT_TRUE(rows->rows[0][2].is_null());
  EXPECT_EQ(rows->columns[2].decl_type, "TIMESTAMP");
  EXPECT_EQ(rows->columns[1].decl_type, "INTEGER");

  // A number used twice is one argument.
  rows = c.fetch("SELECT $1 || $1", {"ab"});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->rows[0][0].text(), "abab");

  auto missing = c.fetch("SELECT $2", {1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: expected 2 arguments, got 1");

  auto ex = c.run("UPDATE t SET b = b + 10 WHERE a = $1", {"x"});
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->rows_affected, 1);
  EXPECT_FALSE(c.run("INSERT INTO nope VALUES (1)"));
  EXPECT_EQ(c.run("INSERT INTO nope VALUES (1)").error().text(), "no such table: nope");
}

sqlite::FileID idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// main_file names the file SQLite holds, not what the path names later; a
// connection that refuses links refuses one anywhere on the path, and one
// that makes no file fails on a missing one.
TEST(SQLiteConnection, MainFileAndOpenOptions) {
  test::TempDir tmp;
  const std::string path = tmp.file("t.db");
  const std::string other = tmp.file("other.db");
  test::WriteFile(other, "");
  auto conn = sqlite::Connection::open(path, {.follow_links = false, .create = true});
  ASSERT_TRUE(conn) << conn.error().text();
  const sqlite::FileID opened = idOf(path);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  auto held = (*conn)->main_file();
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(*held, opened);
  EXPECT_NE(*held, idOf(path));

  ASSERT_EQ(::symlink(path.c_str(), tmp.file("link.db").c_str()), 0);
  ASSERT_EQ(::mkdir(tmp.file("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.file("real").c_str(), tmp.file("folder").c_str()), 0);
  test::WriteFile(tmp.file("real/in.db"), "");
  const std::pair<std::string, std::string> links[] = {
      {tmp.file("link.db"), path}, {tmp.file("folder/in.db"), tmp.file("real/in.db")}};
  for (const auto& [linked, target] : links) {
    auto refused = sqlite::Connection::open(linked, {.follow_links = false});
    ASSERT_FALSE(refused) << linked;
    EXPECT_TRUE(refused.error().is(ErrorKind::kInvalidInput)) << linked;
    auto followed = sqlite::Connection::open(linked);
    ASSERT_TRUE(followed) << linked << ": " << followed.error().text();
    EXPECT_EQ((*followed)->main_file().value_or(sqlite::FileID{}), idOf(target)) << linked;
  }

  auto missing = sqlite::Connection::open(tmp.file("missing.db"), {.create = false});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().is(ErrorKind::kInvalidInput));
  EXPECT_FALSE(std::filesystem::exists(tmp.file("missing.db")));
}

}  // namespace
}  // namespace velquin::base

#include "base/json.hpp"
#include "base/json_text.hpp"

namespace velquin::base {
namespace {

TEST(JSON, AnswerRules) {
  ordered_json rec;
  rec["zeta"] = "<a href='x'>&</a>";
  rec["alpha"] = "line\xE2\x80\xA8sep\xE2\x80\xA9";
  rec["bad"] = std::string("a\xFF" "b");
  EXPECT_EQ(WriteJSON(rec),
            "{\"zeta\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"alpha\":\"line\\u2028sep"
            "\\u2029\",\"bad\":\"a\xEF\xBF\xBD" "b\"}");
  json map = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(WriteJSON(map), "{\"a\":2,\"b\":1}");
  EXPECT_TRUE(ParseJSON("{\"a\":[1,2]}"));
  auto bad = ParseJSON("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("parse error at")) << bad.error().text();
  // Deep nesting is an error or a value, never a crash.
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseJSON(deep));
}

std::string nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? "[" : R"({"a":)";
  s += inner;
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
  return s;
}

TEST(JSON, NestingIsBoundedForEveryReader) {
  // A complete document nested past the bound is refused before it is built:
  // copying or writing it would recurse once per level.
  for (const auto& text : {nested(kMaxJSONDepth + 1), nested(20000)}) {
    auto ordered = ParseJSON(text);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(ordered.error().text(), "json: nesting deeper than 512 levels");
    EXPECT_EQ(ordered.error().kind(), ErrorKind::kInvalidInput);
    auto sorted = ParseSortedJSON(text);
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().text(), "json: nesting deeper than 512 levels");
  }
  auto deepest = ParseJSON(nested(kMaxJSONDepth));
  ASSERT_TRUE(deepest) << deepest.error().text();
  ordered_json copy = *deepest;  // the walks a parsed value meets
  EXPECT_EQ(WriteJSON(copy), nested(kMaxJSONDepth));
  auto sorted = ParseSortedJSON(R"({"b":1,"a":[true,null,"x",1.5]})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(WriteJSON(*sorted), R"({"a":[true,null,"x",1.5],"b":1})");
}

TEST(JSON, ParseErrorsQuoteNoInput) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"({"url":"postgres://u:hunter2@h/db)",
       "parse error at line 1, column 34: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {R"({"password":hunter2})",
       "parse error at line 1, column 13: syntax error while parsing value - invalid literal"},
      // A token that poses as the grammar's tail is not kept either.
      {R"({"hunter2'; expected end of input)",
       "parse error at line 1, column 34: syntax error while parsing object key - invalid string: "
       "missing closing quote; expected string literal"},
      {R"({"a" "hunter2"})",
       "parse error at line 1, column 14: syntax error while parsing object separator - unexpected "
       "string literal; expected ':'"},
      {R"({"a":1e99999})", "number overflow"},
      {"{\"a\":\"hunter2\x01\"}",
       "parse error at line 1, column 14: syntax error while parsing value - invalid string: control "
       "character U+0001 (SOH) must be escaped to \\u0001"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.want) << c.text;
    EXPECT_EQ(r.error().text().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace velquin::base

namespace velquin::base {
namespace {

// The straight writers against the library itself, on texts that hit every
// escape, the HTML rules and ill-formed UTF-8, and on random bytes.
TEST(JSON, StraightTextWritersMatchTheLibrary) {
  std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("\x00\x01\x1f\x7f", 4),
      "\b\f\n\r\t",
      "<a href='x'>&amp;</a>",
      "line\xE2\x80\xA8sep\xE2\x80\xA9 dash\xE2\x80\x94",
      "\xE2\x80",                 // cut short after the lead byte
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      "a\xFF" "b",
      "\xED\xA0\x80",             // a surrogate's encoding
      "\xC0\xAF",                 // overlong
  };
  // Plain texts of every length around the 8-byte blocks, each with one
  // byte that needs care (or one just beside those) at every place.
  for (size_t n = 1; n <= 26; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (char c : std::string("\"\\<>&\x1f\x20\x7f\x80\xE2\x00~/", 13)) {
        std::string s(n, 'k');
        s[at] = c;
        texts.push_back(std::move(s));
      }
    }
    texts.emplace_back(n, 'p');
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 12, '\0');
    for (auto& c : s) c = static_cast<char>(rng() % 4 == 0 ? "\"\\<>&\n\xE2\x80\xA8"[rng() % 10] : rng());
    texts.push_back(std::move(s));
  }
  // Long texts, written into room counted for them, of each kind of escape.
  for (std::string_view unit : {"\"", "\\", "\n", "\x01", "<", "\xE2\x80\xA8", "\xE2\x80\x94",
                                "a\"b<c\x1f\xE2\x80\xA9" "d&\t"}) {
    std::string s;
    while (s.size() <= 5000) s += unit;
    texts.push_back(std::move(s));
  }
  for (const auto& t : texts) {
    std::string out = "x";
    AppendJSONText(out, t);
    EXPECT_EQ(out, "x" + WriteJSON(ordered_json(t))) << testing::PrintToString(t);
    std::string plain;
    std::optional<std::string> want;
    try {
      want = ordered_json(t).dump();
    } catch (const nlohmann::json::exception&) {
    }
    EXPECT_EQ(AppendPlainJSONText(plain, t), want.has_value()) << testing::PrintToString(t);
    EXPECT_EQ(plain, want.value_or("")) << testing::PrintToString(t);
    // Copied in place only when nothing needs an escape, within its room.
    std::string room(t.size() + 18 + 8, '#');
    const char* end = CopyPlainJSONText(room.data(), t);
    EXPECT_EQ(end != nullptr, IsPlainJSONText(t)) << testing::PrintToString(t);
    if (end != nullptr) {
      EXPECT_EQ(std::string(room.c_str(), end), WriteJSON(ordered_json(t)));
    }
    EXPECT_EQ(room.substr(t.size() + 18), "########") << testing::PrintToString(t);
  }
}

// The shell's writers: the plain escapes, ill-formed UTF-8 as U+FFFD, never a
// throw; the same bytes as the library writes for the repaired text, and the
// same replacement rule as the library's own.
TEST(JSONText, PlainLossyWritesEveryTextAsValidJSON) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<&>", R"("<&>")"},
      {"Caf\xE9", "\"Caf\xEF\xBF\xBD\""},
      {"a\"\xFF\n", "\"a\\\"\xEF\xBF\xBD\\n\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendPlainJSONTextLossy(out, c.in);
    EXPECT_EQ(out, "x" + c.want) << testing::PrintToString(c.in);
  }
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string t(rng() % 16, '\0');
    for (auto& c : t)
      c = static_cast<char>(rng() % 3 == 0 ? "\"\\\n\xC3\xE2\x80\xBF\xFF"[rng() % 8] : rng());
    std::string out;
    AppendPlainJSONTextLossy(out, t);
    EXPECT_EQ(out, json(ToValidUTF8Lossy(t)).dump()) << testing::PrintToString(t);
    EXPECT_EQ(out, json(t).dump(-1, ' ', false, json::error_handler_t::replace))
        << testing::PrintToString(t);
    json doc = {{"a key longer than any text here", t}, {t, json::array({t, 1})}};
    const std::string written = WritePlainJSON(doc);
    EXPECT_TRUE(IsValidUTF8(written)) << testing::PrintToString(t);
    auto back = ParseSortedJSON(written);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ((*back)["a key longer than any text here"], ToValidUTF8Lossy(t));
  }
}

TEST(SQLiteConnection, QueryEachReadsRowByRowIntoReusedCells) {
  test::TempDir tmp;
  auto conn = sqlite::Connection::open(tmp.path() + "/t.db");
  ASSERT_TRUE(conn) << conn.error().text();
  auto& c = **conn;
  ASSERT_TRUE(c.run("CREATE TABLE t (a TEXT, b INTEGER, c TIMESTAMP);"
                     "INSERT INTO t VALUES ('a long text that lives on the heap', 1, NULL), "
                     "('y', NULL, '2024-01-02 03:04:05'), (NULL, 3, 'z')"));
  const std::string q = "SELECT a, b, c FROM t WHERE b IS NULL OR b >= $1 ORDER BY rowid";
  auto all = c.fetch(q, {1});
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::vector<sql::Value>> seen;
  auto st = c.fetch_each(q, {1}, [&](const std::vector<sql::Column>& cols, std::vector<sql::Value>& row) {
    EXPECT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[2].decl_type, "TIMESTAMP");
    seen.push_back(row);
    row.clear();  // a callback may take cells away
    return true;
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(seen, all->rows);

  int calls = 0;
  ASSERT_TRUE(c.fetch_each(q, {1}, [&](const auto&, auto&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
  // The statement was reset: the connection serves the next call.
  EXPECT_TRUE(c.run("UPDATE t SET b = 4 WHERE b = 3"));
  auto bad = c.fetch_each("SELECT nope FROM t", {}, [](const auto&, auto&) { return true; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such column: nope");
}

// A row callback may run other statements: a kept statement still stepping
// for a call further up survives the bound on kept statements, and a plain
// query may run its own text again.
TEST(SQLiteConnection, RowCallbacksMayRunOtherStatements) {
  test::TempDir tmp;
  auto conn = sqlite::Connection::open(tmp.path() + "/t.db");
  ASSERT_TRUE(conn) << conn.error().text();
  auto& c = **conn;
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3)"));

  auto number = [](const sqlite::Row& row, int64_t& out) -> Status {
    auto v = row.i64(0);
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
  std::vector<int64_t> outer;
  std::vector<int64_t> inner;
  auto st = c.query_cached("SELECT n FROM t WHERE n >= ?1 ORDER BY n", {1}, [&](const sqlite::Row& row) {
    int64_t n = 0;
    if (auto st = number(row, n); !st) return st;
    outer.push_back(n);
    if (n != 1) return Status{};
    // More distinct texts than the connection keeps.
    for (int i = 0; i < 300; ++i) {
      int64_t got = 0;
      auto q = c.query_cached("SELECT ?1 + " + std::to_string(i), {n},
                              [&](const sqlite::Row& r) { return number(r, got); });
      if (!q) return q;
      inner.push_back(got);
    }
    return Status{};
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(outer, (std::vector<int64_t>{1, 2, 3}));
  ASSERT_EQ(inner.size(), 300u);
  EXPECT_EQ(inner.front(), 1);
  EXPECT_EQ(inner.back(), 300);

  const std::string same = "SELECT n FROM t WHERE n <= ?2 AND n >= ?1 ORDER BY n";
  std::vector<std::pair<int64_t, int64_t>> pairs;
  st = c.query(same, {1, 2}, [&](const sqlite::Row& row) {
    int64_t a = 0;
    if (auto st = number(row, a); !st) return st;
    return c.query(same, {1, 2}, [&](const sqlite::Row& r) {
      int64_t b = 0;
      if (auto st = number(r, b); !st) return st;
      pairs.emplace_back(a, b);
      return Status{};
    });
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(pairs, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));

  // Both faces bind by number and want every argument a statement names.
  auto missing = c.execute("UPDATE t SET n = ?2 WHERE n = ?1", {1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sql: expected 2 arguments, got 1");
}

// A big block freed once must not send later big blocks into the arenas,
// where the free end of a thread's arena is out of any trim's reach.
TEST(Memory, BigBlocksKeepTheirOwnMappingAfterABigFree) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's allocator replaces glibc's, whose mallinfo2 then stays at 0";
#endif
  LimitRetainedMemory();
  std::thread([] {
    void* big = std::malloc(16 << 20);
    ASSERT_NE(big, nullptr);
    std::free(big);  // would raise the mapping threshold to its size
    for (const size_t size : {size_t{512} << 10, size_t{1} << 20, size_t{8} << 20}) {
      const size_t mapped = ::mallinfo2().hblks;
      void* block = std::malloc(size);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(::mallinfo2().hblks, mapped + 1) << size << " bytes came from an arena";
      std::free(block);
      EXPECT_EQ(::mallinfo2().hblks, mapped) << size << " bytes were kept mapped";
    }
  }).join();
}

}  // namespace
}  // namespace velquin::base
