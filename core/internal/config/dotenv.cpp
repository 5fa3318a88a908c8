// Our `.env` reader: KEY=VALUE lines, "#" comments, an optional "export "
// prefix, and single-, double- or back-quoted values (double quotes expand
// \n, \r, \t, \" and \\). Unquoted values end at " #".
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"

namespace velquin::config {

namespace fs = std::filesystem;

namespace {

// Also takes "\r" off the end, which is how lines ending in "\r\n" are handled. The result is a
// view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool valid_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    // isalnum is undefined for negative values, which a plain char can hold for non-ASCII bytes;
    // hence the cast.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

// Parses the whole text; a malformed line fails the file, as nothing half-read should apply.
base::Result<std::vector<std::pair<std::string, std::string>>> parse(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a line end; pos then moves one past the text and the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = trim(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    ++lineno;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    auto eq = line.find_first_of("=:");
    if (eq == std::string_view::npos) {
      return base::fail("unexpected character in line " + std::to_string(lineno));
    }
    std::string key(trim(line.substr(0, eq)));
    if (!valid_key(key)) return base::fail("invalid key in line " + std::to_string(lineno));
    std::string_view rest = trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'' || rest.front() == '`')) {
      const char q = rest.front();
      // A quoted value may run over several lines.
      std::string buf(rest.substr(1));
      size_t close = std::string::npos;
      // Looks for the closing quote, and while there is none appends the next line and scans again
      // from the start. It ends with the quote found or the text used up.
      for (;;) {
        for (size_t i = 0; i < buf.size(); ++i) {
          // Steps over an escaped character so that \" does not close the value. In the other two
          // quote styles a backslash protects nothing.
          if (q == '"' && buf[i] == '\\' && i + 1 < buf.size()) {
            ++i;
            continue;
          }
          if (buf[i] == q) {
            close = i;
            break;
          }
        }
        if (close != std::string::npos || pos >= text.size()) break;
        size_t nl2 = text.find('\n', pos);
        if (nl2 == std::string::npos) nl2 = text.size();
        std::string_view more = std::string_view(text).substr(pos, nl2 - pos);
        if (!more.empty() && more.back() == '\r') more.remove_suffix(1);
        buf += "\n";
        buf += more;
        // Moves the outer loop's position too, so parsing goes on after the line with the closing
        // quote.
        pos = nl2 + 1;
      }
      if (close == std::string::npos) {
        return base::fail("unterminated quoted value in line " + std::to_string(lineno));
      }
      // What follows the closing quote is dropped, so "a" # note gives a.
      std::string raw = buf.substr(0, close);
      if (q == '"') {
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            switch (n) {
              case 'n': value += '\n'; break;
              case 'r': value += '\r'; break;
              case 't': value += '\t'; break;
              default: value += n; break;
            }
          } else {
            value += raw[i];
          }
        }
      } else {
        value = raw;
      }
    } else {
      // The blank is part of the mark, so a#b stays whole.
      auto hash = rest.find(" #");
      value = std::string(trim(hash == std::string_view::npos ? rest : rest.substr(0, hash)));
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

// The whole file is parsed before the first variable is set, so a failure leaves the environment
// as it was.
base::Status LoadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::fail("open " + path + ": cannot read", base::ErrorKind::kNotFound);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::fail("read " + path + ": failed");
  auto pairs = parse(ss.str());
  if (!pairs) return base::fail(pairs.error());
  for (const auto& [k, v] : *pairs) {
    // When a key occurs twice in the file the first one wins, as the second finds it already set.
    if (std::getenv(k.c_str()) == nullptr) ::setenv(k.c_str(), v.c_str(), 0);
  }
  return {};
}

void LoadDotEnv() {
  // A failure of any kind goes on to the search. A malformed .env here is found again in its first
  // round and ends it, so no other file takes its place.
  if (LoadEnvFile(".env")) return;
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return;
  for (int i = 0; i < 5; ++i) {
    for (const fs::path& candidate : {dir / ".env", dir / "core" / ".env"}) {
      // Does not follow links, so a link whose target is gone still counts as present and ends the
      // search.
      if (fs::exists(fs::symlink_status(candidate, ec))) {
        (void)LoadEnvFile(candidate.string());
        return;
      }
    }
    fs::path parent = dir.parent_path();
    // The root folder is its own parent.
    if (parent == dir) return;
    dir = parent;
  }
}

}  // namespace velquin::config
