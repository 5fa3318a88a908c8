/*
 * Converts between Postman JSON and the package's structs, and renders stored URLs as text.
 * Reading goes from bytes through ParseUploadJSON to a parsed document, from which the read
 * functions fill structs by way of one shared Reader; it remembers the first error, the code
 * carries on with empty values, and the entry point checks once at the end. Writing has two
 * routes: the ToJSON overloads build a JSON tree, while PostmanWriter appends collection text
 * directly to a string. The writer needs its calls in document order, with each BeginFolder
 * matched by an EndFolder before Close or Finish.
 */
#include "internal/import_export/postman.hpp"

#include <algorithm>
#include <cstring>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace velquin::importexport {

namespace {

// Reads record fields out of parsed JSON, keeping the first type mismatch;
// after one, every getter returns empty values.
class Reader {
 public:
  bool failed() const { return err_.has_value(); }
  base::Error error() const { return *err_; }

  void fail(std::string text) {
    // A later error doesn't replace the first, so the message names the earliest mismatch in
    // reading order.
    if (!err_) err_ = base::Error(std::move(text), base::ErrorKind::kInvalidInput);
  }
  void mismatch(const ordered_json& v, std::string_view record, std::string_view key,
                std::string_view type) {
    fail("json: cannot unmarshal " + std::string(base::JSONTypeName(v)) + " into field " +
         std::string(record) + "." + std::string(key) + " of type " + std::string(type));
  }

