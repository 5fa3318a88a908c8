#include "internal/api/importexport/import_handler.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <thread>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/log.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"
#include "internal/import_export/multipart.hpp"
#include "internal/repository/import_write.hpp"

namespace velquin::api {

namespace {

using base::ordered_json;
namespace ie = importexport;

// The node's texts move into the input: the tree is read once.
models::RequestInput requestInput(ie::ParsedNode& node, const std::string& collectionID,
                                  int64_t position) {
  ie::ParsedRequestData& r = *node.Request;
  models::RequestInput in;
  in.CollectionID = collectionID;
  in.Name = std::move(node.Name);
  in.Method = std::move(r.Method);
  in.URL = std::move(r.URL);
  if (r.Headers.empty()) {
    in.Headers = "null";
  } else {
    // As WriteJSON writes the list of {key, value, enabled}.
    std::string& out = in.Headers;
    out = "[";
    for (const auto& h : r.Headers) {
      out += out.size() == 1 ? "{\"key\":" : ",{\"key\":";
      base::AppendJSONText(out, h.Key);
      out += ",\"value\":";
      base::AppendJSONText(out, h.Value);
      out += ",\"enabled\":true}";
    }
    out += ']';
  }
  in.BodyType = ie::BodyTypeFromPostman(r.BodyType);
  in.BodyContent = std::move(r.BodyContent);
  in.BodyFormData = std::move(r.BodyFormData);
  in.AuthType = ie::AuthTypeFromPostman(r.AuthType);
  in.AuthConfig = std::move(r.AuthConfig);
  in.TimeoutMs = 30000;
  in.FollowRedirects = true;
  in.SortOrder = position;
  return in;
}

bool topLevel(const models::Collection& c) {
  return !c.ParentID.Valid || c.ParentID.String.empty();
}

// The collections of an import, parents before children, built before the
// database is touched; the requests are built a chunk at a time, each just
// before it is written, so that a large import never holds them all.
struct ImportPlan {
  repository::PreparedRecord root;
  std::vector<repository::PreparedRecord> folders;
};

// Requests built at once: enough for the helper threads to be worth their
// start, few enough that their records stay small beside the parsed file.
constexpr size_t kRequestChunk = 16384;

// A request node, where it goes and its position among its siblings.
struct RequestPlace {
  ie::ParsedNode* node;
  size_t folder;  // into ImportPlan.folders; kRoot for the root
  int64_t position;
};
constexpr size_t kRoot = SIZE_MAX;

// The folders under the parent, in order, each with its position among its
// siblings as sort order and owned by `owner` (the write's); the requests'
// places, in the same order.
void planFolders(std::vector<ie::ParsedNode>& nodes, size_t parent, const std::string& owner,
                 ImportPlan& plan, std::vector<RequestPlace>& requests) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto& node = nodes[i];
    const auto position = static_cast<int64_t>(i);
    if (node.IsFolder) {
      models::CollectionInput in;
      in.Name = node.Name;
      in.ParentID = parent == kRoot ? plan.root.ID : plan.folders[parent].ID;
      in.IsFolder = true;
      in.SortOrder = position;
      plan.folders.push_back(repository::CollectionRepository::Prepare(owner, in));
      const size_t self = plan.folders.size() - 1;
      if (!node.Children.empty()) planFolders(node.Children, self, owner, plan, requests);
    } else if (node.Request) {
      requests.push_back({&node, parent, position});
    }
  }
}

