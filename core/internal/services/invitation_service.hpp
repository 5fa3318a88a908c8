// Invitations into organizations: an owner or admin invites an e-mail
// address with a role; the invitation carries a random token, lasts seven
// days, and is accepted (making the invitee a member) or declined (deleted).
//
// Owned by the services package; one instance, made when the router is
// built, holding the Manager, the shared organization and user services and
// the clock (injectable for tests). It keeps no state of its own, so every
// method may run on many request threads at once. Creation serialises on the
// organization's row and acceptance claims the invitation first, so two
// concurrent calls can make neither two pending invitations of one address
// nor two acceptances of one invitation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "internal/database/manager.hpp"
#include "internal/services/organization_service.hpp"
#include "internal/services/records.hpp"
#include "internal/services/user_service.hpp"

namespace velquin::services {

inline constexpr int64_t kInvitationLifetimeSeconds = 7 * 24 * 60 * 60;

// 32 bytes of the secure random source as 64 lower-case hexadecimal digits.
base::Result<std::string> generateToken();

class InvitationService {
 public:
  InvitationService(database::Manager& db, OrganizationService& organizations, UserService& users,
                    Clock clock = nullptr)
      : db_(db), orgs_(organizations), users_(users), clock_(std::move(clock)) {}

  base::Result<Invitation> CreateInvitation(const std::string& organizationID,
                                            const std::string& email, const std::string& role,
                                            const std::string& invitedBy);
  // Pending invitations of the address with organization and inviter names,
  // newest first.
  base::Result<std::vector<Invitation>> GetPendingInvitations(const std::string& email);
  base::Result<Invitation> GetPendingInvitationByEmail(const std::string& organizationID,
                                                       const std::string& email);
  // Whatever its state, with organization and inviter names.
  base::Result<Invitation> GetInvitationByToken(const std::string& token);
  // Claims the invitation and adds the membership in one transaction.
  // `tokenEmail`, when given, is the caller's verified e-mail, which must
  // name the invited address as well as the user's row does.
  base::Status AcceptInvitation(const std::string& token, const std::string& userID,
                                const std::optional<std::string>& tokenEmail = std::nullopt);
  // Deletes the row whatever its state; no row is no failure.
  base::Status DeclineInvitation(const std::string& token);

 private:
  database::Manager& db_;
  OrganizationService& orgs_;
  UserService& users_;
  Clock clock_;
};

std::unique_ptr<InvitationService> NewInvitationService(database::Manager& db,
                                                        OrganizationService& organizations,
                                                        UserService& users, Clock clock = nullptr);

}  // namespace velquin::services