  // The member, or nullptr when absent or null.
  const ordered_json* find(const ordered_json& obj, const char* key) const {
    // The getters all fetch through here, so this one test is what makes them return empty values
    // after a failure.
    if (failed()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string text(const ordered_json& obj, const char* record, const char* key) {
    const auto* v = find(obj, key);
    if (v == nullptr) return "";
    if (!v->is_string()) {
      mismatch(*v, record, key, "string");
      return "";
    }
    return v->get<std::string>();
  }

  // For keys nothing reads: a value of another type is dropped, not refused.
  std::string looseText(const ordered_json& obj, const char* key) const {
    const auto* v = find(obj, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : "";
  }

  bool boolean(const ordered_json& obj, const char* record, const char* key) {
    const auto* v = find(obj, key);
    if (v == nullptr) return false;
    if (!v->is_boolean()) {
      mismatch(*v, record, key, "bool");
      return false;
    }
    return v->get<bool>();
  }

  const ordered_json* object(const ordered_json& obj, const char* record, const char* key,
                             const char* type) {
    const auto* v = find(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      mismatch(*v, record, key, type);
      return nullptr;
    }
    return v;
  }

  // The list's entries, each checked to be an object of `type`.
  const ordered_json* list(const ordered_json& obj, const char* record, const char* key,
                           const char* type) {
    const auto* v = find(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      mismatch(*v, record, key, std::string("[]") + type);
      return nullptr;
    }
    // Checking every entry up front lets callers use them as objects without further tests; a null
    // entry is refused too.
    for (const auto& e : *v) {
      if (!e.is_object()) {
        mismatch(e, record, key, type);
        return nullptr;
      }
    }
    return v;
  }

 private:
  std::optional<base::Error> err_;
};

std::vector<PostmanAuthParam> readAuthParams(Reader& r, const ordered_json& auth, const char* key) {
  std::vector<PostmanAuthParam> out;
  const auto* list = r.list(auth, "PostmanAuth", key, "PostmanAuthParam");
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const auto& e : *list) {
    PostmanAuthParam p;
    p.Key = r.text(e, "PostmanAuthParam", "key");
    // Looked up directly because the value may be of any JSON type, null included, and is kept
    // without a check.
    if (auto it = e.find("value"); it != e.end()) p.Value = *it;
    p.Type = r.looseText(e, "type");
    out.push_back(std::move(p));
  }
  return out;
}

PostmanAuth readAuth(Reader& r, const ordered_json& v) {
  PostmanAuth a;
  a.Type = r.text(v, "PostmanAuth", "type");
  a.Basic = readAuthParams(r, v, "basic");
  a.Bearer = readAuthParams(r, v, "bearer");
  a.Apikey = readAuthParams(r, v, "apikey");
  return a;
}

// A form field's file path: a text, or the first of a list of paths.
std::string formSrc(const ordered_json& e) {
  // Nothing here goes through the Reader: a src of another shape gives "" and isn't an error.
  auto it = e.find("src");
  if (it == e.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array() && !it->empty() && it->front().is_string()) {
    return it->front().get<std::string>();
  }
  return "";
}

PostmanBody readBody(Reader& r, const ordered_json& v) {
  PostmanBody b;
  // The lists are read whatever the mode says, so a body may carry content for several modes.
  b.Mode = r.text(v, "PostmanBody", "mode");
  b.Raw = r.text(v, "PostmanBody", "raw");
  if (const auto* list = r.list(v, "PostmanBody", "urlencoded", "PostmanUrlEncoded")) {
    for (const auto& e : *list) {
      PostmanUrlEncoded u;
      u.Key = r.text(e, "PostmanUrlEncoded", "key");
      u.Value = r.text(e, "PostmanUrlEncoded", "value");
      u.Type = r.looseText(e, "type");
      b.Urlencoded.push_back(std::move(u));
    }
  }
  if (const auto* list = r.list(v, "PostmanBody", "formdata", "PostmanFormData")) {
    for (const auto& e : *list) {
      PostmanFormData f;
      f.Key = r.text(e, "PostmanFormData", "key");
      f.Value = r.text(e, "PostmanFormData", "value");
      f.Src = formSrc(e);
      // Checked, unlike the type of a urlencoded entry: a number here fails the whole read.
      f.Type = r.text(e, "PostmanFormData", "type");
      b.Formdata.push_back(std::move(f));
    }
  }
  return b;
}

PostmanRequest readRequest(Reader& r, const ordered_json& v) {
  PostmanRequest q;
  q.Method = r.text(v, "PostmanRequest", "method");
  // Headers may come as one block of text or as a list; find() is used for the test so that a text
  // isn't reported as a mismatch.
  if (const auto* text = r.find(v, "header"); text != nullptr && text->is_string()) {
    q.Header = HeadersFromText(text->get<std::string>());
  } else if (const auto* list = r.list(v, "PostmanRequest", "header", "PostmanHeader")) {
    q.Header.reserve(list->size());
    for (const auto& e : *list) {
      PostmanHeader h;
      h.Key = r.text(e, "PostmanHeader", "key");
      h.Value = r.text(e, "PostmanHeader", "value");
      h.Type = r.looseText(e, "type");
      h.Description = r.looseText(e, "description");
      q.Header.push_back(std::move(h));
    }
  }
  if (const auto* body = r.object(v, "PostmanRequest", "body", "PostmanBody")) {
    q.Body = readBody(r, *body);
  }
  // Kept as JSON, since a URL may be a text or an object; URLText turns it into text when needed.
  if (auto it = v.find("url"); it != v.end()) q.URL = *it;
  if (const auto* auth = r.object(v, "PostmanRequest", "auth", "PostmanAuth")) {
    q.Auth = readAuth(r, *auth);
  }
  return q;
}

// `depth` counts the folder levels above the item, from 1 for top-level items.
PostmanItem readItem(Reader& r, const ordered_json& v, int depth) {
  PostmanItem item;
  item.Name = r.text(v, "PostmanItem", "name");
  if (const auto* list = r.list(v, "PostmanItem", "item", "PostmanItem")) {
    // This bounds the recursion. A top-level item has depth 1 and its children 2, so with a limit
    // of 2 a folder at depth 3 would be refused. An empty item list counts as a folder too.
    if (depth > kMaxFolderDepth) {
      r.fail("folders nested deeper than " + std::to_string(kMaxFolderDepth) + " levels");
      return item;
    }
    std::vector<PostmanItem> children;
    children.reserve(list->size());
    for (const auto& e : *list) {
      if (r.failed()) break;
      children.push_back(readItem(r, e, depth + 1));
    }
    // Set even when there are no children, so that an empty folder stays a folder and ToJSON
    // writes its empty list.
    item.Item = std::move(children);
  }
  if (const auto* req = r.find(v, "request"); req != nullptr && req->is_string()) {
    // A request given as its URL alone is a GET of that URL.
    PostmanRequest q;
    q.Method = "GET";
    q.URL = *req;
    item.Request = std::move(q);
  } else if (const auto* obj = r.object(v, "PostmanItem", "request", "PostmanRequest")) {
    item.Request = readRequest(r, *obj);
  }
  if (const auto* auth = r.object(v, "PostmanItem", "auth", "PostmanAuth")) {
    item.Auth = readAuth(r, *auth);
  }
  return item;
}

// Needed before any Reader use: looking up a key in a JSON array or number finds nothing, which
// would read as an empty record rather than an error.
base::Status topLevelObject(const ordered_json& v, const char* record) {
  if (v.is_object()) return {};
  return base::fail(
      std::string("json: cannot unmarshal ") + base::JSONTypeName(v) + " into " + record,
      base::ErrorKind::kInvalidInput);
}

// Writes `key` only when the text is not empty.
void putText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

ordered_json headerJSON(const PostmanHeader& h) {
  // A braced list of pairs that each start with a text becomes a JSON object, not an array of
  // arrays, and ordered_json keeps the keys in this order.
  ordered_json o = {{"key", h.Key}, {"value", h.Value}};
  putText(o, "type", h.Type);
  putText(o, "description", h.Description);
  return o;
}

ordered_json bodyJSON(const PostmanBody& b) {
  ordered_json o = {{"mode", b.Mode}};
  putText(o, "raw", b.Raw);
  if (!b.Urlencoded.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& u : b.Urlencoded) {
      ordered_json e = {{"key", u.Key}, {"value", u.Value}};
      putText(e, "type", u.Type);
      list.push_back(std::move(e));
    }
    o["urlencoded"] = std::move(list);
  }
  if (!b.Formdata.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& f : b.Formdata) {
      ordered_json e = {{"key", f.Key}};
      putText(e, "value", f.Value);
      putText(e, "src", f.Src);
      putText(e, "type", f.Type);
      list.push_back(std::move(e));
    }
    o["formdata"] = std::move(list);
  }
  if (!b.Options.is_null() && !b.Options.empty()) o["options"] = b.Options;
  return o;
}

ordered_json authJSON(const PostmanAuth& a) {
  ordered_json o = {{"type", a.Type}};
  auto params = [&o](const char* key, const std::vector<PostmanAuthParam>& list) {
    if (list.empty()) return;
    ordered_json out = ordered_json::array();
    for (const auto& p : list) {
      out.push_back(ordered_json{{"key", p.Key}, {"value", p.Value}, {"type", p.Type}});
    }
    o[key] = std::move(out);
  };
  params("basic", a.Basic);
  params("bearer", a.Bearer);
  params("apikey", a.Apikey);
  return o;
}

}  // namespace

