#include "internal/import_export/collection_text.hpp"

#include <charconv>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace velquin::importexport {

namespace {

// A pull reader over JSON text, as strict as the document parser: text the
// parser refuses, and nesting past kMaxJSONDepth, stop it. Every read returns
// false once it has stopped, and nothing read after that counts.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool fail() {
    failed_ = true;
    return false;
  }
  bool failed() const { return failed_; }

  // The next value's first character after white space; '\0' at the end.
  char peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool atEnd() {
    peek();
    return p_ == end_;
  }
  const char* pos() const { return p_; }
  // The text from `p` (a position of this text) to its end.
  std::string_view rest(const char* p) const {
    return std::string_view(p, static_cast<size_t>(end_ - p));
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return fail();
    }
    p_ += word.size();
    return true;
  }

  // A text value (peek() gave '"'), decoded into `out` unless it is null.
  bool text(std::string* out) {
    ++p_;
    const char* start = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->assign(start, p_);
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) break;
      ++p_;
    }
    if (out) out->assign(start, p_);
    return escapedRest(out);
  }

  // A member name, valid until the next read.
  bool key(std::string_view& out) {
    if (peek() != '"') return fail();
    const char* start = p_ + 1;
    const char* q = start;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q < end_ && *q == '"') {
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    if (!text(&key_)) return false;
    out = key_;
    return true;
  }

  // An object's members, each handed to `member(name)`, which reads its value.
  template <class F>
  bool object(F&& member) {
    if (peek() != '{') return fail();
    ++p_;
    if (++depth_ > kMaxJSONDepth) return fail();
    if (peek() == '}') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      std::string_view name;
      if (!key(name)) return false;
      if (peek() != ':') return fail();
      ++p_;
      if (!member(name) || failed_) return fail();
      const char c = peek();
      if (p_ == end_) return fail();
      ++p_;
      if (c == ',') continue;
      if (c == '}') break;
      return fail();
    }
    --depth_;
    return true;
  }

  // An array's elements, each read by `element()`.
  template <class F>
  bool array(F&& element) {
    if (peek() != '[') return fail();
    ++p_;
    if (++depth_ > kMaxJSONDepth) return fail();
    if (peek() == ']') {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      if (!element() || failed_) return fail();
      const char c = peek();
      if (p_ == end_) return fail();
      ++p_;
      if (c == ',') continue;
      if (c == ']') break;
      return fail();
    }
    --depth_;
    return true;
  }

  // Any value, checked and passed over.
  bool skip() {
    switch (peek()) {
      case '"':
        return text(nullptr);
      case '{':
        return object([this](std::string_view) { return skip(); });
      case '[':
        return array([this] { return skip(); });
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

 private:
  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int codeUnit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // The rest of a text from its first escape or control character.
  bool escapedRest(std::string* out) {
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail();
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (++p_ == end_) return fail();
      const char e = *p_++;
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          return fail();
      }
      if (e != 'u') {
        if (out) out->push_back(plain);
        continue;
      }
      int cp = codeUnit();
      if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return fail();
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate stands only before a low one.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
        p_ += 2;
        const int low = codeUnit();
        if (low < 0xDC00 || low > 0xDFFF) return fail();
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) base::AppendRune(*out, static_cast<char32_t>(cp));
    }
    return fail();
  }

  bool digits() {
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail();
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return true;
  }

  // A number of the grammar whose value the parser can hold: one it would
  // read as infinite (or that rounds to nothing here) stops the reader.
  bool number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integer = false;
    }
    if (integer && p_ - start <= 300) return true;
    double v = 0;
    auto r = std::from_chars(start, p_, v);
    if (r.ec != std::errc() || r.ptr != p_) return fail();
    return true;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool failed_ = false;
  std::string key_;
};

// The collection's records, read as ReadPostmanCollectionDocument reads the
// document: a later member of the same name wins, a null reads as absent,
// keys nothing reads strictly take any value. Any value of a type the records
// refuse stops it (the full reader then words the error).
class CollectionScanner : public Scanner {
 public:
  using Scanner::Scanner;

  // A text member; null reads as empty.
  bool text(std::string& out) {
    const char c = peek();
    if (c == '"') return Scanner::text(&out);
    if (c == 'n') {
      out.clear();
      return literal("null");
    }
    return fail();
  }

