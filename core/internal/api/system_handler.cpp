#include "internal/api/system_handler.hpp"

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/redact.hpp"
#include "internal/api/common/binding.hpp"
#include "internal/api/middleware/auth.hpp"
#include "internal/api/middleware/middleware.hpp"
#include "internal/appconfig/appconfig.hpp"

namespace velquin::api {

namespace {

std::string escape(std::string_view s, bool userinfo) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    const bool unreserved = std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    const bool sub = userinfo && (ch == '!' || ch == '$' || ch == '&' || ch == '\'' || ch == '(' ||
                                  ch == ')' || ch == '*' || ch == '+' || ch == ',' || ch == ';' || ch == '=');
    if (unreserved || sub) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

// Error texts can quote a connection text back; they go out through the same filter.
std::string safe_error(const std::string& text, const std::string& password = "") {
  std::string out = redactPostgresURL(text);
  if (password.size() >= 3) {
    for (size_t pos; (pos = out.find(password)) != std::string::npos;) out.replace(pos, password.size(), "***");
  }
  return out;
}

}  // namespace

std::string redactPostgresURL(std::string_view url) {
  if (url.empty()) return "";
  std::string s(url);
  const auto scheme = s.find("://");
  const auto at = s.rfind('@');
  // The last "@" ends the credentials, however the password is written.
  if (scheme != std::string::npos && at != std::string::npos && at > scheme) {
    s = s.substr(0, scheme + 3) + std::string(base::kRedactedUserInfo) + s.substr(at);
  }
  // Then the values of secret pairs, as in "host=db password=...".
  return base::RedactText(s);
}

std::string buildPostgresURL(const std::string& database, const std::string& sslmode,
                             const std::string& host, int64_t port, const std::string& user,
                             const std::string& password) {
  std::string h = host;
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";  // an IPv6 literal
  return "postgres://" + escape(user, true) + ":" + escape(password, true) + "@" + h + ":" +
         std::to_string(port) + "/" + escape(database, false) + "?sslmode=" + escape(sslmode, false);
}

bool SystemHandler::isSetupCompleted() {
  if (!dbManager.GetDB()) return false;
  auto value = system.ConfigValue("setup_completed");
  return value && *value == "true";
}

void SystemHandler::Diagnostics(web::Context& c) {
  std::string data_dir;
  if (auto d = appconfig::DataDir()) data_dir = *d;
  const auto cfg = dbManager.GetConfig();
  std::string db_path = cfg.SQLitePath;
  if (cfg.Type == database::kPostgres) db_path = redactPostgresURL(cfg.PostgresURL);
  if (db_path.empty() && !data_dir.empty()) db_path = appconfig::SQLitePath(data_dir);
  const std::string& host = c.Host();
  std::string port;
  if (auto colon = host.rfind(':'); colon != std::string::npos) port = host.substr(colon + 1);
  nlohmann::ordered_json out;
  out["backend_port"] = port;
  out["api_base_url"] = "http://" + host + "/api/v1";
  out["data_dir"] = data_dir;
  out["db_type"] = cfg.Type;
  out["db_path"] = db_path;
  out["log_path"] = data_dir.empty() ? std::string("app.log") : appconfig::LogPath(data_dir);
  c.JSON(200, out);
}

void SystemHandler::GetPublicConfig(web::Context& c) {
  std::string firebase_config;
  if (auto value = system.ConfigValue("firebase_config")) {
    firebase_config = std::move(*value);
  } else {
    firebase_config = auth.FirebaseConfig;
  }
  const std::string scheme = c.IsTLS() || c.GetHeader("X-Forwarded-Proto") == "https" ? "https" : "http";
  const auto cfg = dbManager.GetConfig();
  c.JSON(200, nlohmann::json{{"api_url", scheme + "://" + c.Host()},
                             {"db_configured", !cfg.Type.empty()},
                             {"db_type", cfg.Type},
                             {"firebase_config", firebase_config}});
}

void SystemHandler::ConnectDatabase(web::Context& c) {
  BodyReader r(c, "ConnectDatabasePayload");
  database::Config cfg;
  cfg.Type = r.Text("type", "Type", true);
  cfg.SQLitePath = r.Text("sqlitePath", "SQLitePath");
  cfg.PostgresURL = r.Text("postgresUrl", "PostgresURL");
  cfg.AutoMigrate = true;
  if (auto st = r.Finish(); !st) return Fail(c, 400, st.error().text());
  if (cfg.SQLitePath.find('\0') != std::string::npos) return Fail(c, 400, "invalid sqlitePath");
  if (cfg.Type == database::kPostgres && cfg.PostgresURL.empty()) {
    return Fail(c, 400, "postgresUrl is required for postgres type");
  }
  if (auto st = dbManager.SwapConnection(cfg); !st) {
    // A SQLite path that names no database file (a device, FIFO, folder,
    // link or other content) is the caller's mistake; it was left untouched.
    const bool refused =
        cfg.Type == database::kSQLite && st.error().is(base::ErrorKind::kInvalidInput);
    return Fail(c, refused ? 400 : 500, "Failed to connect: " + safe_error(st.error().text()));
  }
  c.JSON(200, nlohmann::json{{"message", "Database connected successfully"}, {"type", cfg.Type}});
}

void SystemHandler::SetupDatabase(web::Context& c) {
  if (isSetupCompleted()) return Fail(c, 403, "Setup is already completed");
  BodyReader r(c, "SetupDatabasePayload");
  const std::string host = r.Text("host", "Host");
  const int64_t port = r.Integer("port", "Port");
  const std::string name = r.Text("database", "Database");
  const std::string user = r.Text("username", "Username");
  const std::string password = r.Text("password", "Password");
  const bool ssl = r.Boolean("ssl", "SSL");
  if (auto st = r.Finish(); !st) return Fail(c, 400, st.error().text());
  if (host.empty() || user.empty() || port < 1 || port > 65535) {
    return Fail(c, 400, "invalid database connection details");
  }
  auto valid_name = [](const std::string& n) {
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
    for (unsigned char ch : n) {
      if (!(std::isalnum(ch) || ch == '_') || ch > 0x7f) return false;
    }
    return true;
  };
  if (!valid_name(name)) return Fail(c, 400, "invalid database name");
  const std::string sslmode = ssl ? "require" : "disable";
  const std::string url = buildPostgresURL(name, sslmode, host, port, user, password);
  auto st = dbManager.SwapConnection({"postgres", "", url, true});
  if (!st) {
    const std::string err = st.error().text();
    if (err.find("does not exist") == std::string::npos) {
      return Fail(c, 500, "Failed to connect and setup database: " + safe_error(err, password));
    }
    const std::string admin_url = buildPostgresURL("postgres", sslmode, host, port, user, password);
    auto admin = database::InitDatabase({"postgres", "", admin_url, false});
    if (!admin) {
      return Fail(c, 500, "Failed to connect to admin database to create " + name + ": " +
                              safe_error(admin.error().text(), password));
    }
    // The name passed the pattern above, so quoting it is enough.
    auto created = database::CreateDatabase(**admin, name);
    (*admin)->Close();
    if (!created) {
      return Fail(c, 500, "Failed to create database " + name + ": " + safe_error(created.error().text(), password));
    }
    if (auto again = dbManager.SwapConnection({"postgres", "", url, true}); !again) {
      return Fail(c, 500, "Database created but failed to connect: " + safe_error(again.error().text(), password));
    }
  }
  c.JSON(200, nlohmann::json{{"message", "Database setup successful"}, {"success", true}});
}

void SystemHandler::SaveFirebaseConfig(web::Context& c) {
  if (isSetupCompleted()) return Fail(c, 403, "Setup is already completed");
  BodyReader r(c, "SaveFirebaseConfigPayload");
  auto config = r.Raw("config", "Config", true);
  if (auto st = r.Finish(); !st) return Fail(c, 400, st.error().text());
  // Written back with its keys in alphabetical order.
  const std::string text = base::WriteJSON(base::json(*config));
  if (auto res = system.SaveFirebaseServiceAccount(text); !res) {
    return Fail(c, 500, "Failed to save config: " + res.error().text());
  }
  c.JSON(200, nlohmann::json{{"message", "Firebase configuration saved"}, {"success", true}});
}

void SystemHandler::CheckSetup(web::Context& c) {
  if (!dbManager.GetDB()) {
    c.JSON(200, nlohmann::json{{"has_admin", false}, {"setup_completed", false}});
    return;
  }
  const bool completed = isSetupCompleted();
  auto count = system.CountUsers();
  const bool has_admin = count && *count > 0;
  c.JSON(200, nlohmann::json{{"has_admin", has_admin}, {"setup_completed", completed}});
}

void SystemHandler::CompleteSetup(web::Context& c) {
  if (isSetupCompleted()) return Fail(c, 403, "Setup is already completed");
  BodyReader r(c, "CompleteSetupPayload");
  const std::string token = r.Text("firebase_token", "FirebaseToken", true);
  if (auto st = r.Finish(); !st) return Fail(c, 400, st.error().text());

  base::Status provisioned;
  if (!middleware::IsFirebaseEnabled() || middleware::IsDevelopmentToken(token, auth)) {
    // The provider's uid of the administrator is the alternative development token, if set.
    const std::string uid = dbManager.IsPostgres() ? auth.DevAuthTokenAlt : "";
    provisioned = system.CreateSetupAdmin(
        kFixedUserID, kAdminEmail, uid.empty() ? std::nullopt : std::optional<std::string>(uid),
        "Admin User");
  } else {
    if (auto uid = middleware::ValidateFirebaseToken(token); !uid) provisioned = base::fail(uid.error());
  }
  if (!provisioned) {
    base::log::Printf("Warning: Failed to provision user during setup: {}", provisioned.error().text());
    return Fail(c, 400, "Failed to provision user: " + provisioned.error().text());
  }
  // Marked only once the first user exists, so a failed attempt can be retried.
  if (auto res = system.MarkSetupCompleted(); !res) {
    return Fail(c, 500, "Failed to save setup completion status: " + res.error().text());
  }
  c.JSON(200, nlohmann::json{{"message", "Setup completed successfully"}, {"success", true}});
}

void SystemHandler::ResetData(web::Context& c) {
  // Rows still being stored must not outlive the reset.
  dbManager.FlushPending();
  if (auto st = system.ResetAllData(); !st) return Fail(c, 500, st.error().text());
  // The users are gone: no cached sign-in may still name one.
  middleware::ForgetAllUsers();
  c.JSON(200, nlohmann::json{{"message", "All data has been reset"}, {"success", true}});
}

}  // namespace velquin::api
