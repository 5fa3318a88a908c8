/*
 * Serves environment requests by turning the JSON body into an EnvironmentInput and handing it to
 * the repository, whose result is sent back as JSON. Listing and creating go by the caller's user
 * id, while updating and deleting go by the id in the path. A body that fails to bind is answered
 * with 400 and any store error with 500.
 */
#include "internal/api/workbench/environment_handler.hpp"

#include "internal/api/common/binding.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::api {

namespace {

// Field errors surface together at Finish, after which the 400 is already sent; callers only
// return on nullopt.
std::optional<models::EnvironmentInput> bindEnvironmentInput(web::Context& c) {
  BodyReader r(c, "EnvironmentInput");
  models::EnvironmentInput in;
  in.Name = r.Text("name", "Name", true);
  // Kept as the JSON text it was sent as (null counts as missing: "[]").
  if (auto v = r.Raw("variables", "Variables")) in.Variables = v->dump();
  in.IsShared = r.Boolean("is_shared", "IsShared");
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  return in;
}

}  // namespace

std::unique_ptr<EnvironmentHandler> NewEnvironmentHandler(repository::EnvironmentRepository& repo) {
  return std::make_unique<EnvironmentHandler>(repo);
}

void EnvironmentHandler::GetAll(web::Context& c) {
  auto list = repo.GetAll(caller::CallerOrDesktopUser(c));
  if (!list) return Fail(c, 500, list.error().text());
  c.JSON(200, models::ToJSON(*list));
}

void EnvironmentHandler::Create(web::Context& c) {
  const std::string user = caller::CallerOrDesktopUser(c);
  auto in = bindEnvironmentInput(c);
  if (!in) return;
  auto env = repo.Create(user, *in);
  if (!env) return Fail(c, 500, env.error().text());
  c.JSON(201, models::ToJSON(*env));
}

void EnvironmentHandler::Update(web::Context& c) {
  auto in = bindEnvironmentInput(c);
  if (!in) return;
  auto env = repo.Update(c.Param("id"), *in);
  // Unlike collections, a missing record gets no status of its own: whatever the store reports
  // becomes a 500.
  if (!env) return Fail(c, 500, env.error().text());
  c.JSON(200, models::ToJSON(*env));
}

void EnvironmentHandler::Delete(web::Context& c) {
  if (auto st = repo.Delete(c.Param("id")); !st) return Fail(c, 500, st.error().text());
  c.JSON(200, base::json{{"message", "Environment deleted"}});
}

}  // namespace velquin::api