  // A member nothing reads strictly: a text is kept, any other value dropped.
  bool looseText(std::string& out) {
    if (peek() == '"') return Scanner::text(&out);
    out.clear();
    return skip();
  }

  // A member of any value, as the document holds it.
  bool value(ordered_json& out) {
    const char c = peek();
    if (c == '"') {
      std::string s;
      if (!Scanner::text(&s)) return false;
      out = std::move(s);
      return true;
    }
    if (c == 'n') {
      out = nullptr;
      return literal("null");
    }
    const char* start = pos();
    if (!skip()) return false;
    auto v = base::ParseJSON(std::string_view(start, static_cast<size_t>(pos() - start)));
    if (!v) return fail();
    out = std::move(*v);
    return true;
  }

  // A list of objects of T, each member read by `member(T&, name)`; null is none.
  template <class T, class F>
  bool list(std::vector<T>& out, F&& member) {
    out.clear();
    if (peek() == 'n') return literal("null");
    return array([&] {
      T& e = out.emplace_back();
      return object([&](std::string_view name) { return member(e, name); });
    });
  }

  // An object member read into a fresh T; null leaves none.
  template <class T, class F>
  bool optionalObject(std::optional<T>& out, F&& read) {
    out.reset();
    if (peek() == 'n') return literal("null");
    return read(out.emplace());
  }

  bool auth(PostmanAuth& a) {
    auto param = [this](PostmanAuthParam& p, std::string_view name) {
      if (name == "key") return text(p.Key);
      if (name == "value") return value(p.Value);
      if (name == "type") return looseText(p.Type);
      return skip();
    };
    return object([&](std::string_view name) {
      if (name == "type") return text(a.Type);
      if (name == "basic") return list(a.Basic, param);
      if (name == "bearer") return list(a.Bearer, param);
      if (name == "apikey") return list(a.Apikey, param);
      return skip();
    });
  }

  bool body(PostmanBody& b) {
    return object([&](std::string_view name) {
      if (name == "mode") return text(b.Mode);
      if (name == "raw") return text(b.Raw);
      if (name == "urlencoded") {
        return list(b.Urlencoded, [this](PostmanUrlEncoded& u, std::string_view k) {
          if (k == "key") return text(u.Key);
          if (k == "value") return text(u.Value);
          if (k == "type") return looseText(u.Type);
          return skip();
        });
      }
      if (name == "formdata") {
        return list(b.Formdata, [this](PostmanFormData& f, std::string_view k) {
          if (k == "key") return text(f.Key);
          if (k == "value") return text(f.Value);
          if (k == "type") return text(f.Type);
          if (k == "src") return src(f.Src);
          return skip();
        });
      }
      return skip();
    });
  }

  // A form field's file path: a text, or the first of a list when a text.
  bool src(std::string& out) {
    out.clear();
    const char c = peek();
    if (c == '"') return Scanner::text(&out);
    if (c != '[') return skip();
    bool first = true;
    return array([&] {
      if (first && peek() == '"') {
        first = false;
        return Scanner::text(&out);
      }
      first = false;
      return skip();
    });
  }

  // The URL: a text, an object with a `raw` text and no path variables as
  // that text, any other value as itself.
  bool url(ordered_json& out) {
    const char c = peek();
    if (c != '{') return value(out);
    const char* start = pos();
    std::string raw;
    bool hasRaw = false, plain = true;
    const bool read = object([&](std::string_view name) {
      if (name == "raw") {
        hasRaw = peek() == '"';
        return hasRaw ? Scanner::text(&raw) : skip();
      }
      if (name == "variable") {
        if (peek() != '[') {
          plain = true;
          return skip();
        }
        size_t n = 0;
        const bool ok = array([&] {
          ++n;
          return skip();
        });
        plain = n == 0;
        return ok;
      }
      return skip();
    });
    if (!read) return false;
    if (hasRaw && plain) {
      out = std::move(raw);
      return true;
    }
    auto v = base::ParseJSON(std::string_view(start, static_cast<size_t>(pos() - start)));
    if (!v) return fail();
    out = std::move(*v);
    return true;
  }

  bool headers(std::vector<PostmanHeader>& out) {
    if (peek() == '"') {
      std::string t;
      if (!Scanner::text(&t)) return false;
      out = HeadersFromText(t);
      return true;
    }
    return list(out, [this](PostmanHeader& h, std::string_view k) {
      if (k == "key") return text(h.Key);
      if (k == "value") return text(h.Value);
      if (k == "type") return looseText(h.Type);
      if (k == "description") return looseText(h.Description);
      return skip();
    });
  }

