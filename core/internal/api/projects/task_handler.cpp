#include "internal/api/projects/task_handler.hpp"

#include <charconv>
#include <cstring>
#include <stdexcept>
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

// A project's task list as JSON text, written straight from the rows into
// the answer's pieces: byte for byte what WriteJSON(ListJSON(tasks)) gives,
// without the records or the document in between, whose allocations cost
// more than the query on a large board.
//
// Room for a whole task is made once, at the most its texts can take, and
// each text is copied and tested in the same pass (base::CopyPlainJSONText,
// 16 bytes at a time): small appends, each checking the room and calling
// out, and a test before the copy cost more than the copying itself. A text
// that needs escapes is written by base::AppendJSONText, so the rule stays in
// one place.
class TaskListWriter {
 public:
  explicit TaskListWriter(web::BodyWriter& out) : w_(out), out_(out.Buffer()) {}

  // False once the client is gone.
  bool Add(const repository::TaskRow& t) {
    const std::string_view texts[] = {t.ID,
                                      t.ProjectID,
                                      t.UserID,
                                      t.Title,
                                      t.Description.String,
                                      t.Status,
                                      t.Priority,
                                      t.AssigneeID.String,
                                      t.DueDate.String,
                                      t.RequestID.String,
                                      t.Attachments.String,
                                      t.Tags.String,
                                      t.CreatedAt,
                                      t.UpdatedAt};
    size_t room = kFixedRoom;
    for (const auto& text : texts) room += textRoom(text);
    const size_t at = out_.size();
    bool outgrew = false;
    out_.resize_and_overwrite(at + room, [&](char* buf, size_t) {
      Out o{buf + at, buf + at + room, scratch_};
      task(o, t);
      outgrew = o.outgrew;
      return static_cast<size_t>(o.p - buf);
    });
    // Outside the resize, which a throwing step would leave undefined.
    if (outgrew) throw std::logic_error("task list: an escaped text outgrew its room");
    any_ = true;
    return w_.Flush();
  }
  void Finish() {
    if (!any_) out_.push_back('[');
    out_.push_back(']');
  }

 private:
  // Every name, brace and separator of a task, its number and its flags.
  static constexpr size_t kFixedRoom = 512;
  // An escape takes at most 6 bytes a byte (\u00XX); the quotes, and the
  // 16 bytes the last block may write past the text.
  static constexpr size_t textRoom(std::string_view s) { return 6 * s.size() + 2 + 16; }

  struct Out {
    char* p;
    char* end;
    std::string& scratch;
    bool outgrew = false;

    void lit(std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    }
    void text(std::string_view s) {
      if (char* after = base::CopyPlainJSONText(p, s)) {
        p = after;
      } else {
        escaped(p, s);
      }
    }
    // A name (with what comes before it) and its text.
    void field(std::string_view prefix, std::string_view s) {
      lit(prefix);
      text(s);
    }
    void number(int64_t v) { p = std::to_chars(p, end, v).ptr; }

    // The text written over from `at`, through the shared escaper.
    void escaped(char* at, std::string_view s) {
      scratch.clear();
      base::AppendJSONText(scratch, s);
      if (scratch.size() > static_cast<size_t>(end - at)) {
        outgrew = true;
        p = at;
        return;
      }
      std::memcpy(at, scratch.data(), scratch.size());
      p = at + scratch.size();
    }
  };

  void task(Out& o, const repository::TaskRow& t) const {
    o.field(any_ ? std::string_view(",{\"id\":") : std::string_view("[{\"id\":"), t.ID);
    o.field(",\"project_id\":", t.ProjectID);
    o.field(",\"user_id\":", t.UserID);
    o.field(",\"title\":", t.Title);
    nullable(o, ",\"description\":{\"String\":", t.Description);
    o.field(",\"status\":", t.Status);
    o.field(",\"priority\":", t.Priority);
    nullable(o, ",\"assignee_id\":{\"String\":", t.AssigneeID);
    nullable(o, ",\"due_date\":{\"Time\":", t.DueDate);
    nullable(o, ",\"request_id\":{\"String\":", t.RequestID);
    nullable(o, ",\"attachments\":{\"String\":", t.Attachments);
    nullable(o, ",\"tags\":{\"String\":", t.Tags);
    o.lit(",\"sort_order\":");
    o.number(t.SortOrder);
    o.field(",\"created_at\":", t.CreatedAt);
    o.field(",\"updated_at\":", t.UpdatedAt);
    o.lit("}");
  }
  static void nullable(Out& o, std::string_view prefix, const repository::TaskRow::Text& v) {
    o.field(prefix, v.String);
    o.lit(v.Valid ? std::string_view(",\"Valid\":true}") : std::string_view(",\"Valid\":false}"));
  }

  web::BodyWriter& w_;
  std::string& out_;
  std::string scratch_;  // a text being escaped
  bool any_ = false;
};

}  // namespace

std::unique_ptr<TaskHandler> NewTaskHandler(database::Manager& db, repository::TaskRepository& repo,
                                            bool authEnabled) {
  return std::make_unique<TaskHandler>(db, repo, authEnabled);
}

bool TaskHandler::canAccessProject(web::Context& c, const std::string& projectID) {
  // Without authentication the caller is "mock-user-id" or whatever the
  // query says, so ownership would only lock the interface out of its own
  // projects; existence is all that can be told. An access key reaches only
  // its organization's projects.
  auto ok = !authEnabled ? repository::projectExists(db, projectID)
             : caller::CallerOrNone(c)
                 ? middleware::MayNameRecord(db, c, middleware::NamedRecord::kProject, projectID)
                 : middleware::CanAccessProject(db, projectID, caller::CallerOrQueryOrMockUser(c));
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

bool TaskHandler::staysInItsOrganization(web::Context& c, const std::string& projectID) {
  if (!authEnabled) return true;
  // A task of an organization's project is the organization's: it moves only
  // to another project of that organization.
  auto from = repository::projectOfTaskRow(db, "tasks", c.Param("id"));
  if (!from) {
    Fail(c, 500, "failed to authorize project");
    return false;
  }
  if (!*from) return true;  // no such task: the store answers
  auto ok = repository::projectKeepsTaskIn(db, **from, projectID);
  if (!ok) {
    Fail(c, 500, "failed to authorize project");
    return false;
  }
  if (!*ok) {
    Fail(c, 403, "Insufficient permissions");
    return false;
  }
  return true;
}

void TaskHandler::GetByProject(web::Context& c) {
  // Written and sent as the rows are read: a large board is never held
  // whole, as records or as text.
  web::BodyWriter& body = c.BeginBody(200, web::kJSONContentType);
  TaskListWriter out(body);
  auto st = repo.EachRowByProject(c.Param("id"),
                                  [&out](const repository::TaskRow& t) { return out.Add(t); });
  if (!st) {
    // Once pieces have left, the connection is cut instead.
    if (body.Cancel()) failWorkStore(c, st.error());
    return;
  }
  out.Finish();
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
  if (!in || !canAccessProject(c, in->ProjectID) || !staysInItsOrganization(c, in->ProjectID))
    return;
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