// Splits at the first colon, so "Host: h:80\r" gives the key "Host" and the value "h:80". Lines
// without a colon or with a blank key are skipped, and repeated keys stay as separate entries in
// their order.
std::vector<PostmanHeader> HeadersFromText(std::string_view text) {
  std::vector<PostmanHeader> out;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  };
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = trim(line.substr(0, colon));
    if (key.empty()) continue;
    out.push_back({std::string(key), std::string(trim(line.substr(colon + 1))), "", ""});
  }
  return out;
}

base::Result<ordered_json> ParseUploadJSON(std::string_view bytes) {
  if (base::IsValidUTF8(bytes)) return base::ParseJSON(bytes);
  return base::ParseJSON(base::ToValidUTF8Lossy(bytes));
}

base::Result<PostmanCollection> ReadPostmanCollection(std::string_view bytes) {
  auto doc = ParseUploadJSON(bytes);
  if (!doc) return base::fail(doc.error());
  return ReadPostmanCollectionDocument(*doc);
}

base::Result<PostmanCollection> ReadPostmanCollectionDocument(const ordered_json& document) {
  const ordered_json* doc = &document;
  if (auto st = topLevelObject(*doc, "PostmanCollection"); !st) return base::fail(st.error());
  Reader r;
  // find() treats null like absence, so {"info":null} is refused too. One of the two keys is
  // enough.
  if (r.find(*doc, "info") == nullptr && r.find(*doc, "item") == nullptr) {
    // Read as an empty collection, it would import as one and report success.
    return base::fail(std::string(kNotACollection), base::ErrorKind::kNotFound);
  }
  PostmanCollection c;
  if (const auto* info = r.object(*doc, "PostmanCollection", "info", "PostmanInfo")) {
    c.Info.PostmanID = r.looseText(*info, "_postman_id");
    c.Info.Name = r.text(*info, "PostmanInfo", "name");
    c.Info.Schema = r.looseText(*info, "schema");
  }
  if (const auto* auth = r.object(*doc, "PostmanCollection", "auth", "PostmanAuth")) {
    c.Auth = readAuth(r, *auth);
  }
  if (const auto* list = r.list(*doc, "PostmanCollection", "item", "PostmanItem")) {
    c.Item.reserve(list->size());
    for (const auto& e : *list) {
      if (r.failed()) break;
      c.Item.push_back(readItem(r, e, 1));
    }
  }
  // Errors from the nested read functions surface here; a half-filled collection is dropped.
  if (r.failed()) return base::fail(r.error());
  return c;
}

