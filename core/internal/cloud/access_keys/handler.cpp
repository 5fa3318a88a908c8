/*
 * Answers the HTTP requests that create, list, revoke and verify organization access keys. The
 * routes with a slug pass through administered, which finds the organization and checks the
 * caller's role before the key service is called. The ForAdmin variants have no slug, so those
 * that reach the service hand it the caller's user id. VerifyAccessKey reads no caller at all,
 * since the key in the body is itself the credential. The managing methods refuse callers who
 * signed in with an access key.
 */
#include "internal/cloud/access_keys/handler.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "internal/caller/caller.hpp"
#include "internal/caller/credential_fault.hpp"
#include "internal/web/body_reader.hpp"

namespace velquin::access_keys {

using nlohmann::ordered_json;
using web::Fail;

// A key's caller carries its creator's user id, so a role check alone would let a key manage keys
// whenever its creator may. This check tells the two apart.
bool keyAuthenticated(const web::Context& c) {
  return caller::CallerOf(c).Kind == caller::CallerKind::kAccessKey;
}

namespace {

void failDetails(web::Context& c, int status, const char* error, const base::Error& cause) {
  c.JSON(status, ordered_json{{"error", error}, {"details", cause.text()}});
}

}  // namespace

// Returns the organization only if the caller may manage its keys. On none the 404 or 403 has
// already been written, so the calling method must return without answering again.
std::optional<organizations::Organization> AccessKeyHandler::administered(web::Context& c) {
  auto org = orgs_.GetOrganizationBySlug(c.Param("slug"));
  if (!org) {
    Fail(c, 404, "Organization not found");
    return std::nullopt;
  }
  auto role = orgs_.GetMemberRole(org->ID, caller::CallerOf(c).UserID);
  // The missing role is tested first because the comparisons dereference it. A role of "member"
  // gets 403, and so does an owner who comes in with an access key.
  if (!role || (*role != "owner" && *role != "admin") || keyAuthenticated(c)) {
    Fail(c, 403, "Insufficient permissions");
    return std::nullopt;
  }
  return *org;
}

void AccessKeyHandler::GenerateKey(web::Context& c) {
  auto org = administered(c);
  if (!org) return;
  web::BodyReader body(c, "CreateKeyRequest");
  const std::string name = body.Text("name", "Name", true);
  // Field problems surface here, so name must not be used before Finish succeeds.
  if (auto st = body.Finish(); !st) return Fail(c, 400, st.error().text());
  auto key = keys_.GenerateKey(org->ID, name, caller::CallerOf(c).UserID);
  if (!key) return Fail(c, 500, "Failed to generate key");
  c.JSON(201, ToJSON(*key));
}

void AccessKeyHandler::ListKeys(web::Context& c) {
  auto org = administered(c);
  if (!org) return;
  auto keys = keys_.ListKeys(org->ID);
  if (!keys) return Fail(c, 500, "Failed to list keys");
  ordered_json out;  // null when there are none
  for (const auto& k : *keys) out.push_back(ToJSON(k));
  c.JSON(200, out);
}

void AccessKeyHandler::RevokeKey(web::Context& c) {
  auto org = administered(c);
  if (!org) return;
  // The organization id goes along with the key id because administered checked the role only in
  // the organization of the slug.
  if (auto st = keys_.RevokeKey(c.Param("id"), org->ID); !st) {
    return Fail(c, 400, st.error().text());
  }
  c.JSON(200, ordered_json{{"message", "Key revoked"}});
}

void AccessKeyHandler::ListKeysForAdmin(web::Context& c) {
  const std::string user = caller::CallerOf(c).UserID;
  // An unknown caller gets 401 before the key check can answer 403.
  if (user.empty()) return Fail(c, 401, "Unauthorized");
  if (keyAuthenticated(c)) return Fail(c, 403, "Insufficient permissions");
  auto keys = keys_.ListKeysForUser(user);
  if (!keys) return failDetails(c, 500, "Failed to list keys", keys.error());
  c.JSON(200, ordered_json{{"access_keys", *keys}});
}

void AccessKeyHandler::GenerateKeyForAdmin(web::Context& c) {
  const std::string user = caller::CallerOf(c).UserID;
  if (user.empty()) return Fail(c, 401, "Unauthorized");
  if (keyAuthenticated(c)) return Fail(c, 403, "Insufficient permissions");
  web::BodyReader body(c, "GenerateKeyRequest");
  const std::string name = body.Text("name", "Name", true);
  const std::string organization = body.Text("organization_id", "OrganizationID", true);
  const std::string description = body.Text("description", "Description");
  if (auto st = body.Finish(); !st) return Fail(c, 400, st.error().text());
  // The organization comes from the body and no role has been checked at this point, so the user
  // id goes along and a refusal comes back as an error.
  auto res = keys_.GenerateKeyForAdmin(organization, name, description, user);
  if (!res) {
    if (res.error().is(base::ErrorKind::kNotFound)) return Fail(c, 404, "Organization not found");
    // This refusal is recognized by its exact text, not by its kind: changing or wrapping the
    // message would turn the 403 into a 500 with details.
    if (res.error().text() == kInsufficientPermissions) {
      return Fail(c, 403, "Insufficient permissions");
    }
    return failDetails(c, 500, "Failed to generate key", res.error());
  }
  c.JSON(201, *res);
}

void AccessKeyHandler::RevokeKeyForAdmin(web::Context& c) {
  const std::string id = c.Param("id");
  if (id.empty()) return Fail(c, 400, "id is required");
  const std::string user = caller::CallerOf(c).UserID;
  if (user.empty()) return Fail(c, 401, "Unauthorized");
  if (keyAuthenticated(c)) return Fail(c, 403, "Insufficient permissions");
  if (auto st = keys_.RevokeKeyForAdmin(id, user); !st) return Fail(c, 400, st.error().text());
  c.JSON(200, ordered_json{{"message", "Key revoked"}});
}

void AccessKeyHandler::GetStatsForAdmin(web::Context& c) {
  if (keyAuthenticated(c)) return Fail(c, 403, "Insufficient permissions");
  c.JSON(200, ordered_json{{"last_used", nullptr},
                           {"last_used_ip", nullptr},
                           {"total_requests", 0},
                           {"usage_by_date", ordered_json::object()}});
}

// Answers 400 when the body holds no non-empty text under access_key, 503 when the look-up fails,
// 401 when no organization matches and 200 otherwise.
void AccessKeyHandler::VerifyAccessKey(web::Context& c) {
  auto body = web::BindJSON(c);
  std::string key;
  if (body && body->is_object()) {
    auto it = body->find("access_key");
    if (it != body->end() && it->is_string()) key = it->get<std::string>();
  }
  if (key.empty()) return Fail(c, 400, "access_key is required");
  // The result has two layers: an outer error means the look-up failed, while an empty inner value
  // means it worked and found no organization for the key.
  auto org = keys_.VerifyKey(key);
  // A desktop told its key is invalid while the database is down would drop it.
  if (!org) {
    return caller::AbortDatabaseUnavailable(
        c, caller::LookupFailed("access key look-up failed", org.error()));
  }
  if (!*org) return Fail(c, 401, "Invalid access key");
  // The organization's own configuration wins; the one given at construction is used only when
  // that is empty.
  std::string config = (*org)->FirebaseConfig;
  if (config.empty()) {
    config = firebaseConfig_;
    if (config.empty()) {
      base::log::Print(
          "VerifyAccessKey: firebase_config not set in system_config and FIREBASE_CONFIG env is "
          "empty; desktop will skip Google sign-in");
    }
  }
  // Stays null when there is no configuration or it does not parse. The key is still reported as
  // valid then, with firebase_config null.
  ordered_json firebaseConfig = nullptr;
  if (!config.empty()) {
    auto parsed = base::ParseJSON(config);
    if (!parsed) {
      base::log::Print(
          "VerifyAccessKey: failed to parse firebase_config as JSON: invalid JSON text");
    } else {
      firebaseConfig = std::move(*parsed);
    }
  }
  c.JSON(200, ordered_json{{"valid", true},
                           {"organization",
                            {{"id", (*org)->ID}, {"name", (*org)->Name}, {"slug", (*org)->Slug}}},
                           {"database_url", ""},
                           {"firebase_config", firebaseConfig},
                           {"sync_enabled", true}});
}

std::unique_ptr<AccessKeyHandler> NewAccessKeyHandler(AccessKeyService& keys,
                                                      organizations::OrganizationService& orgs,
                                                      std::string firebaseConfig) {
  return std::make_unique<AccessKeyHandler>(keys, orgs, std::move(firebaseConfig));
}

}  // namespace velquin::access_keys
