/*
 * Keeps projects in PostgreSQL or SQLite and holds the text rules for project and task fields.
 * Creating and updating return the row as the database stored it, and that same row is then queued
 * for synchronization, so caller and queue see equal data. Both go through scanReturnedProject,
 * and reads share its column list and row reader. Where the two engines have different tables for
 * members and users, the query is chosen at run time while the result columns keep one order.
 */
#include "internal/repository/work/project_repo.hpp"

#include <utf8proc.h>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "internal/repository/helpers.hpp"
#include "internal/repository/sync_payload.hpp"

namespace velquin::repository {

namespace {

// scanProject reads these by position, so a column added or moved here must be moved there too.
constexpr const char* kProjectColumns =
    "id, user_id, organization_id, name, description, key, color, icon, visibility, status, "
    "columns, sort_order, created_at, updated_at";

base::Error projectNotFound() {
  return base::Error(kProjectNotFoundText, base::ErrorKind::kNotFound);
}

// A stored time that does not read as one becomes the zero time.
base::Time timeOrZero(RowScanner& s, size_t i) {
  return scanTime(s.Value(i), s.Type(i)).value_or(base::Time());
}

// Errors are asked for once, after all columns are read, and a partly filled project is not
// returned.
base::Result<models::Project> scanProject(const std::vector<sql::Column>& cols,
                                          const std::vector<sql::Value>& vals) {
  RowScanner s(cols, vals);
  models::Project p;
  p.ID = s.Text(0);
  p.UserID = s.Text(1);
  p.OrganizationID = s.NullText(2);
  p.Name = s.Text(3);
  p.Description = s.NullText(4);
  p.Key = s.NullText(5);
  p.Color = s.NullText(6);
  p.Icon = s.NullText(7);
  p.Visibility = s.Text(8);
  p.Status = s.Text(9);
  p.Columns = s.NullText(10);
  p.SortOrder = s.Int(11);
  p.CreatedAt = timeOrZero(s, 12);
  p.UpdatedAt = timeOrZero(s, 13);
  if (auto st = s.Err(); !st) return base::fail(st.error());
  return p;
}

// An absent text becomes empty, so in the functions below it takes the same path to the default as
// a blank one.
std::string trimmedLower(const std::optional<std::string>& s) {
  return s ? lowerText(base::TrimSpace(*s)) : std::string();
}

}  // namespace

// Lower-cases one code point at a time, without regard to locale. The result can differ in length
// from the input: the Kelvin sign takes three bytes and becomes the one-byte "k". The index
// therefore moves by the size of the rune read.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s, i);
    base::AppendRune(
        out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    i += r.size;
  }
  return out;
}

// Absent and blank texts both become NULL, so queries need to test for one kind of "nothing";
// other texts are stored trimmed.
sql::Value nullableString(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  auto t = base::TrimSpace(*s);
  if (t.empty()) return nullptr;
  return std::string(t);
}

std::string nullableDisplay(const models::NullString& s) {
  if (!s.Valid) return "";
  return std::string(base::TrimSpace(s.String));
}

// Anything but "private" gives "workspace", including absent and misspelled values; " Private "
// still counts as private.
std::string normalizeProjectVisibility(const std::optional<std::string>& s) {
  return trimmedLower(s) == "private" ? "private" : "workspace";
}

std::string normalizeProjectStatus(const std::optional<std::string>& s) {
  return trimmedLower(s) == "archived" ? "archived" : "active";
}

std::string normalizeTaskStatus(const std::optional<std::string>& s) {
  std::string v = trimmedLower(s);
  return v.empty() ? "todo" : v;
}

// "medium" is not in the test because it falls through to the same result as an unknown word.
std::string normalizeTaskPriority(const std::optional<std::string>& s) {
  std::string v = trimmedLower(s);
  if (v == "low" || v == "high" || v == "urgent") return v;
  return "medium";
}

std::unique_ptr<ProjectRepository> NewProjectRepository(database::Manager& db) {
  return std::make_unique<ProjectRepository>(db);
}

// The query must end in RETURNING with kProjectColumns. An update whose id matches no row returns
// nothing, which is how a missing project is noticed without a separate lookup.
base::Result<models::Project> ProjectRepository::scanReturnedProject(std::string_view query,
                                                                     const sql::Args& args) const {
  auto row = db.QueryRow(query, args);
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(projectNotFound());
    return base::fail_wrap("failed to save project", row.error());
  }
  auto p = scanProject(row->columns, row->values);
  if (!p) return base::fail_wrap("failed to save project", p.error());
  return p;
}

