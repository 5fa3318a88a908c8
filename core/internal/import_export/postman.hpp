// The Postman Collection Format v2.1 and Postman environment files as
// records: reading with type checks and nesting bounds (the files are
// untrusted uploads), writing with the format's key order and empty keys left
// out. Owned by the importexport package. Plain values and pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace velquin::importexport {

using base::ordered_json;

// Deeper JSON is refused before any record is built (the bound of every
// document the sidecar reads).
inline constexpr int kMaxJSONDepth = base::kMaxJSONDepth;
// Folder levels below the collection that import accepts and export writes.
inline constexpr int kMaxFolderDepth = 100;

inline constexpr std::string_view kSchemaV21 =
    "https://schema.getpostman.com/json/collection/v2.1.0/collection.json";

struct PostmanInfo {
  std::string PostmanID;  // "_postman_id"
  std::string Name;
  std::string Schema;
};

struct PostmanHeader {
  std::string Key;
  std::string Value;
  std::string Type;
  std::string Description;
};

struct PostmanUrlEncoded {
  std::string Key;
  std::string Value;
  std::string Type;
};

struct PostmanFormData {
  std::string Key;
  std::string Value;
  std::string Src;
  std::string Type;
};

struct PostmanBody {
  std::string Mode;
  std::string Raw;
  std::vector<PostmanUrlEncoded> Urlencoded;
  std::vector<PostmanFormData> Formdata;
  ordered_json Options;  // read and ignored
};

struct PostmanAuthParam {
  std::string Key;
  ordered_json Value;  // any JSON value; null when absent
  std::string Type;
};

struct PostmanAuth {
  std::string Type;
  std::vector<PostmanAuthParam> Basic;
  std::vector<PostmanAuthParam> Bearer;
  std::vector<PostmanAuthParam> Apikey;
};

struct PostmanRequest {
  std::string Method;
  std::vector<PostmanHeader> Header;  // written as [] when empty
  std::optional<PostmanBody> Body;
  ordered_json URL;  // read: a text or an object with `raw`; written: always a text
  std::optional<PostmanAuth> Auth;
};

struct PostmanItem {
  std::string Name;
  // Present (even empty) makes the item a folder; written whenever present.
  std::optional<std::vector<PostmanItem>> Item;
  std::optional<PostmanRequest> Request;
  // A folder's authentication, inherited by the requests beneath it (read only).
  std::optional<PostmanAuth> Auth;
};

struct PostmanCollection {
  PostmanInfo Info;
  std::optional<PostmanAuth> Auth;  // inherited by every request that sets none
  std::vector<PostmanItem> Item;    // written also when empty
};

struct PostmanEnvValue {
  std::string Key;
  std::string Value;    // a value of another JSON type is read as its JSON text
  bool Enabled = true;  // absent means enabled
  std::string Type;
};

struct PostmanEnvironment {
  std::string Name;
  std::vector<PostmanEnvValue> Values;
};

// The error of a JSON object that has neither `info` nor `item` (kind kNotFound).
inline constexpr std::string_view kNotACollection =
    "the file holds no collection (info, item) and no environment (name, values)";

// Reading fails with the reader's message: JSON syntax, a key of the wrong
// type ("json: cannot unmarshal number into field PostmanItem.name of type
// string"), nesting past kMaxJSONDepth or folders past kMaxFolderDepth. Keys
// the records do not hold, and keys nothing reads (descriptions, types,
// options), are ignored whatever their type. A null reads as absent.
base::Result<PostmanCollection> ReadPostmanCollection(std::string_view bytes);
base::Result<PostmanEnvironment> ReadPostmanEnvironment(std::string_view bytes);
// The same from a document ParseUploadJSON gave, so one upload is parsed once.
base::Result<PostmanCollection> ReadPostmanCollectionDocument(const ordered_json& doc);
base::Result<PostmanEnvironment> ReadPostmanEnvironmentDocument(const ordered_json& doc);

// The URL as text: a text, an object's `raw` text, or an object's parts
// (protocol, host, port, path, query, hash) joined; otherwise empty. Path
// segments `:name` take the value of the object's `variable` entry of that
// key when it has one.
std::string URLText(const ordered_json& url);

ordered_json ToJSON(const PostmanCollection& c);
ordered_json ToJSON(const PostmanItem& item);
ordered_json ToJSON(const PostmanRequest& r);
ordered_json ToJSON(const PostmanEnvironment& e);

// A key and value as the writer takes them, views into the caller's texts.
struct PostmanPairView {
  std::string_view Key;
  std::string_view Value;
};

// The fields of a request item that export writes, as views: a request whose
// header entries and urlencoded pairs have no type or description, whose
// body has no form list or options, and whose authentication has no
// parameters.
struct PostmanRequestView {
  std::string_view Method;
  std::span<const PostmanPairView> Header;
  std::optional<std::string_view> BodyMode;  // no body when absent
  std::string_view BodyRaw;
  std::span<const PostmanPairView> BodyUrlencoded;
  std::string_view URL;
  std::optional<std::string_view> AuthType;  // no authentication when absent
};

// Writes a collection file straight as text while its records are read:
// byte for byte what WriteJSON(ToJSON(collection)) gives for the same
// records, without the document in between. Folders open and close around
// their items, in order. One writer per file, used by one thread.
class PostmanWriter {
 public:
  // Opens the file with its info and the top-level item list.
  explicit PostmanWriter(const PostmanInfo& info);
  // The same, writing onto the end of `out` (the buffer of an answer in
  // pieces), which may be handed away between items; a mark is good until
  // then.
  PostmanWriter(const PostmanInfo& info, std::string& out);
  PostmanWriter(const PostmanWriter&) = delete;
  PostmanWriter& operator=(const PostmanWriter&) = delete;

  // An item with an `item` list (also when it stays empty).
  void BeginFolder(std::string_view name);
  void EndFolder();
  void Request(std::string_view name, const PostmanRequestView& r);

  // A point to go back to, dropping what was written after it.
  struct Mark {
    size_t size;
    bool first;
  };
  Mark Position() const { return {out_.size(), first_}; }
  void Rewind(Mark m);

  // Closes the open lists and gives the text; every folder must be closed.
  std::string Finish();
  // Closes the open lists, onto the end of the text.
  void Close();

 private:
  void open(const PostmanInfo& info);
  void itemStart(std::string_view name);

  // A text of the item being written: copied as it is from `data`, or
  // escaped into escaped_ at `offset`; `size` bytes either way.
  struct Text {
    const char* data;
    size_t offset;
    size_t size;
    bool asIs;
  };

  std::string own_;
  std::string& out_;
  std::string escaped_;
  std::vector<Text> texts_;
  bool first_ = true;  // no item yet in the innermost open list
};

// A request's header given as one text: one "Name: value" per line, both
// trimmed; lines without a colon or a name are dropped.
std::vector<PostmanHeader> HeadersFromText(std::string_view text);

// Parses JSON text from an upload: nesting bounded by kMaxJSONDepth, and
// ill-formed UTF-8 inside texts read as U+FFFD rather than refused.
base::Result<ordered_json> ParseUploadJSON(std::string_view bytes);

}  // namespace velquin::importexport
