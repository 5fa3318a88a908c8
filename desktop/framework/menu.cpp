// Menus: own items with accelerators, the standard items, and the GTK menu
// bar each window shows.
#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "desktop/framework/app_internal.hpp"

namespace velquin::framework {

// Turns menus described in C++ into GTK menu bars and carries out what the user picks from them.
// The Submenu builder calls collect entries, validate_menu checks them, and install_menu turns
// them into widgets whose "activate" signal ends in on_activate. From there an own item goes to
// the application by its id, while a standard item goes to activate_standard, which acts on the
// window or its web view. A window's bar and accelerator group are replaced together, so
// begin_menu_bar must run before any widget is bound and place_menu_bar once the bar is filled.
bool standard_item_supported(StandardItem item) {
  // These belong to the macOS application menu; Linux desktops have none.
  return item != StandardItem::kServices && item != StandardItem::kHide &&
         item != StandardItem::kHideOthers;
}

// Checks the accelerator by parsing it and throws the parsed key away; the item keeps the text,
// which is parsed again when a bar is built. The result is const and shared, so one item can stand
// in several submenus.
base::Result<MenuItemRef> make_menu_item(std::string id, std::string label, std::string accelerator,
                                         bool enabled) {
  if (id.empty()) return base::fail(std::string("a menu item needs an id"));
  if (!accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    if (auto st = internal::parse_accelerator(accelerator, &key, &mods); !st)
      return base::fail(st.error());
  }
  return std::make_shared<const MenuItem>(
      MenuItem{std::move(id), std::move(label), std::move(accelerator), enabled});
}

// The kAbout here only fills the field; readers must look at kind before they use it. A null item
// is accepted at this point and reported later by validate_menu.
Submenu& Submenu::item(MenuItemRef item) {
  entries_.push_back(Entry{Entry::Kind::kItem, std::move(item), StandardItem::kAbout, {}});
  return *this;
}
Submenu& Submenu::standard(StandardItem item) {
  entries_.push_back(Entry{Entry::Kind::kStandard, nullptr, item, {}});
  return *this;
}
// Unlike standard(kAbout), this carries metadata, so the label and the dialog can show a name.
Submenu& Submenu::about(AboutMetadata about) {
  entries_.push_back(
      Entry{Entry::Kind::kStandard, nullptr, StandardItem::kAbout, std::move(about)});
  return *this;
}
Submenu& Submenu::separator() {
  entries_.push_back(Entry{Entry::Kind::kSeparator, nullptr, StandardItem::kAbout, {}});
  return *this;
}

namespace internal {

// Splits the text at each plus sign: the last part is the key, all parts before it are modifiers,
// and case does not matter. Outputs are written only on success, which is why callers may pass
// uninitialised variables as long as they check the status first.
base::Status parse_accelerator(std::string_view text, guint* key, GdkModifierType* mods) {
  auto bad = [&](std::string_view why) {
    return base::fail("invalid accelerator \"" + std::string(text) + "\": " + std::string(why));
  };
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes text.size() so that a trailing plus still yields a last, empty part.
  // "Ctrl+" gives "Ctrl" and "", which is then refused as having no key, and an empty text gives
  // the single part "". For "Ctrl++" the second search starts at 5 and finds the plus there, so
  // the parts are "Ctrl" and "+".
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // "Ctrl++" ends in the key "+".
    if (plus == start && plus + 1 == text.size()) {
      parts.emplace_back("+");
      break;
    }
    if (plus == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return bad("no key");
  unsigned m = 0;
  // Stops before the last part, so a lone "Ctrl" is taken as a key name and refused as unknown.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string p = base::ascii::ToLower(parts[i]);
    if (p == "cmdorctrl" || p == "commandorcontrol" || p == "ctrl" || p == "control") {
      m |= GDK_CONTROL_MASK;
    } else if (p == "shift") {
      m |= GDK_SHIFT_MASK;
    } else if (p == "alt" || p == "option") {
      m |= GDK_MOD1_MASK;
    } else if (p == "super" || p == "cmd" || p == "command" || p == "meta") {
      m |= GDK_SUPER_MASK;
    } else {
      return bad("unknown modifier " + parts[i]);
    }
  }
  const std::string& k = parts.back();
  guint kv = 0;
  if (k.size() == 1) {
    // Letters are lowered so that "Ctrl+Q" and "Ctrl+q" give the same key value; Shift counts only
    // when it is named as a modifier.
    kv = gdk_unicode_to_keyval(gunichar(static_cast<unsigned char>(base::ascii::Lower(k[0]))));
  } else {
    static const std::pair<const char*, guint> names[] = {
        {"enter", GDK_KEY_Return},
        {"return", GDK_KEY_Return},
        {"escape", GDK_KEY_Escape},
        {"esc", GDK_KEY_Escape},
        {"space", GDK_KEY_space},
        {"tab", GDK_KEY_Tab},
        {"backspace", GDK_KEY_BackSpace},
        {"delete", GDK_KEY_Delete},
        {"insert", GDK_KEY_Insert},
        {"up", GDK_KEY_Up},
        {"down", GDK_KEY_Down},
        {"left", GDK_KEY_Left},
        {"right", GDK_KEY_Right},
        {"home", GDK_KEY_Home},
        {"end", GDK_KEY_End},
        {"pageup", GDK_KEY_Page_Up},
        {"pagedown", GDK_KEY_Page_Down},
        {"plus", GDK_KEY_plus},
        {"minus", GDK_KEY_minus},
    };
    const std::string lk = base::ascii::ToLower(k);
    for (const auto& [name, val] : names)
      if (lk == name) kv = val;
    if (!kv && lk.size() >= 2 && lk[0] == 'f' && std::all_of(lk.begin() + 1, lk.end(), ::isdigit)) {
      int n = std::stoi(lk.substr(1));
      // F1 to F24 follow one another in GDK's key values, so "F5" becomes GDK_KEY_F1 + 4. "F0" and
      // "F25" leave kv at zero and end as unknown keys.
      if (n >= 1 && n <= 24) kv = GDK_KEY_F1 + guint(n - 1);
    }
  }
  if (!kv || kv == GDK_KEY_VoidSymbol) return bad("unknown key " + k);
  *key = kv;
  *mods = GdkModifierType(m);
  return {};
}

// Stops at the first problem. Standard entries and separators are skipped because their content
// comes from the fixed table in standard_spec.
base::Status validate_menu(const Menu& menu) {
  for (const auto& sub : menu.submenus) {
    for (const auto& e : sub.entries()) {
      if (e.kind != Submenu::Entry::Kind::kItem) continue;
      if (!e.item) return base::fail("submenu " + sub.label() + " holds an empty item");
      if (!e.item->accelerator.empty()) {
        guint key;
        GdkModifierType mods;
        if (auto st = parse_accelerator(e.item->accelerator, &key, &mods); !st) return st;
      }
    }
  }
  return {};
}

namespace {

struct StandardSpec {
  const char* label;
  const char* accel;
};

// The strings are literals, so the pointers stay valid for the whole run. Items without a case of
// their own, such as the macOS ones, get an empty label and no accelerator.
StandardSpec standard_spec(StandardItem item) {
  switch (item) {
    case StandardItem::kAbout:
      return {"About", nullptr};
    case StandardItem::kQuit:
      return {"Quit", "Ctrl+Q"};
    case StandardItem::kCloseWindow:
      return {"Close Window", "Ctrl+W"};
    case StandardItem::kUndo:
      return {"Undo", "Ctrl+Z"};
    case StandardItem::kRedo:
      return {"Redo", "Ctrl+Shift+Z"};
    case StandardItem::kCut:
      return {"Cut", "Ctrl+X"};
    case StandardItem::kCopy:
      return {"Copy", "Ctrl+C"};
    case StandardItem::kPaste:
      return {"Paste", "Ctrl+V"};
    case StandardItem::kSelectAll:
      return {"Select All", "Ctrl+A"};
    case StandardItem::kFullscreen:
      return {"Toggle Full Screen", "F11"};
    case StandardItem::kMinimize:
      return {"Minimize", nullptr};
    case StandardItem::kMaximize:
      return {"Maximize", nullptr};
    default:
      return {"", nullptr};
  }
}

// What a menu widget needs when it is activated. It belongs to the signal closure, which releases
// it through free_item_data when the widget goes; id counts only for own items, standard and about
// only for standard ones.
struct ItemData {
  WindowImpl* window;
  std::string id;
  StandardItem standard;
  bool is_standard;
  AboutMetadata about;
};

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// The dialog is shown without waiting for it, and any response, including closing it, destroys it.
void show_about(GtkWindow* parent, const AboutMetadata& about) {
  GtkWidget* dlg = gtk_about_dialog_new();
  gtk_window_set_transient_for(GTK_WINDOW(dlg), parent);
  gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(dlg), about.name.c_str());
  gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(dlg), about.version.c_str());
  g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dlg);
}

}  // namespace

