#include "desktop/src/secure_items/secure_items.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::secure_items {
namespace {

// An unlocked keyring daemon of our own on the test's private session bus,
// with its keyrings in a temporary home.
class KeyringDaemon : public ::testing::Environment {
 public:
  void SetUp() override {
    // A death-test child reuses its parent's daemon (or, by design, none).
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run under scripts/with-display (a private session bus)";
    home_ = std::make_unique<test::TempDir>();
    ::chmod(home_->path().c_str(), 0700);
    std::vector<std::string> env = {
        "HOME=" + home_->path(),
        "XDG_DATA_HOME=" + home_->path() + "/data",
        "XDG_RUNTIME_DIR=" + home_->path(),
        "XDG_CONFIG_HOME=" + home_->path() + "/config",
        std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        "PATH=/usr/bin:/bin",
    };
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                          "--components=secrets", nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/usr/bin/gnome-keyring-daemon", &fa, nullptr,
                          const_cast<char**>(argv), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    // The password that creates and unlocks the login keyring.
    const std::string password = "test-keyring-password";
    ASSERT_EQ(::write(in[1], password.data(), password.size()),
              static_cast<ssize_t>(password.size()));
    ::close(in[1]);
    ASSERT_TRUE(wait_for_service(pid_)) << "the keyring daemon did not take the bus name";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  // Whether the child `pid` still runs (looked at without reaping it).
  static bool running(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

  // Waits for the daemon to own the name, so no other daemon is activated in
  // its place; gives up when the daemon has ended.
  static bool wait_for_service(pid_t daemon) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    bool owned = false;
    const auto end = std::chrono::steady_clock::now() + test::kSafetyNet;
    while (!owned && std::chrono::steady_clock::now() < end && running(daemon)) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r != nullptr) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
        owned = has;
      }
      if (!owned) g_usleep(10'000);
    }
    g_object_unref(bus);
    return owned;
  }

  std::unique_ptr<test::TempDir> home_;
  pid_t pid_ = -1;
};

const auto* const kDaemon = ::testing::AddGlobalTestEnvironment(new KeyringDaemon);

// Stores a secret the way another program on the desktop might: any schema
// name, the same two attributes, raw bytes, into the named collection.
void store_foreign(const std::string& key, const std::string& bytes, const char* collection) {
  static const SecretSchema other = [] {
    SecretSchema v{};
    v.name = "org.example.Other";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>("velquin-app"));
  g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(key.c_str()));
  GError* err = nullptr;
  // A collection path of its own: the same attributes in two collections are two items.
  secret_password_storev_binary_sync(&other, attrs, collection, "foreign", value, nullptr, &err);
  EXPECT_EQ(err, nullptr) << (err ? err->message : "");
  if (err) g_error_free(err);
  g_hash_table_unref(attrs);
  secret_value_unref(value);
}

TEST(SecureItems, StoreReplaceGetDeleteLifecycle) {
  const std::string key = "token-lifecycle";
  auto none = get_secure_item(key);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store_secure_item(key, "first"));
  auto got = get_secure_item(key);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::string>("first"));

  // A second store replaces the secret; the entry stays one.
  ASSERT_TRUE(store_secure_item(key, "second ✓"));
  got = get_secure_item(key);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, std::optional<std::string>("second ✓"));

  ASSERT_TRUE(delete_secure_item(key));
  got = get_secure_item(key);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  auto again = delete_secure_item(key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "No matching entry found in secure storage");
}

TEST(SecureItems, KeysAreSeparateAndValuesKeptExactly) {
  struct Case {
    std::string key, value;
  } cases[] = {
      {"a", ""},
      {"A", "upper"},
      {"ключ", "значение"},
      {"with space ", "line\nbreak\ttab"},
  };
  for (const auto& c : cases) ASSERT_TRUE(store_secure_item(c.key, c.value)) << c.key;
  for (const auto& c : cases) {
    auto got = get_secure_item(c.key);
    ASSERT_TRUE(got) << c.key << ": " << got.error().text();
    EXPECT_EQ(*got, std::optional<std::string>(c.value)) << c.key;
  }
  for (const auto& c : cases) EXPECT_TRUE(delete_secure_item(c.key)) << c.key;
}

TEST(SecureItems, SecretThatIsNotTextIsRefused) {
  store_foreign("binary", std::string("\xff\xfe\x00\x01", 4), SECRET_COLLECTION_DEFAULT);
  auto got = get_secure_item("binary");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Password cannot be UTF-8 encoded");
  // The entry itself is still there to replace or delete.
  ASSERT_TRUE(store_secure_item("binary", "text now"));
  EXPECT_EQ(*get_secure_item("binary"), std::optional<std::string>("text now"));
  EXPECT_TRUE(delete_secure_item("binary"));
}

TEST(SecureItems, TwoMatchingEntriesAreAmbiguousForEveryCall) {
  store_foreign("twice", "one", SECRET_COLLECTION_DEFAULT);
  store_foreign("twice", "two", SECRET_COLLECTION_SESSION);
  const std::string prefix = "Entry is matched by 2 credendials: [";
  auto got = get_secure_item("twice");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with(prefix)) << got.error().text();
  auto st = store_secure_item("twice", "three");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(prefix)) << st.error().text();
  st = delete_secure_item("twice");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(prefix)) << st.error().text();
}

TEST(SecureItems, KeyWithANulCharacterIsRefused) {
  ASSERT_TRUE(store_secure_item("nul", "plain"));
  const std::string key("nul\0suffix", 10);
  for (auto err : {get_secure_item(key).error(), store_secure_item(key, "x").error(),
                   delete_secure_item(key).error()}) {
    EXPECT_EQ(err.text(), "Attribute account is invalid: contains a NUL character");
  }
  // The entry of the key's first part is untouched.
  EXPECT_EQ(*get_secure_item("nul"), std::optional<std::string>("plain"));
  EXPECT_TRUE(delete_secure_item("nul"));
}

// The bus is fixed once a process has connected, so this runs in a child.
TEST(SecureItemsDeathTest, UnreachableStoreIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velquin-bus", 1);
        auto got = get_secure_item("any");
        std::fprintf(stderr, "%s\n", got ? "found" : got.error().text().c_str());
        std::exit(got ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "Couldn't access platform secure storage: ");
}

}  // namespace
}  // namespace velquin::secure_items
