#include "desktop/src/clipboard/clipboard_reader.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <utility>

namespace velquin::clipboard {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

void take_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  if (text == nullptr) return (*done)(std::nullopt);
  // GTK hands UTF-8 ending at the first NUL.
  (*done)(std::string(text, std::strlen(text)));
}

void take_hint(GtkClipboard* cb, GtkSelectionData* data, gpointer user) {
  const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
  gint len = data ? gtk_selection_data_get_length(data) : -1;
  std::string_view hint = bytes && len > 0
                              ? std::string_view(reinterpret_cast<const char*>(bytes), len)
                              : std::string_view();
  // Some owners end the value with a NUL or a line feed.
  while (!hint.empty() && (hint.back() == '\0' || hint.back() == '\n')) hint.remove_suffix(1);
  if (hint == "secret") {
    std::unique_ptr<Done> done(static_cast<Done*>(user));
    return (*done)(std::nullopt);
  }
  gtk_clipboard_request_text(cb, take_text, user);
}

void take_targets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer user) {
  if (atoms == nullptr || n <= 0) {
    std::unique_ptr<Done> done(static_cast<Done*>(user));
    return (*done)(std::nullopt);
  }
  GdkAtom hint = gdk_atom_intern_static_string(kSecretHintTarget.data());
  bool has_text = gtk_targets_include_text(atoms, n);
  bool has_hint = false;
  for (gint i = 0; i < n; ++i) has_hint = has_hint || atoms[i] == hint;
  if (!has_text) {
    std::unique_ptr<Done> done(static_cast<Done*>(user));
    return (*done)(std::nullopt);
  }
  if (has_hint) return gtk_clipboard_request_contents(cb, hint, take_hint, user);
  gtk_clipboard_request_text(cb, take_text, user);
}

}  // namespace

void read_clipboard_text(Done done) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(cb, take_targets, new Done(std::move(done)));
}

}  // namespace velquin::clipboard