// Shared by the bars built here and by the page's menus. Without a GTK window or a web view
// nothing happens, even for items that need only one of them.
void activate_standard(WindowImpl& w, StandardItem item, const AboutMetadata& about) {
  GtkWindow* win = w.gtk_window();
  WebKitWebView* view = w.web_view();
  if (!win || !view) return;
  switch (item) {
    case StandardItem::kAbout:
      show_about(win, about);
      break;
    case StandardItem::kQuit:
      // Each window closes as if asked to, so the close handlers run.
      for (auto* other : w.app().windows()) gtk_window_close(other->gtk_window());
      break;
    case StandardItem::kCloseWindow:
      gtk_window_close(win);
      break;
    case StandardItem::kUndo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case StandardItem::kRedo:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case StandardItem::kCut:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case StandardItem::kCopy:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case StandardItem::kPaste:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case StandardItem::kSelectAll:
      webkit_web_view_execute_editing_command(view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case StandardItem::kFullscreen:
      w.toggle_fullscreen();
      break;
    case StandardItem::kMinimize:
      gtk_window_iconify(win);
      break;
    case StandardItem::kMaximize:
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
      break;
    default:
      break;
  }
}

const char* standard_label(StandardItem item) { return standard_spec(item).label; }
// Null for items without a shortcut, so test the result before making a string of it.
const char* standard_accelerator(StandardItem item) { return standard_spec(item).accel; }

namespace {
void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (!d->is_standard) {
    d->window->app().menu_chosen(d->id);
    return;
  }
  activate_standard(*d->window, d->standard, d->about);
}
}  // namespace

