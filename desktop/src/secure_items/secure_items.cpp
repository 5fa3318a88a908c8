/*
 * Reads, writes and deletes single secrets in the desktop keyring through libsecret's blocking
 * calls. Each public function first has open_entry() check the key, connect and search, then
 * decides by the number of items found. One match is acted on, several are refused as ambiguous,
 * and none means an empty answer, a new entry or an error, depending on the call. Library errors
 * are turned into one of two message families, no access or storage failure. Connection,
 * attributes and items live in a local Entry, which releases them on every return path.
 */
#include "desktop/src/secure_items/secure_items.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "base/utf8.hpp"

namespace velquin::secure_items {

namespace {

// Entries are found by service and account alone, whoever made them.
const SecretSchema* schema() {
  // Static because callers get a pointer to it. The zeroed attributes after the two set here end
  // the list, as libsecret stops at a null name.
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "com.velquin.app.SecureItem";
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

constexpr std::string_view kNoEntry = "No matching entry found in secure storage";

// unique_ptr runs its deleter for non-null pointers alone, so these deleters need no null check.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, Unref>;

struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// The items a search found; they are released with the list.
struct Items {
  // Null is GLib's empty list: size() gives 0 and freeing it does nothing. first() reads the head
  // node, so it needs a size of at least 1.
  GList* list = nullptr;
  ~Items() { g_list_free_full(list, g_object_unref); }
  size_t size() const { return g_list_length(list); }
  SecretItem* first() const { return SECRET_ITEM(list->data); }
};

base::Error no_access(const std::string& cause) {
  return base::Error("Couldn't access platform secure storage: " + cause);
}

base::Error failure(const std::string& cause) {
  return base::Error("Platform secure storage failure: " + cause);
}

// The keyring that is gone from the bus, or locked shut, cannot be reached;
// anything else it answers is its own failure.
base::Error from_gerror(const GError* e) {
  std::string msg = e->message ? e->message : "unknown error";
  if (e->domain == G_DBUS_ERROR) return no_access(msg);
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return no_access(msg);
  return failure(msg);
}

base::Error ambiguous(const Items& items) {
  std::string list = "[";
  for (GList* l = items.list; l != nullptr; l = l->next) {
    if (list.size() > 1) list += ", ";
    list += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
  }
  list += "]";
  return base::Error("Entry is matched by " + std::to_string(items.size()) +
                     " credendials: " + list);
}

// The entry of one key: checked name, the service connection and the items
// that match it.
struct Entry {
  // Members are destroyed in reverse order, so the items go before the service they came from.
  ServicePtr service;
  std::unique_ptr<GHashTable, HashUnref> attributes;
  Items items;
};

base::Status open_entry(std::string_view key, Entry& entry) {
  // D-Bus strings end at a NUL: "a\0b" would name the entry of "a".
  if (key.find('\0') != std::string_view::npos) {
    return base::fail("Attribute account is invalid: contains a NUL character");
  }
  GError* raw = nullptr;
  entry.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  if (!entry.service) {
    ErrorPtr e(raw);
    // A failure to connect counts as no access whatever its error domain, so from_gerror() is not
    // asked.
    return base::fail(no_access(e ? e->message : "no Secret Service"));
  }
  // The table frees its values but not its keys, which are literals. The values are copied with
  // g_strndup because a string_view need not end in a NUL.
  entry.attributes.reset(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(entry.attributes.get(), const_cast<char*>("service"),
                      g_strndup(kService.data(), kService.size()));
  g_hash_table_insert(entry.attributes.get(), const_cast<char*>("account"),
                      g_strndup(key.data(), key.size()));
  // SECRET_SEARCH_ALL is what lets a second match show up; without it the search stops at one. The
  // secrets are loaded here because get_secure_item() reads them from the item without another
  // request.
  entry.items.list = secret_service_search_sync(
      entry.service.get(), schema(), entry.attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &raw);
  // A null list also means that nothing matched, so the error alone tells a failed search from an
  // empty one.
  if (raw != nullptr) {
    ErrorPtr e(raw);
    return base::fail(from_gerror(e.get()));
  }
  return {};
}

}  // namespace

base::Result<std::optional<std::string>> get_secure_item(std::string_view key) {
  Entry entry;
  if (auto st = open_entry(key, entry); !st) return base::fail(st.error());
  if (entry.items.size() == 0) return std::optional<std::string>();
  if (entry.items.size() > 1) return base::fail(ambiguous(entry.items));
  std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(entry.items.first()));
  if (!value) return base::fail(no_access("the item is locked"));
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.get(), &len);
  // The length is passed so that NUL bytes inside the secret are kept. The bytes belong to value,
  // hence the copy.
  std::string text(bytes ? bytes : "", len);
  // Another program may have stored any bytes under the same attributes. The entry is left as it
  // is and can still be replaced or deleted.
  if (!base::IsValidUTF8(text)) return base::fail("Password cannot be UTF-8 encoded");
  return std::optional<std::string>(std::move(text));
}

base::Status store_secure_item(std::string_view key, std::string_view value) {
  Entry entry;
  if (auto st = open_entry(key, entry); !st) return st;
  if (entry.items.size() > 1) return base::fail(ambiguous(entry.items));
  std::unique_ptr<SecretValue, ValueUnref> secret(
      secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  // An existing item gets a new secret in place, in whichever collection it lives. A new entry
  // goes to the default collection, so storing without this test could leave two matches.
  if (entry.items.size() == 1) {
    secret_item_set_secret_sync(entry.items.first(), secret.get(), nullptr, &raw);
  } else {
    std::string label = std::string(kService) + ": " + std::string(key);
    secret_service_store_sync(entry.service.get(), schema(), entry.attributes.get(),
                              SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                              &raw);
  }
  // Serves both branches: raw stays null unless the call that ran reported an error.
  if (raw != nullptr) {
    ErrorPtr e(raw);
    return base::fail(from_gerror(e.get()));
  }
  return {};
}

base::Status delete_secure_item(std::string_view key) {
  Entry entry;
  if (auto st = open_entry(key, entry); !st) return st;
  if (entry.items.size() == 0) return base::fail(std::string(kNoEntry));
  if (entry.items.size() > 1) return base::fail(ambiguous(entry.items));
  GError* raw = nullptr;
  // A false result without a GError is still reported as a failure.
  if (!secret_item_delete_sync(entry.items.first(), nullptr, &raw)) {
    ErrorPtr e(raw);
    return base::fail(e ? from_gerror(e.get()) : failure("delete refused"));
  }
  return {};
}

}  // namespace velquin::secure_items