// The records of some requests, owned by the user. Each is made alone, so a
// chunk is made on a few threads.
void planRequests(std::span<const RequestPlace> places, const std::string& userID,
                  const ImportPlan& plan, std::vector<repository::PreparedRecord>& records) {
  records.clear();
  records.resize(places.size());
  auto make = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto& p = places[i];
      const std::string& parent = p.folder == kRoot ? plan.root.ID : plan.folders[p.folder].ID;
      records[i] =
          repository::RequestRepository::Prepare(userID, requestInput(*p.node, parent, p.position));
    }
  };
  constexpr size_t kPerThread = 2000;
  const size_t threads = std::clamp<size_t>(
      places.size() / kPerThread, 1, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4));
  std::vector<std::thread> helpers;
  std::vector<std::exception_ptr> errors(threads);
  const size_t n = places.size();
  for (size_t t = 1; t < threads; ++t) {
    helpers.emplace_back([&, t] {
      try {
        make(n * t / threads, n * (t + 1) / threads);
      } catch (...) {
        errors[t] = std::current_exception();
      }
    });
  }
  try {
    make(0, n / threads);
  } catch (...) {
    errors[0] = std::current_exception();
  }
  for (auto& h : helpers) h.join();
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace

std::unique_ptr<ImportHandler> NewImportHandler(
    database::Manager& db, repository::CollectionRepository& collectionRepo,
    repository::RequestRepository& requestRepo,
    repository::EnvironmentRepository& environmentRepo) {
  return std::make_unique<ImportHandler>(db, collectionRepo, requestRepo, environmentRepo);
}

void ImportHandler::ImportPostman(web::Context& c) {
  // The body is read whole and must end with its closing boundary, so a
  // partial upload is refused rather than imported cut short.
  auto body = c.Body();
  base::Result<ie::FormFile> file =
      body ? ie::ReadFormFile(c.GetHeader("Content-Type"), *body, "file")
           : base::Result<ie::FormFile>(base::fail(body.error()));
  if (!file) {
    base::log::Printf("Error receiving file: {}", file.error().text());
    if (file.error().is(base::ErrorKind::kTooLarge)) {
      return Fail(c, 413,
                  "File too large: uploads are limited to " + std::to_string(c.BodyLimit()) +
                      " bytes (MAX_REQUEST_BODY_BYTES)");
    }
    return Fail(c, 400, "No file uploaded");
  }
  if (file->Content.empty()) return Fail(c, 500, "Failed to read file");

  const bool dryRun = c.Query("dry_run") == "true";
  const std::string strategy = c.Query("strategy");
  const std::string userID = caller::CallerOrQueryOrMockUser(c);

  // Most collections read straight from the text; anything else (an
  // environment, an error, a rare shape) is read through the document, parsed
  // once for both readings.
  if (auto root = ie::ParsePostmanCollectionText(file->Content)) {
    return importCollection(c, *root, dryRun, strategy, userID);
  }
  auto doc = ie::ParseUploadJSON(file->Content);
  if (!doc) {
    base::log::Printf("Error parsing collection: {}", doc.error().text());
    return Fail(c, 400,
                "Failed to parse Postman file (Collection or Environment): " + doc.error().text());
  }
  auto env = ie::ParsePostmanEnvironmentDocument(*doc);
  if (env && !env->Name.empty()) return importEnvironment(c, *env, dryRun, strategy, userID);

  auto root = ie::ParsePostmanCollectionDocument(*doc);
  if (!root) {
    // No collection at all: an environment whose entries did not read says why.
    const base::Error& err =
        !env && root.error().kind() == base::ErrorKind::kNotFound ? env.error() : root.error();
    base::log::Printf("Error parsing collection: {}", err.text());
    return Fail(c, 400, "Failed to parse Postman file (Collection or Environment): " + err.text());
  }
  importCollection(c, *root, dryRun, strategy, userID);
}