// Gives the group to bind the new bar's shortcuts to. The first call returns the group the window
// already has; later calls drop the old bar and swap in a fresh group, since shortcuts of the old
// menu would otherwise stay with the window.
GtkAccelGroup* WindowImpl::begin_menu_bar() {
  if (menu_bar_) {
    gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
    gtk_window_remove_accel_group(GTK_WINDOW(window_), accel_);
    // Gives up the member's own reference; the window's went with the removal above. Callers must
    // use the returned group, not one they kept from before.
    g_object_unref(accel_);
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accel_);
  }
  return accel_;
}

void WindowImpl::place_menu_bar(GtkWidget* bar) {
  menu_bar_ = bar;
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  // Packing puts the bar last in the box, so it is moved to the front to sit above the content.
  gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
  gtk_widget_show_all(menu_bar_);
}

// Item pointers are used unchecked, so the menu has to meet the rules of validate_menu before it
// gets here.
void WindowImpl::install_menu(const Menu& menu) {
  if (!window_) return;
  begin_menu_bar();
  GtkWidget* bar = gtk_menu_bar_new();
  std::set<std::string> bound;  // an accelerator binds once, at the item's first place
  for (const auto& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.label().c_str());
    GtkWidget* list = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(list), accel_);
    bool last_was_sep = true;  // no separator first, none twice in a row
    for (const auto& e : sub.entries()) {
      GtkWidget* mi = nullptr;
      std::string accel;
      // Made before the kind is known, so each path that skips the entry must delete it; once
      // connected, the closure owns it.
      auto* data = new ItemData{this, {}, StandardItem::kAbout, false, {}};
      if (e.kind == Submenu::Entry::Kind::kSeparator) {
        delete data;
        if (last_was_sep) continue;
        gtk_menu_shell_append(GTK_MENU_SHELL(list), gtk_separator_menu_item_new());
        last_was_sep = true;
        continue;
      }
      if (e.kind == Submenu::Entry::Kind::kItem) {
        mi = gtk_menu_item_new_with_label(e.item->label.c_str());
        gtk_widget_set_sensitive(mi, e.item->enabled);
        data->id = e.item->id;
        accel = e.item->accelerator;
      } else {
        if (!standard_item_supported(e.standard)) {
          delete data;
          // Leaves last_was_sep as it was, so a separator, Services and another separator show as
          // one separator.
          continue;
        }
        StandardSpec spec = standard_spec(e.standard);
        std::string label = spec.label;
        // With the name "Notes" the item reads "About Notes".
        if (e.standard == StandardItem::kAbout && !e.about.name.empty())
          label += " " + e.about.name;
        mi = gtk_menu_item_new_with_label(label.c_str());
        data->is_standard = true;
        data->standard = e.standard;
        data->about = e.about;
        if (spec.accel) accel = spec.accel;
      }
      if (!accel.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        if (parse_accelerator(accel, &key, &mods)) {
          // Built from the parsed values, so "Ctrl+Q" and "control+q" share the signature "113:4".
          // A later item with the same signature only shows the shortcut in its label.
          std::string sig = std::to_string(key) + ":" + std::to_string(unsigned(mods));
          if (bound.insert(sig).second) {
            gtk_widget_add_accelerator(mi, "activate", accel_, key, mods, GTK_ACCEL_VISIBLE);
          } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(mi));
                     child && GTK_IS_ACCEL_LABEL(child)) {
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
          }
        }
      }
      g_signal_connect_data(mi, "activate", G_CALLBACK(on_activate), data, free_item_data,
                            GConnectFlags(0));
      gtk_menu_shell_append(GTK_MENU_SHELL(list), mi);
      last_was_sep = false;
    }
    // Drop a separator left at the end.
    GList* children = gtk_container_get_children(GTK_CONTAINER(list));
    // Separators never stand in a row, so removing one is enough.
    if (GList* last = g_list_last(children); last && GTK_IS_SEPARATOR_MENU_ITEM(last->data))
      gtk_widget_destroy(GTK_WIDGET(last->data));
    // Frees the list's nodes only; the widgets belong to the menu.
    g_list_free(children);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  place_menu_bar(bar);
}

}  // namespace internal
}  // namespace velquin::framework
