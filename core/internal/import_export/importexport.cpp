/*
 * Turns the records of a Postman collection or environment into the import's tree and variable
 * list, writes those as JSON, and maps body and authentication type names in both directions. A
 * collection goes from bytes to records to `tree`, which walks the items through `readItem` and
 * `readRequest` and hands down a pointer to the authentication in force. The text reader is tried
 * first, and whatever it declines goes through the JSON document, which also supplies the error.
 * Reading moves texts out of the records, but authentications stay in place because several
 * requests may read the same one.
 */
#include "internal/import_export/importexport.hpp"

#include <cctype>
#include <map>

#include "base/uuid.hpp"
#include "internal/import_export/collection_text.hpp"

namespace velquin::importexport {

namespace {

// A string comes out bare, null as empty, and anything else as compact JSON, so the number 42
// becomes the text 42. The replace handler keeps `dump` from throwing on ill-formed UTF-8.
std::string paramText(const ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Postman keeps the key's name under `key`, its value under `value` and the
// location under `in` (header by default); the request step reads its own names.
std::string apiKeyConfig(const std::vector<PostmanAuthParam>& params) {
  std::string name, value, in;
  for (const auto& p : params) {
    if (p.Key == "key") {
      name = paramText(p.Value);
    } else if (p.Key == "value") {
      value = paramText(p.Value);
    } else if (p.Key == "in") {
      in = paramText(p.Value);
    }
  }
  return base::WriteJSON(ordered_json{{"apiKey", value},
                                      {"apiKeyLocation", in == "query" ? "query" : "header"},
                                      {"apiKeyName", name}});
}

// The parameters as one object, keys sorted, a later equal key winning.
std::string paramsConfig(const std::vector<PostmanAuthParam>& params) {
  // The pointers aim into `params`, so no value is copied until the object is built. The map
  // supplies the sorted order, which `ordered_json` then keeps as insertion order.
  std::map<std::string, const ordered_json*> sorted;
  for (const auto& p : params) sorted[p.Key] = &p.Value;
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : sorted) o[k] = *v;
  return base::WriteJSON(o);
}

// Only the list that belongs to the type is read. Types without a branch, "noauth" among them, get
// "{}", which differs from the empty text of a request with no authentication at all.
void readAuth(const PostmanAuth& a, ParsedRequestData& d) {
  d.AuthType = a.Type;
  if (a.Type == "apikey") {
    // Without this test an empty list would give an object of three entries with a blank key and
    // name.
    d.AuthConfig = a.Apikey.empty() ? "{}" : apiKeyConfig(a.Apikey);
  } else if (a.Type == "basic") {
    d.AuthConfig = paramsConfig(a.Basic);
  } else if (a.Type == "bearer") {
    d.AuthConfig = paramsConfig(a.Bearer);
  } else {
    d.AuthConfig = "{}";
  }
}

// Modes without a branch, such as "file" and "graphql", record only the mode and leave both
// content fields empty.
void readBody(PostmanBody& b, ParsedRequestData& d) {
  d.BodyType = b.Mode;
  if (b.Mode == "raw") {
    d.BodyContent = std::move(b.Raw);
  } else if (b.Mode == "urlencoded") {
    std::string out;
    for (const auto& u : b.Urlencoded) {
      // Testing `out` is enough to place separators, since even an empty pair adds "=" and so
      // makes it non-empty.
      if (!out.empty()) out += '&';
      out += FormEncode(u.Key);
      out += '=';
      out += FormEncode(u.Value);
    }
    d.BodyContent = std::move(out);
  } else if (b.Mode == "formdata" && !b.Formdata.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& f : b.Formdata) {
      ordered_json e = {{"key", f.Key}};
      if (!f.Value.empty()) e["value"] = f.Value;
      if (!f.Src.empty()) e["src"] = f.Src;
      if (!f.Type.empty()) e["type"] = f.Type;
      list.push_back(std::move(e));
    }
    d.BodyFormData = base::WriteJSON(list);
  }
}

// The authentication a request is sent with: its own, unless it has none or
// asks to inherit, then the nearest folder's or the collection's.
const PostmanAuth* effectiveAuth(const PostmanRequest& q, const PostmanAuth* inherited) {
  // The pointer aims into the request or an enclosing record, so it holds only while those records
  // stay alive and unmoved. "noauth" counts as the request's own and is returned here.
  if (q.Auth && q.Auth->Type != "inherit") return &*q.Auth;
  return inherited;
}

// The records are read once: their texts move into the tree.
ParsedRequestData readRequest(PostmanRequest& q, const PostmanAuth* inherited) {
  ParsedRequestData d;
  d.Method = std::move(q.Method);
  // Methods are case-sensitive on the wire; the format's files often write them lower-case.
  for (char& c : d.Method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // `get_ref` needs a value that really is a string, so the type is tested first; other shapes are
  // put together by `URLText`.
  d.URL = q.URL.is_string() ? std::move(q.URL.get_ref<std::string&>()) : URLText(q.URL);
  d.Headers.reserve(q.Header.size());
  for (auto& h : q.Header) d.Headers.push_back({std::move(h.Key), std::move(h.Value)});
  if (q.Body) {
    readBody(*q.Body, d);
  } else {
    d.BodyType = "none";
  }
  if (const auto* auth = effectiveAuth(q, inherited)) {
    readAuth(*auth, d);
  } else {
    d.AuthType = "none";
  }
  return d;
}

// An authentication that passes nothing down ("inherit") leaves the outer one.
const PostmanAuth* passedDown(const std::optional<PostmanAuth>& own, const PostmanAuth* outer) {
  return own && own->Type != "inherit" ? &*own : outer;
}

// An item list, even an empty one, makes a folder, and a request beside it is then ignored. The
// recursion goes as deep as the folders nest.
ParsedNode readItem(PostmanItem& item, const PostmanAuth* inherited) {
  ParsedNode n;
  n.Name = std::move(item.Name);
  if (item.Item) {
    n.IsFolder = true;
    n.Children.reserve(item.Item->size());
    // May point into `item.Auth`, which therefore must not be moved from before the children are
    // read.
    const PostmanAuth* down = passedDown(item.Auth, inherited);
    for (auto& child : *item.Item) n.Children.push_back(readItem(child, down));
  } else if (item.Request) {
    n.Request = readRequest(*item.Request, inherited);
  }
  return n;
}

// The import's tree of a collection's records, which it takes apart.
ParsedNode tree(PostmanCollection& col) {
  ParsedNode root;
  root.Name = std::move(col.Info.Name);
  root.IsFolder = true;
  root.Children.reserve(col.Item.size());
  // Starting from null means that a request with no authentication anywhere above it ends up with
  // "none".
  const PostmanAuth* auth = passedDown(col.Auth, nullptr);
  for (auto& item : col.Item) root.Children.push_back(readItem(item, auth));
  return root;
}

}  // namespace

std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A {{variable}} is filled in when the request is sent: keep it whole.
    if (text.substr(i, 2) == "{{") {
      // An opening "{{" without a closing pair falls through, and its braces are encoded like
      // other bytes, as %7B.
      const size_t close = text.find("}}", i + 2);
      if (close != std::string_view::npos) {
        out.append(text.substr(i, close + 2 - i));
        i = close + 2;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Works on bytes, high half first: "/" is 0x2F and gives %2F, and a two-byte UTF-8 letter
      // gives two escapes.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      // Skips the two digits only; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

base::Result<ParsedNode> ParsePostmanCollection(std::string_view bytes) {
  // An empty result here may mean a broken file or just an unusual one, so it is not reported as
  // an error.
  if (auto root = ParsePostmanCollectionText(bytes)) return std::move(*root);
  auto doc = ParseUploadJSON(bytes);
  if (!doc) return base::fail(doc.error());
  return ParsePostmanCollectionDocument(*doc);
}

std::optional<ParsedNode> ParsePostmanCollectionText(std::string_view bytes) {
  auto col = ReadPostmanCollectionText(bytes);
  if (!col) return std::nullopt;
  return tree(*col);
}

base::Result<ParsedNode> ParsePostmanCollectionDocument(const ordered_json& doc) {
  auto col = ReadPostmanCollectionDocument(doc);
  if (!col) return base::fail(col.error());
  return tree(*col);
}

base::Result<ParsedEnvironment> ParsePostmanEnvironment(std::string_view bytes) {
  auto doc = ParseUploadJSON(bytes);
  if (!doc) return base::fail(doc.error());
  return ParsePostmanEnvironmentDocument(*doc);
}

base::Result<ParsedEnvironment> ParsePostmanEnvironmentDocument(const ordered_json& doc) {
  auto env = ReadPostmanEnvironmentDocument(doc);
  if (!env) return base::fail(env.error());
  ParsedEnvironment out;
  out.Name = env->Name;
  out.Variables.reserve(env->Values.size());
  for (const auto& v : env->Values) {
    // Value and current value start out equal, and every type other than "secret" is stored as
    // "text".
    out.Variables.push_back({base::NewUUID(), v.Key, v.Value, v.Value,
                             v.Type == "secret" ? "secret" : "text", "environment", v.Enabled, ""});
  }
  return out;
}

ordered_json ToJSON(const ParsedRequestData& r) {
  ordered_json headers = nullptr;
  if (!r.Headers.empty()) {
    headers = ordered_json::array();
    for (const auto& h : r.Headers)
      headers.push_back(ordered_json{{"Key", h.Key}, {"Value", h.Value}});
  }
  return ordered_json{{"Method", r.Method},
                      {"URL", r.URL},
                      {"Headers", std::move(headers)},
                      {"BodyType", r.BodyType},
                      {"BodyContent", r.BodyContent},
                      {"BodyFormData", r.BodyFormData},
                      {"AuthType", r.AuthType},
                      {"AuthConfig", r.AuthConfig}};
}

ordered_json ToJSON(const ParsedNode& n) {
  ordered_json children = nullptr;
  // Non-folders keep null, so a preview can tell an empty folder from a node that cannot have
  // children.
  if (n.IsFolder) {
    children = ordered_json::array();
    for (const auto& c : n.Children) children.push_back(ToJSON(c));
  }
  return ordered_json{{"Name", n.Name},
                      {"IsFolder", n.IsFolder},
                      {"Children", std::move(children)},
                      {"Request", n.Request ? ToJSON(*n.Request) : ordered_json(nullptr)}};
}

ordered_json ToJSON(const Variable& v) {
  return ordered_json{{"id", v.ID},           {"key", v.Key},
                      {"value", v.Value},     {"currentValue", v.CurrentValue},
                      {"type", v.Type},       {"scope", v.Scope},
                      {"enabled", v.Enabled}, {"description", v.Description}};
}

ordered_json ToJSON(const std::vector<Variable>& list) {
  ordered_json out = ordered_json::array();
  for (const auto& v : list) out.push_back(ToJSON(v));
  return out;
}

ordered_json ToJSON(const ParsedEnvironment& e) {
  return ordered_json{{"Name", e.Name}, {"Variables", ToJSON(e.Variables)}};
}

std::string BodyTypeFromPostman(std::string_view mode) {
  if (mode == "urlencoded") return "x-www-form-urlencoded";
  if (mode == "formdata") return "form-data";
  if (mode == "file") return "binary";
  if (mode == "graphql") return "raw";  // the query itself is not read
  // "raw", "none" and modes without an entry pass through unchanged.
  return std::string(mode);
}

std::string AuthTypeFromPostman(std::string_view type) {
  if (type == "apikey") return "api-key";
  // Schemes the request step cannot sign.
  for (std::string_view unsupported :
       {"hawk", "ntlm", "awsv4", "oauth1", "oauth2", "digest", "edgegrid"}) {
    if (type == unsupported) return "none";
  }
  return std::string(type);
}

// Not a full inverse of the import table: a stored "json" goes out as "raw" and would come back as
// "raw".
std::optional<std::string> PostmanBodyMode(std::string_view bodyType) {
  if (bodyType.empty() || bodyType == "none") return std::nullopt;
  if (bodyType == "form-data") return "formdata";
  if (bodyType == "x-www-form-urlencoded") return "urlencoded";
  if (bodyType == "binary") return "file";
  // Every other type carries its content as text.
  return "raw";
}

std::optional<std::string> PostmanAuthType(std::string_view authType) {
  if (authType.empty() || authType == "none") return std::nullopt;
  if (authType == "api-key") return "apikey";
  // "apikey" is listed too, so both spellings of that type are written alike.
  for (std::string_view known : {"apikey", "awsv4", "basic", "bearer", "digest", "edgegrid", "hawk",
                                 "noauth", "oauth1", "oauth2", "ntlm"}) {
    if (authType == known) return std::string(authType);
  }
  // A type the format does not know would make the file unreadable elsewhere.
  return std::nullopt;
}

}  // namespace velquin::importexport
