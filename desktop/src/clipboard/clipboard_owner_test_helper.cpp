// Test aid: owns the clipboard with a text and, with "--secret", the password
// manager's mark beside it, until another owner takes the clipboard or the
// process is stopped. Prints "READY" once it owns the clipboard, and "SERVED"
// each time a reader is given the text or the mark, so a test knows when the
// clipboard was read.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_text;
bool g_secret = false;

void get_data(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  if (info == 1) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>("secret"), 6);
  } else {
    gtk_selection_data_set_text(data, g_text.c_str(), static_cast<gint>(g_text.size()));
  }
  std::printf("SERVED\n");
  std::fflush(stdout);
}

void cleared(GtkClipboard*, gpointer) { gtk_main_quit(); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  g_text = argv[1];
  g_secret = argc > 2 && std::strcmp(argv[2], "--secret") == 0;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, 0);
  if (g_secret) {
    gtk_target_list_add(list, gdk_atom_intern_static_string("x-kde-passwordManagerHint"), 0, 1);
  }
  gint n = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!gtk_clipboard_set_with_data(cb, targets, n, get_data, cleared, nullptr)) return 1;
  gtk_target_table_free(targets, n);
  gtk_target_list_unref(list);
  std::printf("READY\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