base::Result<std::vector<models::Project>> ProjectRepository::GetAll(
    const std::string& userID) const {
  // Membership: PostgreSQL's organizations, SQLite's teams (team_id holds the organization id).
  const char* membership =
      db.IsPostgres()
          ? "SELECT 1 FROM organization_members om WHERE om.organization_id = "
            "projects.organization_id AND om.user_id = $1"
          : "SELECT 1 FROM team_members tm WHERE tm.team_id = projects.organization_id AND "
            "tm.user_id = $1";
  // Testing membership with EXISTS instead of a join keeps each project to one row, even when the
  // user both owns it and belongs to its organization. The one argument serves both uses of $1.
  auto rows = db.Query(std::string("SELECT ") + kProjectColumns +
                           " FROM projects WHERE user_id = $1 OR (organization_id IS NOT NULL "
                           "AND EXISTS (" +
                           membership + ")) ORDER BY sort_order ASC, created_at ASC",
                       {userID});
  if (!rows) return base::fail_wrap("failed to query projects", rows.error());
  std::vector<models::Project> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    auto p = scanProject(rows->columns, r);
    // One unreadable row fails the whole list; a shortened list would look complete to the caller.
    if (!p) return base::fail_wrap("failed to scan project", p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

base::Result<models::Project> ProjectRepository::GetByID(const std::string& id) const {
  auto row =
      db.QueryRow(std::string("SELECT ") + kProjectColumns + " FROM projects WHERE id = $1", {id});
  if (!row) {
    if (row.error().is(base::ErrorKind::kNoRows)) return base::fail(projectNotFound());
    return base::fail_wrap("failed to get project", row.error());
  }
  auto p = scanProject(row->columns, row->values);
  if (!p) return base::fail_wrap("failed to get project", p.error());
  return p;
}

base::Result<models::Project> ProjectRepository::Create(const std::string& userID,
                                                        const models::ProjectInput& in) const {
  const std::string id = base::NewUUID();
  // A blank organization is stored as NULL, which makes the project a personal one: GetAll then
  // finds it by its owner alone.
  auto p = scanReturnedProject(
      std::string("INSERT INTO projects (id, user_id, organization_id, name, description, key, "
                  "color, icon, visibility, status, columns, sort_order) VALUES ($1, $2, $3, $4, "
                  "$5, $6, $7, $8, $9, $10, $11, $12) RETURNING ") +
          kProjectColumns,
      {id, userID, nullableString(in.OrganizationID), in.Name, in.Description, in.Key, in.Color,
       in.Icon, normalizeProjectVisibility(in.Visibility), normalizeProjectStatus(in.Status),
       nullableString(in.Columns), in.SortOrder});
  if (!p) return p;
  // Queued after the insert has succeeded, from the returned row, so the entry includes the times
  // set by the database.
  queueSync(db, "project", p->ID, "create", models::ToJSON(*p));
  return p;
}

base::Result<models::Project> ProjectRepository::Update(const std::string& id,
                                                        const models::ProjectInput& in) const {
  // Replaces all editable fields at once: an input without an organization clears the stored one.
  // The owner and the creation time are not touched.
  auto p = scanReturnedProject(
      std::string("UPDATE projects SET organization_id = $1, name = $2, description = $3, key = "
                  "$4, color = $5, icon = $6, visibility = $7, status = $8, columns = $9, "
                  "sort_order = $10, updated_at = CURRENT_TIMESTAMP WHERE id = $11 RETURNING ") +
          kProjectColumns,
      {nullableString(in.OrganizationID), in.Name, in.Description, in.Key, in.Color, in.Icon,
       normalizeProjectVisibility(in.Visibility), normalizeProjectStatus(in.Status),
       nullableString(in.Columns), in.SortOrder, id});
  if (!p) return p;
  queueSync(db, "project", p->ID, "update", models::ToJSON(*p));
  return p;
}

base::Status ProjectRepository::Delete(const std::string& id) const {
  auto r = db.Exec("DELETE FROM projects WHERE id = $1", {id});
  if (!r) return base::fail_wrap("failed to delete project", r.error());
  // Deleting an unknown id is an error and queues nothing. On success the entry carries just the
  // id, as the row is gone.
  if (r->rows_affected == 0) return base::fail(projectNotFound());
  queueSync(db, "project", id, "delete");
  return {};
}

base::Result<std::vector<models::ProjectMember>> ProjectRepository::GetMembers(
    const std::string& projectID) const {
  // Read first because the project decides whom to ask for, and so that an unknown id gives "not
  // found" and not an empty list.
  auto project = GetByID(projectID);
  if (!project) return base::fail(project.error());
  const bool pg = db.IsPostgres();
  const auto& org = project->OrganizationID;
  base::Result<sql::Rows> rows;
  // An organization stored as empty text counts as none.
  if (org.Valid && !org.String.empty()) {
    rows =
        db.Query(pg ? "SELECT u.id, u.email, u.display_name, u.photo_url FROM users u JOIN "
                      "organization_members om ON om.user_id = u.id WHERE om.organization_id = $1"
                    : "SELECT u.id, u.email, u.name, u.avatar_url FROM users u JOIN "
                      "team_members tm ON tm.user_id = u.id WHERE tm.team_id = $1",
                 {org.String});
  } else {
    // Without an organization the owner is the one member; every account of
    // the server would reach strangers through mentions.
    rows = db.Query(pg ? "SELECT id, email, display_name, photo_url FROM users WHERE id = $1"
                       : "SELECT id, email, name, avatar_url FROM users WHERE id = $1",
                    {project->UserID});
  }
  if (!rows) return base::fail_wrap("failed to query project members", rows.error());
  std::vector<models::ProjectMember> out;
  out.reserve(rows->size());
  // Both engines' queries select id, e-mail, name and picture in that order, so reading by
  // position hides their different column names.
  for (const auto& r : rows->rows) {
    RowScanner s(rows->columns, r);
    models::ProjectMember m;
    m.ID = s.Text(0);
    m.Email = s.Text(1);
    // A NULL name stays unset and does not become empty text; mentionMatchesMember relies on this
    // to leave the name out of the comparison.
    if (!s.Value(2).is_null()) m.DisplayName = s.Text(2);
    if (!s.Value(3).is_null()) m.AvatarURL = s.Text(3);
    if (auto st = s.Err(); !st) return base::fail_wrap("failed to scan project member", st.error());
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace velquin::repository
