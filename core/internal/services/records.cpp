/*
 * Converts account records to JSON and reads database columns into typed values. The JSON keeps
 * insertion order, so the order of the statements in each ToJSON is the order of the keys in the
 * output. The column reader moves one position per read and holds on to its first time error, so a
 * caller reads the whole row and then asks Err() once.
 */
#include "internal/services/records.hpp"

#include "internal/repository/helpers.hpp"

namespace velquin::services {

base::Time readClock(const Clock& clock) {
  const base::Time t = clock ? clock() : base::Time::Now();
  // Integer division drops the digits below a microsecond: 123456789 ns becomes 123456000 ns.
  // Seconds and offset are kept.
  return base::Time::FromUnix(t.Unix(), t.Nanosecond() / 1000 * 1000, t.Offset());
}

namespace {

void optional(base::ordered_json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}
void optional(base::ordered_json& j, const char* key, const std::optional<base::Time>& v) {
  if (v) j[key] = v->RFC3339();
}

}  // namespace

base::ordered_json ToJSON(const Organization& o) {
  base::ordered_json j{
      {"id", o.ID}, {"name", o.Name}, {"slug", o.Slug}, {"owner_id", o.OwnerID}, {"plan", o.Plan}};
  optional(j, "stripe_customer_id", o.StripeCustomerID);
  j["created_at"] = o.CreatedAt.RFC3339();
  j["updated_at"] = o.UpdatedAt.RFC3339();
  return j;
}

base::ordered_json ToJSON(const Member& m) {
  base::ordered_json j{
      {"id", m.ID}, {"organization_id", m.OrganizationID}, {"user_id", m.UserID}, {"role", m.Role}};
  optional(j, "invited_by", m.InvitedBy);
  optional(j, "invited_at", m.InvitedAt);
  optional(j, "joined_at", m.JoinedAt);
  j["status"] = m.Status;
  j["created_at"] = m.CreatedAt.RFC3339();
  // Email is a plain string, so emptiness stands in for absence here.
  if (!m.Email.empty()) j["email"] = m.Email;
  optional(j, "display_name", m.DisplayName);
  optional(j, "avatar_url", m.AvatarURL);
  return j;
}

base::ordered_json ToJSON(const User& u) {
  base::ordered_json j{{"id", u.ID}, {"email", u.Email}};
  optional(j, "firebase_uid", u.FirebaseUID);
  optional(j, "display_name", u.DisplayName);
  optional(j, "avatar_url", u.AvatarURL);
  j["email_verified"] = u.EmailVerified;
  j["onboarding_completed"] = u.OnboardingCompleted;
  j["created_at"] = u.CreatedAt.RFC3339();
  j["updated_at"] = u.UpdatedAt.RFC3339();
  return j;
}

base::ordered_json ToJSON(const Invitation& i) {
  base::ordered_json j{{"id", i.ID},
                       {"organization_id", i.OrganizationID},
                       {"email", i.Email},
                       {"role", i.Role},
                       {"invited_by", i.InvitedBy},
                       {"token", i.Token},
                       {"expires_at", i.ExpiresAt.RFC3339()}};
  optional(j, "accepted_at", i.AcceptedAt);
  j["created_at"] = i.CreatedAt.RFC3339();
  if (!i.OrganizationName.empty()) j["organization_name"] = i.OrganizationName;
  optional(j, "inviter_name", i.InviterName);
  return j;
}

// Advances on each read, so at_ counts the values already handed out. Reading past the end of the
// row throws std::out_of_range.
const base::sql::Value& Columns::next() { return values_.at(at_++); }

// Describes the value next() returned last, hence the minus one: after the first read at_ is 1 and
// the type is that of column 0. Call it only after next().
std::string_view Columns::type() const {
  return at_ > 0 && at_ - 1 < columns_.size() ? std::string_view(columns_[at_ - 1].decl_type)
                                              : std::string_view();
}

std::string Columns::Text() { return next().AsText(); }

std::optional<std::string> Columns::NullText() { return next().AsNullableText(); }

bool Columns::Bool() { return next().AsBool().value_or(false); }

base::Time Columns::Time() {
  const auto& v = next();
  auto t = repository::scanTime(v, type());
  if (!t) {
    // Keeps the first error and returns a default time, so later reads stay aligned with their
    // columns.
    if (!err_) err_ = t.error();
    return {};
  }
  return *t;
}

std::optional<base::Time> Columns::NullTime() {
  const auto& v = next();
  // NULL is a valid answer here and must not reach the time parser, where a failure would be
  // recorded as an error.
  if (v.is_null()) return std::nullopt;
  auto t = repository::scanTime(v, type());
  if (!t) {
    if (!err_) err_ = t.error();
    return std::nullopt;
  }
  return *t;
}

base::Status Columns::Err() const {
  if (err_) return base::fail(*err_);
  return {};
}

}  // namespace velquin::services
