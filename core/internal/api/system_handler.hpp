// SystemHandler: diagnostics, the public configuration, the database switch,
// first-run set-up, the set-up check and the reset of all user data. Holds
// the shared Manager, the system store over it and a copy of the sign-in
// settings; safe to call from many request threads.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/api_options.hpp"
#include "internal/database/manager.hpp"
#include "internal/repository/system_repo.hpp"
#include "internal/web/web.hpp"

namespace velquin::api {

class SystemHandler {
 public:
  SystemHandler(database::Manager& db, config::AuthOptions auth)
      : dbManager(db), system(db), auth(std::move(auth)) {}

  void Diagnostics(web::Context& c);
  void GetPublicConfig(web::Context& c);
  void ConnectDatabase(web::Context& c);
  void SetupDatabase(web::Context& c);
  void SaveFirebaseConfig(web::Context& c);
  void CheckSetup(web::Context& c);
  void CompleteSetup(web::Context& c);
  void ResetData(web::Context& c);

  bool isSetupCompleted();

 private:
  database::Manager& dbManager;
  repository::SystemRepository system;
  config::AuthOptions auth;
};

// Hides connection passwords in every form a connection text carries them:
// user:password before "@" (the whole user part becomes "***:***"), a
// `password` query parameter and the key=value form.
std::string redactPostgresURL(std::string_view url);

std::string buildPostgresURL(const std::string& database, const std::string& sslmode,
                             const std::string& host, int64_t port, const std::string& user,
                             const std::string& password);

// The fixed id of the desktop's user and of the seeded administrator.
inline constexpr const char* kFixedUserID = "00000000-0000-0000-0000-000000000001";
inline constexpr const char* kAdminEmail = "admin@velquin.local";

}  // namespace velquin::api