base::Result<PostmanEnvironment> ReadPostmanEnvironment(std::string_view bytes) {
  auto doc = ParseUploadJSON(bytes);
  if (!doc) return base::fail(doc.error());
  return ReadPostmanEnvironmentDocument(*doc);
}

base::Result<PostmanEnvironment> ReadPostmanEnvironmentDocument(const ordered_json& document) {
  const ordered_json* doc = &document;
  if (auto st = topLevelObject(*doc, "PostmanEnvironment"); !st) return base::fail(st.error());
  Reader r;
  PostmanEnvironment env;
  env.Name = r.text(*doc, "PostmanEnvironment", "name");
  if (const auto* list = r.list(*doc, "PostmanEnvironment", "values", "PostmanEnvValue")) {
    env.Values.reserve(list->size());
    for (const auto& e : *list) {
      PostmanEnvValue v;
      v.Key = r.text(e, "PostmanEnvValue", "key");
      // An absent or null value leaves Value untouched; the number 5 becomes "5" and true becomes
      // "true". The replace handler keeps dump() from throwing on text that isn't valid UTF-8.
      if (const auto* value = r.find(e, "value")) {
        // Numbers and flags are common in hand-made files; keep them as written.
        v.Value = value->is_string()
                      ? value->get<std::string>()
                      : value->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
      }
      // Absent or null means enabled, hence the test before boolean(), which would give false for
      // both.
      v.Enabled = r.find(e, "enabled") == nullptr || r.boolean(e, "PostmanEnvValue", "enabled");
      v.Type = r.looseText(e, "type");
      env.Values.push_back(std::move(v));
    }
  }
  if (r.failed()) return base::fail(r.error());
  return env;
}

