// Postman collections and environments read into the workbench's shapes: a
// tree of folders and requests, and a named list of stored variables; plus
// the tables that map Postman's body modes and authentication types to the
// workbench's and back. Touches no database. Owned by the importexport
// package. Plain values and pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "internal/import_export/postman.hpp"

namespace velquin::importexport {

struct ParsedHeader {
  std::string Key;
  std::string Value;
};

struct ParsedRequestData {
  std::string Method;
  std::string URL;
  std::vector<ParsedHeader> Headers;  // written as null when empty
  std::string BodyType;               // Postman's mode; "none" without a body
  std::string BodyContent;
  std::string BodyFormData;  // JSON text of the form fields; empty without any
  std::string AuthType;      // Postman's type; "none" without auth
  std::string AuthConfig;    // JSON text; empty without auth
};

// A folder, a request, or (an item with neither) a node that import skips.
struct ParsedNode {
  std::string Name;
  bool IsFolder = false;
  std::vector<ParsedNode> Children;          // written as [] for a folder, else null
  std::optional<ParsedRequestData> Request;  // null for a folder
};

// The stored form of an environment variable.
struct Variable {
  std::string ID;
  std::string Key;
  std::string Value;
  std::string CurrentValue;
  std::string Type;  // "secret" or "text"
  std::string Scope;
  bool Enabled = false;
  std::string Description;
};

struct ParsedEnvironment {
  std::string Name;
  std::vector<Variable> Variables;
};

// The root is a folder named after `info.name`, its children the items in
// order. Methods are upper-cased; a request without authentication of its
// own (none, or "inherit") takes the nearest folder's or the collection's,
// and "noauth" stops that. Urlencoded pairs are percent-encoded. An API-key auth is stored with the
// workbench's own keys (`apiKey`, `apiKeyName`, `apiKeyLocation`) so that requests send it; other
// types keep Postman's parameter names, which match for basic and bearer.
base::Result<ParsedNode> ParsePostmanCollection(std::string_view bytes);

// Each variable gets a new random id.
base::Result<ParsedEnvironment> ParsePostmanEnvironment(std::string_view bytes);

// The same from a document ParseUploadJSON gave, so one upload is parsed once.
base::Result<ParsedNode> ParsePostmanCollectionDocument(const ordered_json& doc);
// The same straight from the text, without the document, for the shapes
// files mostly have; nothing for any other file (an error, a possible
// environment, ...), which the document's reading then decides.
std::optional<ParsedNode> ParsePostmanCollectionText(std::string_view bytes);
base::Result<ParsedEnvironment> ParsePostmanEnvironmentDocument(const ordered_json& doc);

// JSON forms of the dry-run preview: the field names as keys.
ordered_json ToJSON(const ParsedNode& n);
ordered_json ToJSON(const ParsedRequestData& r);
ordered_json ToJSON(const ParsedEnvironment& e);
ordered_json ToJSON(const Variable& v);
ordered_json ToJSON(const std::vector<Variable>& list);

// One key or value of an urlencoded body, percent-encoded (space as %20);
// {{variables}} are left whole for the request step to fill in.
std::string FormEncode(std::string_view text);
// The way back: %XX and "+" decoded; a stray "%" kept.
std::string FormDecode(std::string_view text);

// Import: Postman's body mode (ParsedRequestData.BodyType) to the stored body_type.
std::string BodyTypeFromPostman(std::string_view mode);
// Import: Postman's auth type to the stored auth_type.
std::string AuthTypeFromPostman(std::string_view type);
// Export: the stored body_type to a mode of the format; nullopt writes no body.
std::optional<std::string> PostmanBodyMode(std::string_view bodyType);
// Export: the stored auth_type to a type of the format; nullopt writes no auth.
std::optional<std::string> PostmanAuthType(std::string_view authType);

}  // namespace velquin::importexport