  bool request(PostmanRequest& q) {
    return object([&](std::string_view name) {
      if (name == "method") return text(q.Method);
      if (name == "header") return headers(q.Header);
      if (name == "body") {
        return optionalObject(q.Body, [this](PostmanBody& b) { return body(b); });
      }
      if (name == "url") return url(q.URL);
      if (name == "auth") {
        return optionalObject(q.Auth, [this](PostmanAuth& a) { return auth(a); });
      }
      return skip();
    });
  }

  // `depth` counts the folder levels above the item, from 1 for top-level items.
  bool item(PostmanItem& it, int depth) {
    return object([&](std::string_view name) {
      if (name == "name") return text(it.Name);
      if (name == "item") {
        it.Item.reset();
        if (peek() == 'n') return literal("null");
        if (depth > kMaxFolderDepth) return fail();
        return items(it.Item.emplace(), depth + 1);
      }
      if (name == "request") {
        if (peek() == '"') {
          // A request given as its URL alone is a GET of that URL.
          std::string u;
          if (!Scanner::text(&u)) return false;
          it.Request.emplace();
          it.Request->Method = "GET";
          it.Request->URL = std::move(u);
          return true;
        }
        return optionalObject(it.Request, [this](PostmanRequest& q) { return request(q); });
      }
      if (name == "auth") {
        return optionalObject(it.Auth, [this](PostmanAuth& a) { return auth(a); });
      }
      return skip();
    });
  }

  // The items are read into a list kept for their level and then moved into
  // one of the right size, so a list is not moved again and again as it
  // grows. A long list is counted first and read straight into its own:
  // two lists of it at once would cost more than the counting.
  bool items(std::vector<PostmanItem>& out, int depth) {
    auto& read = levels_[static_cast<size_t>(depth)];
    read.clear();
    out.clear();
    peek();
    const char* start = pos();
    std::vector<PostmanItem>* into = &read;
    const bool ok = array([&] {
      if (into == &read && read.size() == kCountedFrom) {
        out.reserve(count(start));
        for (auto& e : read) out.push_back(std::move(e));
        read.clear();
        into = &out;
      }
      return item(into->emplace_back(), depth);
    });
    if (into == &read) {
      out.reserve(read.size());
      for (auto& e : read) out.push_back(std::move(e));
      read.clear();
    }
    return ok;
  }

 private:
  static constexpr size_t kCountedFrom = 4096;

  // The elements of the array at `start`, as far as they read.
  size_t count(const char* start) const {
    Scanner s(rest(start));
    size_t n = 0;
    (void)s.array([&] {
      ++n;
      return s.skip();
    });
    return n;
  }

  // One for each folder level an item list can stand at (1 to kMaxFolderDepth + 1).
  std::vector<std::vector<PostmanItem>> levels_ =
      std::vector<std::vector<PostmanItem>>(kMaxFolderDepth + 2);
};

}  // namespace

std::optional<PostmanCollection> ReadPostmanCollectionText(std::string_view bytes) {
  // The full reader reads ill-formed UTF-8 as U+FFFD.
  if (!base::IsValidUTF8(bytes)) return std::nullopt;
  CollectionScanner s(bytes);
  PostmanCollection c;
  bool info = false, items = false;  // present and not null
  const bool read = s.object([&](std::string_view name) {
    // A top-level name may make the file an environment.
    if (name == "name") return s.fail();
    if (name == "info") {
      c.Info = {};
      info = s.peek() != 'n';
      if (!info) return s.literal("null");
      return s.object([&](std::string_view k) {
        if (k == "_postman_id") return s.looseText(c.Info.PostmanID);
        if (k == "name") return s.text(c.Info.Name);
        if (k == "schema") return s.looseText(c.Info.Schema);
        return s.skip();
      });
    }
    if (name == "auth") {
      return s.optionalObject(c.Auth, [&](PostmanAuth& a) { return s.auth(a); });
    }
    if (name == "item") {
      c.Item.clear();
      items = s.peek() != 'n';
      if (!items) return s.literal("null");
      return s.items(c.Item, 1);
    }
    return s.skip();
  });
  if (!read || s.failed() || !s.atEnd() || (!info && !items)) return std::nullopt;
  return c;
}

}  // namespace velquin::importexport