namespace {

// Numbers count as text here, so a port of 8080 gives "8080"; booleans, null, lists and objects
// give "".
std::string jsonText(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return "";
}

// A text, or a list of texts (or of objects with a `value`) joined by `sep`.
std::string joinedParts(const ordered_json& obj, const char* key, char sep) {
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  if (!it->is_array()) return jsonText(*it);
  std::string out;
  // A flag rather than out.empty(), so that empty parts keep their separator: ["", "a"] joined by
  // '/' gives "/a".
  bool first = true;
  for (const auto& part : *it) {
    std::string p =
        part.is_object() ? (part.contains("value") ? jsonText(part["value"]) : "") : jsonText(part);
    if (!first) out += sep;
    out += p;
    first = false;
  }
  return out;
}

// The URL of an object without `raw`, from its parts.
std::string urlFromParts(const ordered_json& url) {
  // Parts are appended in URL order and each brings its own punctuation only when non-empty: host
  // ["a", "b"], port 80 and path ["v1", "x"] give "a.b:80/v1/x".
  std::string out;
  const std::string protocol = url.contains("protocol") ? jsonText(url["protocol"]) : "";
  const std::string host = joinedParts(url, "host", '.');
  if (!protocol.empty()) out += protocol + "://";
  out += host;
  if (url.contains("port")) {
    const std::string port = jsonText(url["port"]);
    if (!port.empty()) out += ":" + port;
  }
  std::string path = joinedParts(url, "path", '/');
  if (!path.empty()) {
    if (path.front() != '/' && !out.empty()) out += '/';
    out += path;
  }
  if (auto q = url.find("query"); q != url.end() && q->is_array()) {
    std::string query;
    for (const auto& e : *q) {
      if (!e.is_object()) continue;
      if (auto d = e.find("disabled"); d != e.end() && d->is_boolean() && d->get<bool>()) continue;
      if (!query.empty()) query += '&';
      query += e.contains("key") ? jsonText(e["key"]) : "";
      // A null or absent value gives a bare "k", an empty text gives "k=".
      if (e.contains("value") && !e["value"].is_null()) query += "=" + jsonText(e["value"]);
    }
    if (!query.empty()) out += "?" + query;
  }
  if (url.contains("hash")) {
    const std::string hash = jsonText(url["hash"]);
    if (!hash.empty()) out += "#" + hash;
  }
  return out;
}

// Each path segment `:name` with a non-empty value in `variable` takes it.
std::string withPathVariables(std::string text, const ordered_json& url) {
  auto vars = url.find("variable");
  if (vars == url.end() || !vars->is_array() || vars->empty()) return text;
  // The scan starts at the first slash after the authority, so the colon of a port such as ":8080"
  // isn't taken for a variable.
  const size_t scheme = text.find("://");
  size_t pos = text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const size_t end = std::min(text.find('?'), text.find('#'));
  while (pos != std::string::npos && pos < end && pos < text.size()) {
    const size_t start = pos + 1;
    size_t next = text.find_first_of("/?#", start);
    if (next == std::string::npos) next = text.size();
    // Only a segment that starts with a colon and has a name counts; "/:/" stays as it is. For
    // "/u/:id" with id = 7, start is 3 and next is 6, and the result is "/u/7".
    if (start < text.size() && text[start] == ':' && next > start + 1) {
      const std::string name = text.substr(start + 1, next - start - 1);
      for (const auto& v : *vars) {
        if (!v.is_object() || !v.contains("key") || jsonText(v["key"]) != name) continue;
        const std::string value = v.contains("value") ? jsonText(v["value"]) : "";
        // The first variable with the name decides; if its value is empty, the placeholder stays
        // in the text.
        if (value.empty()) break;
        text.replace(start, next - start, value);
        // Moves past the inserted value, so slashes or colons inside it aren't scanned again.
        next = start + value.size();
        break;
      }
    }
    if (next >= text.size() || text[next] != '/') break;
    pos = next;
  }
  return text;
}

}  // namespace

std::string URLText(const ordered_json& url) {
  if (url.is_string()) return url.get<std::string>();
  if (!url.is_object()) return "";
  // A raw text wins over the parts even when empty; the parts serve only when raw is missing or
  // not a text. Path variables are filled in either way.
  auto it = url.find("raw");
  std::string text =
      it != url.end() && it->is_string() ? it->get<std::string>() : urlFromParts(url);
  return withPathVariables(std::move(text), url);
}

