// Route ownership checks of the guarded core routes: `ResourceAuthorization`
// runs after AuthMiddleware and lets a request that names one stored record
// through only when the caller owns it or may access the project it belongs
// to; `CanAccessProject` is that project test, also used by the task
// handlers for the project named in a body.
//
// Owned by the middleware package. Holds no state: every check reads the
// database through the repository's access checks at request time (at most
// two single-row queries, three for an access key), so any number of
// requests run checks at once; the Manager guards its connection. Table
// names come only from the fixed route table in the .cpp.
#pragma once

#include <string>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/web/web.hpp"

namespace velquin::middleware {

// True when the project exists and the user created it or belongs to the
// organization (SQLite: the team) it carries, whatever the membership's role
// or status. False for no such project or no right; an error only when the
// query itself failed.
base::Result<bool> CanAccessProject(database::Manager& db, const std::string& projectID,
                                    const std::string& userID);

// True when the user is an active member of the organization (SQLite: in
// its team); an error only when the query itself failed.
base::Result<bool> IsOrganizationMember(database::Manager& db, const std::string& organizationID,
                                        const std::string& userID);

// The gate: 401 {"error": "authentication required"} without a caller's
// user id, 500 {"error": "failed to authorize resource"} when a check's
// query fails, 404 {"error": "resource not found"} when the record is
// missing or not the caller's (on PostgreSQL an id it cannot hold, not UTF-8
// or with a NUL, is missing, and never sent); routes without a check pass
// untouched.
//
// An access key stands for its creator within the key's organization only:
// its record checks also require the record (or its project) to carry that
// organization, and a route that names no record answers 403
// {"error": "Insufficient permissions"}, except the sync routes, which
// scope a key themselves.
web::HandlerFunc ResourceAuthorization(database::Manager& db);

// The records a request may name in its body, beside the one of its path.
enum class NamedRecord {
  kCollection,   // owned by its creator
  kEnvironment,  // owned by its creator
  kRequest,      // owned by its creator
  kProject,      // project access
  kTask,         // project access to the task's project
};

// Whether the caller may name the record: the rule the gate applies to the
// same kind of record in a path, an access key's organization included. True
// without a signed-in caller (the desktop, where no gate runs); false for a
// record that does not exist. An error only when the query failed.
base::Result<bool> MayNameRecord(database::Manager& db, const web::Context& c, NamedRecord kind,
                                 const std::string& id);

// MayNameRecord answered for the handler: false once it has answered 404
// {"error": "resource not found"} (missing, or not the caller's: one answer
// for both) or 500 {"error": "failed to authorize resource"}.
bool RequireNamedRecord(web::Context& c, database::Manager& db, NamedRecord kind,
                        const std::string& id);

// The gate's 404 and 500 answers, for checks a handler makes itself.
void RefuseAsNotFound(web::Context& c);
void FailAuthorization(web::Context& c, const base::Error& err);

// For routes that no access key may use (diagnostics, the runner, the
// administration API...): 403 {"error": "Insufficient permissions"} for a
// key, any other caller passes.
web::HandlerFunc RefuseAccessKeys();

}  // namespace velquin::middleware
