/*
 * Takes an uploaded Postman file and stores it as either an environment or a collection.
 * ImportPostman pulls the file out of the form, tries it as an environment, then as a collection,
 * and passes the parsed result to importEnvironment or importCollection, which also write the
 * answer. A collection is written through a second ImportHandler whose stores sit on a TxHandle,
 * so its root, folders and requests share one transaction that must be committed at the end. An
 * environment is a single record and goes straight through the shared store.
 */
#include "internal/api/import_handler.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/api/binding.hpp"
#include "internal/import_export/multipart.hpp"

namespace velquin::api {

namespace {

using base::ordered_json;
namespace ie = importexport;

// node.Request must be set, since it is dereferenced unchecked; importChildren tests it before
// calling.
models::RequestInput requestInput(const ie::ParsedNode& node, const std::string& collectionID,
                                  int64_t position) {
  const ie::ParsedRequestData& r = *node.Request;
  models::RequestInput in;
  in.CollectionID = collectionID;
  in.Name = node.Name;
  in.Method = r.Method;
  in.URL = r.URL;
  if (r.Headers.empty()) {
    in.Headers = "null";
  } else {
    ordered_json list = ordered_json::array();
    for (const auto& h : r.Headers) {
      list.push_back(ordered_json{{"key", h.Key}, {"value", h.Value}, {"enabled", true}});
    }
    in.Headers = base::WriteJSON(list);
  }
  in.BodyType = ie::BodyTypeFromPostman(r.BodyType);
  in.BodyContent = r.BodyContent;
  in.BodyFormData = r.BodyFormData;
  in.AuthType = ie::AuthTypeFromPostman(r.AuthType);
  in.AuthConfig = r.AuthConfig;
  in.TimeoutMs = 30000;
  in.FollowRedirects = true;
  in.SortOrder = position;
  return in;
}

// A missing parent and an empty parent ID both count as top level. The duplicate search relies on
// this, so that a nested folder that happens to share the import's name is neither skipped nor
// replaced.
bool topLevel(const models::Collection& c) {
  return !c.ParentID.Valid || c.ParentID.String.empty();
}

// A handle whose every statement runs in one open transaction, so that the
// stores, given a Manager over it, write a whole import at once. Used by the
// importing thread alone; until it commits or goes, the SQLite connection is
// its own, so nothing on that thread may use the shared Manager meanwhile.
class TxHandle : public database::DB {
 public:
  TxHandle(database::DatabaseType type, std::unique_ptr<database::Tx> tx)
      : type_(std::move(type)), tx_(std::move(tx)) {}

  database::DatabaseType Type() const override { return type_; }
  base::Result<base::sql::Rows> Query(std::string_view q, const base::sql::Args& args) override {
    return tx_->Query(q, args);
  }
  base::Result<base::sql::ExecResult> Exec(std::string_view q,
                                           const base::sql::Args& args) override {
    return tx_->Exec(q, args);
  }
  // Code that tries to open its own transaction through this handle gets an error instead of a
  // second one, so the stores used during an import must work with plain Query and Exec.
  base::Result<std::unique_ptr<database::Tx>> Begin() override {
    return base::fail("sql: a transaction is already open");
  }
  base::Status Ping() override { return {}; }
  // Closing does nothing, so a close made through a Manager cannot end the transaction early; only
  // Commit or the handle's destruction does.
  void Close() override {}
  // Without a commit the transaction rolls back when the handle goes.
  base::Status Commit() { return tx_->Commit(); }

 private:
  database::DatabaseType type_;
  std::unique_ptr<database::Tx> tx_;
};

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
  // A body that could not be read becomes a failed form file, so both failures take the one 400
  // path below.
  base::Result<ie::FormFile> file =
      body ? ie::ReadFormFile(c.GetHeader("Content-Type"), *body, "file")
           : base::Result<ie::FormFile>(base::fail(body.error()));
  if (!file) {
    base::log::Printf("Error receiving file: {}", file.error().text());
    return Fail(c, 400, "No file uploaded");
  }
  if (file->Content.empty()) return Fail(c, 500, "Failed to read file");

  const bool dryRun = c.Query("dry_run") == "true";
  // Only "replace" and "skip" are acted on; with any other value, or none, a new record is created
  // even when the name is already in use.
  const std::string strategy = c.Query("strategy");
  const std::string userID = resolveUserID(c);

  auto env = ie::ParsePostmanEnvironment(file->Content);
  // A file that parses as an environment but has no name is still tried as a collection.
  if (env && !env->Name.empty()) return importEnvironment(c, *env, dryRun, strategy, userID);