ordered_json ToJSON(const PostmanRequest& r) {
  ordered_json o = {{"method", r.Method}};
  // The format wants a list here, never null.
  ordered_json list = ordered_json::array();
  for (const auto& h : r.Header) list.push_back(headerJSON(h));
  o["header"] = std::move(list);
  if (r.Body) o["body"] = bodyJSON(*r.Body);
  // Written as text even when the URL was read as an object, so its separate parts and variables
  // aren't carried over.
  o["url"] = URLText(r.URL);
  if (r.Auth) o["auth"] = authJSON(*r.Auth);
  return o;
}

ordered_json ToJSON(const PostmanItem& item) {
  ordered_json o = {{"name", item.Name}};
  if (item.Item) {
    ordered_json list = ordered_json::array();
    for (const auto& child : *item.Item) list.push_back(ToJSON(child));
    o["item"] = std::move(list);
  }
  if (item.Request) o["request"] = ToJSON(*item.Request);
  return o;
}

ordered_json ToJSON(const PostmanCollection& c) {
  ordered_json info = ordered_json::object();
  putText(info, "_postman_id", c.Info.PostmanID);
  info["name"] = c.Info.Name;
  info["schema"] = c.Info.Schema;
  ordered_json items = ordered_json::array();
  for (const auto& item : c.Item) items.push_back(ToJSON(item));
  return ordered_json{{"info", std::move(info)}, {"item", std::move(items)}};
}

ordered_json ToJSON(const PostmanEnvironment& e) {
  ordered_json values = ordered_json::array();
  for (const auto& v : e.Values) {
    ordered_json o = {{"key", v.Key}, {"value", v.Value}, {"enabled", v.Enabled}};
    putText(o, "type", v.Type);
    values.push_back(std::move(o));
  }
  return ordered_json{{"name", e.Name}, {"values", std::move(values)}};
}

PostmanWriter::PostmanWriter(const PostmanInfo& info) : out_(own_) {
  out_.reserve(64 << 10);
  open(info);
}

// open() only appends, so text already in the caller's string stays in front of the collection.
PostmanWriter::PostmanWriter(const PostmanInfo& info, std::string& out) : out_(out) { open(info); }

void PostmanWriter::open(const PostmanInfo& info) {
  out_ += "{\"info\":{";
  if (!info.PostmanID.empty()) {
    out_ += "\"_postman_id\":";
    base::AppendJSONText(out_, info.PostmanID);
    out_ += ',';
  }
  out_ += "\"name\":";
  base::AppendJSONText(out_, info.Name);
  out_ += ",\"schema\":";
  base::AppendJSONText(out_, info.Schema);
  out_ += "},\"item\":[";
}

void PostmanWriter::itemStart(std::string_view name) {
  if (!first_) out_ += ',';
  out_ += "{\"name\":";
  base::AppendJSONText(out_, name);
}

void PostmanWriter::BeginFolder(std::string_view name) {
  itemStart(name);
  out_ += ",\"item\":[";
  // The new list has no entries yet, so its first item must not be preceded by a comma.
  first_ = true;
}

void PostmanWriter::EndFolder() {
  out_ += "]}";
  // The enclosing list now holds at least this folder, so the flag needs no stack of saved values.
  first_ = false;
}

