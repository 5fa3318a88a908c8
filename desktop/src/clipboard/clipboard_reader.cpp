#include "desktop/src/clipboard/clipboard_reader.hpp"

#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <utility>

namespace velquin::clipboard {
namespace {

using Done = std::function<void(std::optional<std::string>)>;

// One read in flight. The owner can change between our requests, so the
// targets are asked again once the text is in: a text whose owner (by then)
// marks it secret is dropped, and so is one whose mark cannot be read.
struct Read {
  Done done;
  std::optional<std::string> text;  // set once the text is in: the second pass
};

void finish(Read* read, std::optional<std::string> text) {
  std::unique_ptr<Read> owned(read);
  owned->done(std::move(text));
}

void take_targets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer user);

void take_text(GtkClipboard* cb, const gchar* text, gpointer user) {
  auto* read = static_cast<Read*>(user);
  if (text == nullptr) return finish(read, std::nullopt);
  // GTK hands UTF-8 ending at the first NUL.
  read->text = std::string(text, std::strlen(text));
  gtk_clipboard_request_targets(cb, take_targets, read);
}

void take_hint(GtkClipboard* cb, GtkSelectionData* data, gpointer user) {
  auto* read = static_cast<Read*>(user);
  const guchar* bytes = data ? gtk_selection_data_get_data(data) : nullptr;
  gint len = data ? gtk_selection_data_get_length(data) : -1;
  // The owner offers a mark but could not give it: it may be secret.
  if (len < 0) return finish(read, std::nullopt);
  std::string_view hint = bytes && len > 0
                              ? std::string_view(reinterpret_cast<const char*>(bytes), len)
                              : std::string_view();
  // Some owners end the value with a NUL or a line feed.
  while (!hint.empty() && (hint.back() == '\0' || hint.back() == '\n')) hint.remove_suffix(1);
  if (hint == "secret") return finish(read, std::nullopt);
  if (read->text) return finish(read, std::move(read->text));
  gtk_clipboard_request_text(cb, take_text, read);
}

void take_targets(GtkClipboard* cb, GdkAtom* atoms, gint n, gpointer user) {
  auto* read = static_cast<Read*>(user);
  if (atoms == nullptr || n <= 0) return finish(read, std::nullopt);
  GdkAtom hint = gdk_atom_intern_static_string(kSecretHintTarget.data());
  bool has_hint = false;
  for (gint i = 0; i < n; ++i) has_hint = has_hint || atoms[i] == hint;
  if (has_hint) return gtk_clipboard_request_contents(cb, hint, take_hint, read);
  if (read->text) return finish(read, std::move(read->text));
  if (!gtk_targets_include_text(atoms, n)) return finish(read, std::nullopt);
  gtk_clipboard_request_text(cb, take_text, read);
}

}  // namespace

void read_clipboard_text(Done done) {
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_request_targets(cb, take_targets, new Read{std::move(done), std::nullopt});
}

}  // namespace velquin::clipboard