  auto root = ie::ParsePostmanCollection(file->Content);
  if (!root) {
    // No collection at all: an environment whose entries did not read says why.
    const base::Error& err =
        !env && root.error().kind() == base::ErrorKind::kNotFound ? env.error() : root.error();
    base::log::Printf("Error parsing collection: {}", err.text());
    return Fail(c, 400, "Failed to parse Postman file (Collection or Environment): " + err.text());
  }
  importCollection(c, *root, dryRun, strategy, userID);
}

void ImportHandler::importCollection(web::Context& c, const ie::ParsedNode& root, bool dryRun,
                                     const std::string& strategy, const std::string& userID) const {
  // A dry run answers before the database is opened. item_count covers direct children only: a
  // root holding one folder of five requests reports 1.
  if (dryRun) {
    // Keys in sorted order, as every map-built answer.
    return c.JSON(200, ordered_json{{"item_count", root.Children.size()},
                                    {"name", root.Name},
                                    {"preview", ie::ToJSON(root)},
                                    {"type", "collection"}});
  }

  // One transaction: ten thousand records commit once instead of one by one,
  // a failure stores nothing, and a replaced collection goes only together
  // with its whole successor.
  auto handle = db.GetDB();
  base::Result<std::unique_ptr<database::Tx>> begun =
      handle ? (*handle)->Begin()
             : base::Result<std::unique_ptr<database::Tx>>(base::fail(handle.error()));
  if (!begun) {
    return Fail(c, 500,
                "Failed to create root collection: " +
                    base::wrap("failed to begin transaction", begun.error()).text());
  }
  // Shared because txDB needs the handle while this function keeps it to commit. Each return
  // before Commit drops the handle and so undoes what was written.
  auto tx = std::make_shared<TxHandle>((*handle)->Type(), std::move(*begun));
  database::Manager txDB;
  txDB.SetDB(tx, db.GetConfig());
  repository::CollectionRepository collections(txDB);
  repository::RequestRepository requests(txDB);
  // importChildren writes through its own object's stores, so it has to be called on inTx; called
  // on this handler it would write through the shared stores, outside the transaction.
  ImportHandler inTx(txDB, collections, requests, environmentRepo);

  // The search must come before the new root is created, or the new root could match its own name.
  // The first top-level match is taken, and further collections of that name are left alone.
  std::optional<models::Collection> duplicate;
  if (strategy == "replace" || strategy == "skip") {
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

  models::CollectionInput rootInput;
  rootInput.Name = root.Name;
  rootInput.IsFolder = true;
  auto created = collections.Create(userID, rootInput);
  if (!created) return Fail(c, 500, "Failed to create root collection: " + created.error().text());
  if (auto st = inTx.importChildren(root.Children, created->ID, userID); !st) {
    return Fail(c, 500, "Failed to import children: " + st.error().text());
  }
  if (duplicate) {
    if (auto st = collections.Delete(duplicate->ID); !st) {
      return Fail(c, 500, "Failed to delete duplicate: " + st.error().text());
    }
  }
  if (auto st = tx->Commit(); !st) {
    return Fail(c, 500,
                "Failed to import children: " + base::wrap("failed to commit", st.error()).text());
  }
  // A replaced collection comes back under a new ID, unlike a replaced environment, which keeps
  // its own.
  c.JSON(200, base::json{{"message", "Import successful"}, {"collection_id", created->ID}});
}

// Walks the tree depth first and stops at the first failure, leaving earlier records for the
// caller's transaction to undo.
base::Status ImportHandler::importChildren(const std::vector<ie::ParsedNode>& nodes,
                                           const std::string& parentID,
                                           const std::string& userID) const {
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    // Folders and requests share one numbering: folder, request, folder get 0, 1, 2. A node that
    // is neither is passed over but still uses up its number, leaving a gap.
    const auto position = static_cast<int64_t>(i);
    if (node.IsFolder) {
      models::CollectionInput in;
      in.Name = node.Name;
      in.ParentID = parentID;
      in.IsFolder = true;
      in.SortOrder = position;
      // The folder is created before its children because they need its new ID as their parent.
      auto folder = collectionRepo.Create(userID, in);
      if (!folder) return base::fail(folder.error());
      if (!node.Children.empty()) {
        if (auto st = importChildren(node.Children, folder->ID, userID); !st) return st;
      }
    } else if (node.Request) {
      auto req = requestRepo.Create(userID, requestInput(node, parentID, position));
      if (!req) return base::fail(req.error());
    }
  }
  return {};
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
    // Points into the list held by `all`, so it is valid only while that list lives and is
    // unchanged.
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
      // Updating in place keeps the environment's ID, so whatever refers to it by ID still finds
      // it.
      auto updated = environmentRepo.Update(match->ID, {env.Name, variables, false});
      if (!updated) return Fail(c, 500, "Failed to update duplicates: " + updated.error().text());
      return c.JSON(200, base::json{{"message", "Environment replaced successful"},
                                    {"environment_id", match->ID}});
    }
  }

  // Reached when the strategy asks for no lookup or the lookup found no match.
  auto created = environmentRepo.Create(userID, {env.Name, variables, false});
  if (!created) return Fail(c, 500, "Failed to create environment: " + created.error().text());
  c.JSON(200,
         base::json{{"message", "Environment import successful"}, {"environment_id", created->ID}});
}

}  // namespace velquin::api