void ImportHandler::importCollection(web::Context& c, ie::ParsedNode& root, bool dryRun,
                                     const std::string& strategy, const std::string& userID) const {
  if (dryRun) {
    // Keys in sorted order, as every map-built answer.
    return c.JSON(200, ordered_json{{"item_count", root.Children.size()},
                                    {"name", root.Name},
                                    {"preview", ie::ToJSON(root)},
                                    {"type", "collection"}});
  }

  // The collections' records are built before the database is touched.
  ImportPlan plan;
  auto write = repository::ImportWrite::Make(db, userID);
  const std::string& owner = write->CollectionOwner();
  models::CollectionInput rootInput;
  rootInput.Name = root.Name;
  rootInput.IsFolder = true;
  plan.root = repository::CollectionRepository::Prepare(owner, rootInput);
  std::vector<RequestPlace> places;
  planFolders(root.Children, kRoot, owner, plan, places);

  // A failure stores nothing, and a replaced collection goes only together
  // with its whole successor. An import that looks for a same-named
  // collection holds the name until it ends, so two at once cannot both
  // find none.
  const bool lookup = strategy == "replace" || strategy == "skip";
  if (auto st = lookup ? write->Begin(root.Name) : write->Begin(); !st) {
    return Fail(c, 500, "Failed to create root collection: " + st.error().text());
  }
  const auto& collections = write->Collections();

  std::optional<models::Collection> duplicate;
  if (lookup) {
    auto all = collections.GetAll(userID);
    if (all) {
      for (auto& col : *all) {
        if (col.Name == root.Name && topLevel(col)) {
          duplicate = std::move(col);
          break;
        }
      }
    }
  }
  if (duplicate && strategy == "skip") {
    return c.JSON(200, base::json{{"message", "Skipped existing collection: " + root.Name}});
  }

  if (auto st = write->InsertCollections({&plan.root, 1}); !st) {
    return Fail(c, 500, "Failed to create root collection: " + st.error().text());
  }
  base::Status st = write->InsertCollections(plan.folders);
  std::vector<repository::PreparedRecord> records;
  for (size_t from = 0; st && from < places.size(); from += kRequestChunk) {
    const auto chunk = std::span<const RequestPlace>(places).subspan(
        from, std::min(kRequestChunk, places.size() - from));
    planRequests(chunk, userID, plan, records);
    st = write->InsertRequests(records);
  }
  records = {};
  places = {};
  root.Children = {};
  if (!st) return Fail(c, 500, "Failed to import children: " + st.error().text());
  if (duplicate) {
    if (auto del = collections.Delete(duplicate->ID); !del) {
      return Fail(c, 500, "Failed to delete duplicate: " + del.error().text());
    }
  }
  if (auto done = write->Commit(); !done) {
    return Fail(
        c, 500,
        "Failed to import children: " + base::wrap("failed to commit", done.error()).text());
  }
  c.JSON(200, base::json{{"message", "Import successful"}, {"collection_id", plan.root.ID}});
}

void ImportHandler::importEnvironment(web::Context& c, const ie::ParsedEnvironment& env,
                                      bool dryRun, const std::string& strategy,
                                      const std::string& userID) const {
  if (dryRun) {
    return c.JSON(200, ordered_json{{"name", env.Name},
                                    {"preview", ie::ToJSON(env)},
                                    {"type", "environment"},
                                    {"variable_count", env.Variables.size()}});
  }
  const std::string variables = base::WriteJSON(ie::ToJSON(env.Variables));

  if (strategy == "replace" || strategy == "skip") {
    auto all = environmentRepo.GetAll(userID);
    const models::Environment* match = nullptr;
    if (all) {
      for (const auto& e : *all) {
        if (e.Name == env.Name) {
          match = &e;
          break;
        }
      }
    }
    if (match != nullptr && strategy == "skip") {
      return c.JSON(200, base::json{{"message", "Skipped existing environment: " + env.Name}});
    }
    if (match != nullptr) {
      auto updated = environmentRepo.Update(match->ID, {env.Name, variables, false});
      if (!updated) return Fail(c, 500, "Failed to update duplicates: " + updated.error().text());
      return c.JSON(200, base::json{{"message", "Environment replaced successful"},
                                    {"environment_id", match->ID}});
    }
  }

  auto created = environmentRepo.Create(userID, {env.Name, variables, false});
  if (!created) return Fail(c, 500, "Failed to create environment: " + created.error().text());
  c.JSON(200,
         base::json{{"message", "Environment import successful"}, {"environment_id", created->ID}});
}

}  // namespace velquin::api
