#include "internal/api/projects/task_handler.hpp"

#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/resource_authorization.hpp"
#include "internal/api/projects/project_handler.hpp"
#include "internal/api/streams/stream_handlers.hpp"
#include "internal/caller/caller.hpp"
#include "internal/repository/access_checks.hpp"

namespace velquin::api {

namespace {

std::optional<models::TaskInput> bindTaskInput(web::Context& c) {
  BodyReader r(c, "TaskInput");
  models::TaskInput in;
  in.ProjectID = r.Text("project_id", "ProjectID", true);
  in.Title = r.Text("title", "Title", true);
  in.Description = optionalBodyText(r, "description", "Description");
  in.Status = optionalBodyText(r, "status", "Status");
  in.Priority = optionalBodyText(r, "priority", "Priority");
  in.AssigneeID = optionalBodyText(r, "assignee_id", "AssigneeID");
  in.DueDate = optionalBodyText(r, "due_date", "DueDate");
  in.RequestID = optionalBodyText(r, "request_id", "RequestID");
  in.Attachments = optionalBodyText(r, "attachments", "Attachments");
  in.Tags = optionalBodyText(r, "tags", "Tags");
  in.SortOrder = r.Integer("sort_order", "SortOrder");
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  return in;
}

std::optional<std::string> bindCommentContent(web::Context& c) {
  BodyReader r(c, "CommentInput");
  std::string content = r.Text("content", "Content", true);
  if (auto st = r.Finish(); !st) {
    Fail(c, 400, st.error().text());
    return std::nullopt;
  }
  return content;
}

// A project's task list as JSON text, written straight from the records:
// byte for byte what WriteJSON(ListJSON(tasks)) gives, without the document
// in between, whose allocations cost more than the query on a large board.
class TaskListWriter {
 public:
  // One task after the other, `total` being the list's length.
  void Add(const models::Task& t, size_t total) {
    if (out_.empty()) {
      // Room for the whole list at once: growing it would copy it several
      // times over into fresh memory, which costs more than writing it.
      out_.reserve(total * 640 + 2);
      out_.push_back('[');
    } else {
      out_.push_back(',');
    }
    task(t);
  }
  std::string Finish() {
    if (out_.empty()) out_.push_back('[');
    out_.push_back(']');
    return std::move(out_);
  }

 private:
  void task(const models::Task& t) {
    key("{\"id\":", t.ID);
    key(",\"project_id\":", t.ProjectID);
    key(",\"user_id\":", t.UserID);
    key(",\"title\":", t.Title);
    nullable(",\"description\":", t.Description);
    key(",\"status\":", t.Status);
    key(",\"priority\":", t.Priority);
    nullable(",\"assignee_id\":", t.AssigneeID);
    out_ += ",\"due_date\":{\"Time\":";
    base::AppendJSONText(out_, t.DueDate.Time.RFC3339());
    valid(t.DueDate.Valid);
    nullable(",\"request_id\":", t.RequestID);
    nullable(",\"attachments\":", t.Attachments);
    nullable(",\"tags\":", t.Tags);
    out_ += ",\"sort_order\":";
    out_ += std::to_string(t.SortOrder);
    key(",\"created_at\":", t.CreatedAt.RFC3339());
    key(",\"updated_at\":", t.UpdatedAt.RFC3339());
    out_.push_back('}');
  }

  void key(const char* prefix, std::string_view value) {
    out_ += prefix;
    base::AppendJSONText(out_, value);
  }
  void nullable(const char* prefix, const models::NullString& v) {
    out_ += prefix;
    out_ += "{\"String\":";
    base::AppendJSONText(out_, v.String);
    valid(v.Valid);
  }
  void valid(bool v) { out_ += v ? ",\"Valid\":true}" : ",\"Valid\":false}"; }

