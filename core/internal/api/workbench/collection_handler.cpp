/*
 * Serves collection requests by reading the JSON body into a CollectionInput, checking the named
 * parent and passing the rest to the repository, whose result becomes the JSON answer. Create and
 * Update share the binding and the parent check; both must pass before the store is touched. A
 * helper that refuses leaves nothing more for the handler to write, so the handler just returns.
 * The handlers keep no state between requests.
 */
#include "internal/api/workbench/collection_handler.hpp"

#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/resource_authorization.hpp"
#include "internal/api/router.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::api {

namespace {

// A text that may be missing or null (absent) or present, an empty one included.
std::optional<std::string> optionalText(BodyReader& r, const char* key, const char* field) {
  // Text returns a plain string, which cannot tell a missing field from an empty one, so presence
  // is asked of Raw first. With "description": "" the result holds an empty string; without the
  // field it is nullopt.
  const bool present = r.Raw(key, field).has_value();
  std::string text = r.Text(key, field);
  if (!present) return std::nullopt;
  return text;
}

// An empty result means the 400 answer is already written; the caller must return without
// answering again.
std::optional<models::CollectionInput> bindCollectionInput(web::Context& c) {
  BodyReader r(c, "CollectionInput");
  models::CollectionInput in;
  in.Name = r.Text("name", "Name", true);
  in.Description = optionalText(r, "description", "Description");
  in.ParentID = optionalText(r, "parent_id", "ParentID");
  in.IsFolder = r.Boolean("is_folder", "IsFolder");
  in.SortOrder = r.Integer("sort_order", "SortOrder");
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  return in;
}

// failStore compares this with the error's whole text, so it must stay equal to the repository's
// message or a missing record turns into a 500.
constexpr std::string_view kNotFound = "collection not found";

// 404 for the missing record, 400 for a refused input, else 500.
void failStore(web::Context& c, const base::Error& err) {
  int status = 500;
  if (err.text() == kNotFound) {
    status = 404;
  } else if (err.is(base::ErrorKind::kInvalidInput)) {
    status = 400;
  }
  Fail(c, status, err.text());
}

}  // namespace

std::unique_ptr<CollectionHandler> NewCollectionHandler(repository::CollectionRepository& repo,
                                                        database::Manager& db) {
  return std::make_unique<CollectionHandler>(repo, db);
}

namespace {

// A collection goes only under a parent the caller may use.
bool mayNest(web::Context& c, database::Manager& db, const models::CollectionInput& in) {
  // No parent or an empty one means top level and skips the lookup. On false the callers return
  // silently, relying on RequireNamedRecord for the answer.
  return !in.ParentID || in.ParentID->empty() ||
         middleware::RequireNamedRecord(c, db, middleware::NamedRecord::kCollection, *in.ParentID);
}

}  // namespace

void CollectionHandler::GetAll(web::Context& c) {
  auto list = repo.GetAll(caller::CallerOrQueryOrMockUser(c));
  if (!list) return Fail(c, 500, list.error().text());
  c.JSON(200, models::ToJSON(*list));
}

void CollectionHandler::GetByID(web::Context& c) {
  auto col = repo.GetByID(c.Param("id"));
  if (!col) return failStore(c, col.error());
  c.JSON(200, models::ToJSON(*col));
}

void CollectionHandler::Create(web::Context& c) {
  auto in = bindCollectionInput(c);
  // The null check comes first because mayNest dereferences the input.
  if (!in || !mayNest(c, db, *in)) return;
  auto col = repo.Create(caller::CallerOrQueryOrMockUser(c), *in);
  if (!col) return Fail(c, 500, col.error().text());
  c.JSON(201, models::ToJSON(*col));
}

void CollectionHandler::Update(web::Context& c) {
  auto in = bindCollectionInput(c);
  if (!in || !mayNest(c, db, *in)) return;
  auto col = repo.Update(c.Param("id"), *in);
  if (!col) return failStore(c, col.error());
  c.JSON(200, models::ToJSON(*col));
}

void CollectionHandler::Delete(web::Context& c) {
  if (auto st = repo.Delete(c.Param("id")); !st) return failStore(c, st.error());
  c.JSON(200, base::json{{"message", "collection deleted"}});
}

}  // namespace velquin::api