// The item is laid out first (each text either copied as it is or escaped
// once into escaped_) and then written in one go into room made for it: the
// many small appends of a request would otherwise cost more than its bytes.
void PostmanWriter::Request(std::string_view name, const PostmanRequestView& r) {
  escaped_.clear();
  texts_.clear();
  // room must never fall short, as the write below has no bounds checks. All fixed parts together
  // take 108 bytes at most, so 128 covers them.
  size_t room = 128;  // the fixed parts, with margin
  auto text = [&](std::string_view s) {
    if (base::IsPlainJSONText(s)) {
      // Points into the caller's text, which must stay in place until the write is done; the 2 is
      // for the quotes.
      texts_.push_back({s.data(), 0, s.size(), true});
      room += s.size() + 2;
    } else {
      const size_t at = escaped_.size();
      base::AppendJSONText(escaped_, s);
      // An offset, not a pointer, because escaped_ may move as it grows. Its text already includes
      // the quotes.
      texts_.push_back({nullptr, at, escaped_.size() - at, false});
      room += escaped_.size() - at;
    }
  };
  auto pairs = [&](std::span<const PostmanPairView> list) {
    for (const auto& p : list) {
      text(p.Key);
      text(p.Value);
    }
    // One pair needs up to 18 bytes around its texts: 8 for the key part with its comma, 9 for the
    // value part, 1 for the brace.
    room += 24 * list.size();
  };
  // put() below takes the texts in this same order and under the same conditions; adding or moving
  // one here needs the same change there, or values land under the wrong keys. Without a BodyMode,
  // raw and urlencoded content is ignored in both passes.
  text(name);
  text(r.Method);
  pairs(r.Header);
  if (r.BodyMode) {
    text(*r.BodyMode);
    if (!r.BodyRaw.empty()) text(r.BodyRaw);
    pairs(r.BodyUrlencoded);
  }
  text(r.URL);
  if (r.AuthType) text(*r.AuthType);

  const size_t old = out_.size();
  // At least doubling the capacity keeps many small requests from reallocating each time.
  if (out_.capacity() < old + room) out_.reserve(std::max(old + room, 2 * out_.capacity()));
  // Keeps the first `old` characters and hands over the rest to be filled, without zeroing it
  // first.
  out_.resize_and_overwrite(old + room, [&](char* buf, size_t) {
    char* p = buf + old;
    size_t next = 0;
    // An empty view may have no data at all (a default one), which memcpy
    // must not be given even for no bytes.
    auto copy = [&p](const char* from, size_t n) {
      if (n != 0) std::memcpy(p, from, n);
      p += n;
    };
    auto lit = [&copy](std::string_view s) { copy(s.data(), s.size()); };
    // The texts in the order they were laid out.
    auto put = [&] {
      const auto& t = texts_[next++];
      if (t.asIs) {
        *p++ = '"';
        copy(t.data, t.size);
        *p++ = '"';
        return;
      }
      lit(std::string_view(escaped_).substr(t.offset, t.size));
    };
    auto putPairs = [&](std::span<const PostmanPairView> list) {
      *p++ = '[';
      for (size_t i = 0; i < list.size(); ++i) {
        lit(i ? std::string_view(",{\"key\":") : std::string_view("{\"key\":"));
        put();
        lit(",\"value\":");
        put();
        *p++ = '}';
      }
      *p++ = ']';
    };
    if (!first_) *p++ = ',';
    lit("{\"name\":");
    put();
    lit(",\"request\":{\"method\":");
    put();
    lit(",\"header\":");
    putPairs(r.Header);
    if (r.BodyMode) {
      lit(",\"body\":{\"mode\":");
      put();
      if (!r.BodyRaw.empty()) {
        lit(",\"raw\":");
        put();
      }
      if (!r.BodyUrlencoded.empty()) {
        lit(",\"urlencoded\":");
        putPairs(r.BodyUrlencoded);
      }
      *p++ = '}';
    }
    lit(",\"url\":");
    put();
    if (r.AuthType) {
      lit(",\"auth\":{\"type\":");
      put();
      *p++ = '}';
    }
    lit("}}");
    // p started at buf + old, so this is the full new length; room that wasn't used is cut off.
    return static_cast<size_t>(p - buf);
  });
  first_ = false;
}

// Drops everything written since the mark. The comma flag goes back with the size, or the next
// item would get a wrong or missing comma. Folders opened after the mark are gone and must not be
// ended.
void PostmanWriter::Rewind(Mark m) {
  out_.resize(m.size);
  first_ = m.first;
}

// Moves the text out, so the writer is not to be used afterwards.
std::string PostmanWriter::Finish() {
  Close();
  return std::move(out_);
}

// Ends the item list and the outer object opened by open(); folders still open would leave the
// JSON unbalanced.
void PostmanWriter::Close() { out_ += "]}"; }

}  // namespace velquin::importexport
