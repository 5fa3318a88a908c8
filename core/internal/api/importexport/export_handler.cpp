#include "internal/api/importexport/export_handler.hpp"

#include <unordered_map>
#include <unordered_set>

#include "base/json.hpp"
#include "base/memory.hpp"
#include "base/utf8.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"
#include "internal/import_export/importexport.hpp"

namespace velquin::api {

namespace {

namespace ie = importexport;

// A stored list that is not a JSON list gives no headers.
std::vector<InternalHeader> storedHeaders(std::string_view text) {
  std::vector<InternalHeader> out;
  auto doc = base::ParseJSON(text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    auto textOf = [&e](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto enabled = e.find("enabled");
    out.push_back({textOf("key"), textOf("value"),
                   enabled != e.end() && enabled->is_boolean() && enabled->get<bool>()});
  }
  return out;
}

bool safeFilenameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '.' || ch == '_' || ch == '-';
}

}  // namespace

std::unique_ptr<ExportHandler> NewExportHandler(repository::CollectionRepository& collectionRepo,
                                                repository::RequestRepository& requestRepo) {
  return std::make_unique<ExportHandler>(collectionRepo, requestRepo);
}

std::string sanitizeFilename(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  bool inRun = false;
  for (char ch : trimmed) {
    if (safeFilenameChar(ch)) {
      out.push_back(ch);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  const size_t first = out.find_first_not_of(".-");
  if (first == std::string::npos) return "collection";
  const size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

void ExportHandler::ExportCollection(web::Context& c) {
  // A big export leaves much memory free afterwards: hand it back.
  const base::ReleaseFreeMemoryAtExit release;
  const std::string id = c.Param("id");
  if (id.empty()) return Fail(c, 400, "Collection ID required");
  auto col = collectionRepo.GetByID(id);
  if (!col) return Fail(c, 404, "Collection not found");
  const std::string userID = caller::CallerOrQueryUser(c);
  if (userID.empty()) return Fail(c, 400, "user_id is required");
  // The requests are read by collection id alone: another user's collection
  // must not be readable by naming its id.
  if (col->UserID != userID) return Fail(c, 404, "Collection not found");
  auto all = collectionRepo.GetAll(userID);
  if (!all) return Fail(c, 500, "Failed to fetch collections");
  auto item = buildPostmanItemRecursive(*col, *all);
  if (!item) return Fail(c, 500, "Failed to export collection: " + item.error().text());

  ie::PostmanCollection file;
  file.Info = {col->ID, col->Name, std::string(ie::kSchemaV21)};
  if (item->Item) file.Item = std::move(*item->Item);
  c.Header("Content-Type", web::kJSONContentType);
  c.Header("Content-Disposition",
           "attachment; filename=\"" + sanitizeFilename(col->Name) + ".json\"");
  c.JSON(200, ie::ToJSON(file));
}

base::Result<ie::PostmanItem> ExportHandler::buildPostmanItemRecursive(
    const models::Collection& col, const std::vector<models::Collection>& all) const {
  std::unordered_map<std::string_view, std::vector<const models::Collection*>> children;
  for (const auto& c : all) {
    if (c.ParentID.Valid) children[c.ParentID.String].push_back(&c);
  }
  // Each collection has one parent, so meeting one twice means the walk came
  // back round a loop.
  std::unordered_set<std::string_view> seen;

  auto build = [&](auto& self, const models::Collection& at,
                   int depth) -> base::Result<ie::PostmanItem> {
    if (!seen.insert(at.ID).second) {
      return base::fail("the folders loop back to \"" + at.Name + "\"");
    }
    if (depth > ie::kMaxFolderDepth) {
      return base::fail("folders nested deeper than " + std::to_string(ie::kMaxFolderDepth) +
                        " levels");
    }
    ie::PostmanItem item;
    item.Name = at.Name;
    std::vector<ie::PostmanItem> list;
    if (auto it = children.find(at.ID); it != children.end()) {
      for (const auto* child : it->second) {
        auto sub = self(self, *child, depth + 1);
        if (!sub) return sub;
        list.push_back(std::move(*sub));
      }
    }
    if (auto reqs = requestRepo.GetByCollection(at.ID)) {
      for (const auto& r : *reqs) {
        ie::PostmanItem ri;
        ri.Name = r.Name;
        ri.Request = mapRequestToPostman(r);
        list.push_back(std::move(ri));
      }
    }
    // An empty folder keeps its (empty) list: without one it would read back
    // as neither folder nor request.
    item.Item = std::move(list);
    return item;
  };
  return build(build, col, 0);
}

namespace {

// "a=1&b=x%20y" as its pairs, decoded; empty pieces dropped.
std::vector<ie::PostmanUrlEncoded> urlencodedPairs(std::string_view text) {
  std::vector<ie::PostmanUrlEncoded> out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.push_back({ie::FormDecode(pair.substr(0, eq)),
                   eq == std::string_view::npos ? "" : ie::FormDecode(pair.substr(eq + 1)), ""});
  }
  return out;
}

}  // namespace

ie::PostmanRequest ExportHandler::mapRequestToPostman(const models::Request& req) const {
  ie::PostmanRequest out;
  out.Method = req.Method;
  out.URL = req.URL;
  for (const auto& h : storedHeaders(req.Headers)) {
    if (h.Enabled) out.Header.push_back({h.Key, h.Value, "", ""});
  }
  if (req.BodyType.Valid) {
    if (auto mode = ie::PostmanBodyMode(req.BodyType.String)) {
      ie::PostmanBody body;
      body.Mode = *mode;
      if (body.Mode == "urlencoded") {
        // The format's key/value list, so the pairs survive a round trip.
        if (req.BodyContent.Valid) body.Urlencoded = urlencodedPairs(req.BodyContent.String);
      } else if (req.BodyContent.Valid) {
        body.Raw = req.BodyContent.String;
      }
      out.Body = std::move(body);
    }
  }
  if (req.AuthType.Valid) {
    if (auto type = ie::PostmanAuthType(req.AuthType.String)) {
      ie::PostmanAuth auth;
      auth.Type = *type;
      out.Auth = std::move(auth);
    }
  }
  return out;
}

}  // namespace velquin::api
