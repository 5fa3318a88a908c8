#include "internal/api/workbench/workspace_handler.hpp"

#include <cstdio>

#include "internal/api/common/binding.hpp"
#include "internal/api/router.hpp"
#include "internal/caller/caller.hpp"

namespace velquin::api {

std::string workspaceTime(const base::Time& t) {
  // The stored clock reading may carry an offset; "Z" must mean UTC.
  const base::CivilTime c = t.UTC().Civil();
  char buf[48];
  const int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                    static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return std::string(buf, static_cast<size_t>(n));
}

base::ordered_json ToJSON(const WorkspaceResponse& w) {
  base::ordered_json j = base::ordered_json::object();
  j["id"] = w.ID;
  j["user_id"] = w.UserID;
  j["name"] = w.Name;
  j["type"] = w.Type;
  j["config"] =
      models::RawJSONValue(w.Config.empty() ? "{}" : w.Config, "config of workspace " + w.ID);
  j["isActive"] = w.IsActive;
  j["created_at"] = workspaceTime(w.CreatedAt);
  j["updated_at"] = workspaceTime(w.UpdatedAt);
  return j;
}

std::unique_ptr<WorkspaceHandler> NewWorkspaceHandler(repository::WorkspaceRepository& repo) {
  return std::make_unique<WorkspaceHandler>(repo);
}

void WorkspaceHandler::GetAll(web::Context& c) {
  auto list = repo.GetAll(caller::CallerOrQueryOrMockUser(c));
  if (!list) return Fail(c, 500, list.error().text());
  base::ordered_json out = base::ordered_json::array();
  for (const auto& w : *list) {
    out.push_back(ToJSON(WorkspaceResponse{w.ID, w.UserID, w.Name, w.Type, w.Config, w.IsActive,
                                           w.CreatedAt, w.UpdatedAt}));
  }
  c.JSON(200, out);
}

void WorkspaceHandler::Upsert(web::Context& c) {
  BodyReader r(c, "WorkspaceInput");
  models::WorkspaceInput in;
  in.ID = r.Text("id", "ID", true);
  in.Name = r.Text("name", "Name", true);
  in.Type = r.Text("type", "Type", true);
  in.Config = r.Raw("config", "Config");
  in.IsActive = r.Boolean("isActive", "IsActive");
  if (auto st = r.Finish(); !st) return Fail(c, 400, st.error().text());
  const std::string user = caller::CallerOrQueryOrMockUser(c);

  // Encoded again, compact with the keys of objects sorted. A value the
  // reader accepted always encodes, so "invalid config format" cannot arise.
  std::string config = "{}";
  if (in.Config) config = base::WriteJSON(base::json(*in.Config));

  models::Workspace ws{in.ID, user, in.Name, in.Type, config, in.IsActive, {}, {}};
  // On a team server another user's workspace is neither overwritten nor
  // told apart from a missing one.
  if (auto st = repo.Upsert(user, ws, caller::CallerOrNone(c).has_value()); !st) {
    return Fail(c, st.error().is(base::ErrorKind::kNotFound) ? 404 : 500, st.error().text());
  }
  // The record as built: config quoted, both times the zero time.
  c.JSON(200, models::ToJSON(ws));
}

void WorkspaceHandler::Delete(web::Context& c) {
  if (auto st = repo.Delete(c.Param("id"), caller::CallerOrNone(c)); !st) {
    return Fail(c, st.error().text() == "workspace not found" ? 404 : 500, st.error().text());
  }
  c.JSON(200, base::json{{"message", "workspace deleted"}});
}

}  // namespace velquin::api