  std::string out_;
};

}  // namespace

std::unique_ptr<TaskHandler> NewTaskHandler(database::Manager& db, repository::TaskRepository& repo,
                                            bool authEnabled) {
  return std::make_unique<TaskHandler>(db, repo, authEnabled);
}

bool TaskHandler::canAccessProject(web::Context& c, const std::string& projectID) {
  // Without authentication the caller is "mock-user-id" or whatever the
  // query says, so ownership would only lock the interface out of its own
  // projects; existence is all that can be told.
  auto ok = authEnabled
                ? middleware::CanAccessProject(db, projectID, caller::CallerOrQueryOrMockUser(c))
                : repository::projectExists(db, projectID);
  if (!ok) {
    Fail(c, 500, "failed to authorize project");
    return false;
  }
  if (!*ok) {
    Fail(c, 404, repository::kProjectNotFoundText);
    return false;
  }
  return true;
}

void TaskHandler::GetByProject(web::Context& c) {
  // Written as the rows are read: a large board is never held as records
  // and text at once.
  TaskListWriter out;
  auto st = repo.EachByProject(c.Param("id"),
                               [&out](const models::Task& t, size_t total) { out.Add(t, total); });
  if (!st) return failWorkStore(c, st.error());
  c.Data(200, web::kJSONContentType, out.Finish());
}

void TaskHandler::StreamByProject(web::Context& c) { ServeTaskStream(c, c.Param("id")); }

void TaskHandler::GetByID(web::Context& c) {
  auto t = repo.GetByID(c.Param("id"));
  if (!t) return failWorkStore(c, t.error());
  c.JSON(200, models::ToJSON(*t));
}

void TaskHandler::Create(web::Context& c) {
  auto in = bindTaskInput(c);
  if (!in || !canAccessProject(c, in->ProjectID)) return;
  auto t = repo.Create(caller::CallerOrQueryOrMockUser(c), *in);
  if (!t) return Fail(c, 500, t.error().text());
  c.JSON(201, models::ToJSON(*t));
}

void TaskHandler::Update(web::Context& c) {
  auto in = bindTaskInput(c);
  // The project the task moves to; its present one is the route gate's to test.
  if (!in || !canAccessProject(c, in->ProjectID)) return;
  auto t = repo.Update(c.Param("id"), caller::CallerOrQueryOrMockUser(c), *in);
  if (!t) return failWorkStore(c, t.error());
  c.JSON(200, models::ToJSON(*t));
}

void TaskHandler::Delete(web::Context& c) {
  if (auto st = repo.Delete(c.Param("id")); !st) return failWorkStore(c, st.error());
  c.JSON(200, base::json{{"message", "task deleted"}});
}

void TaskHandler::GetComments(web::Context& c) {
  auto list = repo.GetComments(c.Param("id"));
  if (!list) return failWorkStore(c, list.error());
  c.JSON(200, ListJSON(*list));
}

void TaskHandler::CreateComment(web::Context& c) {
  auto content = bindCommentContent(c);
  if (!content) return;
  // Every store error is 500 here, an unknown task included.
  auto comment = repo.CreateComment(caller::CallerOrQueryOrMockUser(c), c.Param("id"), *content);
  if (!comment) return Fail(c, 500, comment.error().text());
  c.JSON(201, models::ToJSON(*comment));
}

void TaskHandler::DeleteComment(web::Context& c) {
  const std::string commentID = c.Param("comment_id");
  // The route gate tests only the task of the path, so a comment of another
  // task must not be reachable through it.
  auto ofTask = repository::commentOfTask(db, commentID, c.Param("id"));
  if (!ofTask)
    return Fail(c, 500, base::wrap("failed to query comment to delete", ofTask.error()).text());
  if (!*ofTask) return Fail(c, 404, repository::kCommentNotFoundText);
  if (auto st = repo.DeleteComment(commentID); !st) return failWorkStore(c, st.error());
  c.JSON(200, base::json{{"message", "comment deleted"}});
}

void TaskHandler::GetActivities(web::Context& c) {
  auto list = repo.GetActivities(c.Param("id"));
  if (!list) return failWorkStore(c, list.error());
  c.JSON(200, ListJSON(*list));
}

}  // namespace velquin::api
