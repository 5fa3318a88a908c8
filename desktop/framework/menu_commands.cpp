// The handlers of the page-side menu commands (group "menu" of
// command_table.inc): menus the page builds as resources, installed as the
// application menu, a window's menu or a popup.
// A choice of one of their items reaches the application's menu handler
// with the item's id, and the page's callback given when the item was made.
#include "desktop/framework/app_internal.hpp"

namespace velquin::framework::internal {

namespace {

// Keeps the menus a page builds as shared PageItem objects and rebuilds GTK bars from them when
// they change. A command handler makes a PageMenus for its call, finds the item by its rid in the
// application's resource table and edits it; refresh then builds new bars for the windows that
// show a page menu. Widgets are throwaway copies: build reads text, state and accelerator from the
// item, and chosen writes a check mark back after a click. The helpers self, container, item and
// window_arg have already answered the call when they return null, so the handler must then simply
// return.
struct PageItem {
  std::string kind;  // Menu, Submenu, MenuItem, Check, Icon, Predefined
  std::string id;
  std::string text;
  bool enabled = true;
  // Changed from both sides: by the page through menu_set_checked and by the user's click through
  // chosen.
  bool checked = false;
  std::string accelerator;
  std::optional<StandardItem> standard;  // Predefined, unless a separator
  AboutMetadata about;
  std::optional<std::uint32_t> icon;  // an image resource
  // Shared pointers, so one item can stand in several menus and a change to it shows in each of
  // them. The menu keeps its items alive by itself, whatever happens to their entries in the
  // resource table.
  std::vector<std::shared_ptr<PageItem>> items;
  // Set by menu_new alone. Items made from option objects inside another menu have none, so their
  // choices reach only the application's handler.
  std::optional<std::uint64_t> handler;  // the page callback for choices
  std::string owner;                     // the window whose page made it
  // The key in the resource table, zero until make has added the item.
  std::uint32_t rid = 0;
};
using ItemPtr = std::shared_ptr<PageItem>;

// What menu_new accepts from the page, compared with case. A new kind needs an entry here and a
// look at the places that compare kind strings, such as build and child_of.
const std::set<std::string, std::less<>> kKinds = {"Menu",  "Submenu", "MenuItem",
                                                   "Check", "Icon",    "Predefined"};

bool is_container(const PageItem& p) { return p.kind == "Menu" || p.kind == "Submenu"; }

// The triple by which the page learns of existing items. Newly made menus are answered with rid
// and id only, as the page already knows the kind.
Json ref_json(const PageItem& p) { return Json::array({p.rid, p.id, p.kind}); }

// "Separator" is not in the table, and callers must handle it first, because an empty result means
// an unknown name here but a separator in PageItem. The macOS names are accepted, and build later
// leaves those items out.
std::optional<StandardItem> standard_by_name(std::string_view n) {
  static const std::pair<const char*, StandardItem> names[] = {
      {"About", StandardItem::kAbout},
      {"Quit", StandardItem::kQuit},
      {"CloseWindow", StandardItem::kCloseWindow},
      {"Undo", StandardItem::kUndo},
      {"Redo", StandardItem::kRedo},
      {"Cut", StandardItem::kCut},
      {"Copy", StandardItem::kCopy},
      {"Paste", StandardItem::kPaste},
      {"SelectAll", StandardItem::kSelectAll},
      {"Fullscreen", StandardItem::kFullscreen},
      {"Minimize", StandardItem::kMinimize},
      {"Maximize", StandardItem::kMaximize},
      {"Services", StandardItem::kServices},
      {"Hide", StandardItem::kHide},
      {"HideOthers", StandardItem::kHideOthers},
  };
  for (const auto& [name, item] : names)
    if (n == name) return item;
  return std::nullopt;
}

// Owned by the signal closure of one widget. The shared pointer keeps the item alive as long as
// that widget can still be chosen, even if the page has removed it from its menu.
struct ChoiceData {
  WindowImpl* window;
  ItemPtr item;
};

}  // namespace

// Friend of AppImpl: the page menus' state lives in the application.
struct PageMenus {
  // All three are references into the running call, so a PageMenus must not outlive the handler
  // that made it. The GTK callbacks are static for that reason and get what they need through
  // ChoiceData.
  AppImpl& app;
  const CommandCall& call;
  const CoreCall& core;

  explicit PageMenus(const CoreCall& c) : app(c.app), call(c.call), core(c) {}

  const Reply& reply() const { return call.reply; }

  // Anything but an unsigned number gives null without a search. The "menu" tag matches the one
  // make uses when it adds items.
  ItemPtr lookup(const Json& rid) const {
    if (!rid.is_number_unsigned()) return nullptr;
    return app.resources().get<PageItem>(rid.get<std::uint32_t>(), "menu");
  }

  // The item of argument `key` ([rid, kind] or a bare rid).
  std::expected<ItemPtr, std::string> item_arg(std::string_view key) const {
    auto v = core.arg<Json>(key);
    if (!v) return std::unexpected(v.error());
    // Both [7, "Check"] and a bare 7 look up resource 7. The kind in the pair is not compared with
    // the stored item.
    const Json& rid = v->is_array() && !v->empty() ? (*v)[0] : *v;
    if (auto p = lookup(rid)) return p;
    return std::unexpected("no menu item with id " + rid.dump());
  }

  // Registers the item before filling it, because the default id is built from the rid: resource
  // 12 becomes "m12" unless the options hold an id string. From here on the table knows the item,
  // so menu_new has to close it when filling fails.
  ItemPtr make(std::string kind, const Json& opts) {
    auto p = std::make_shared<PageItem>();
    p->kind = std::move(kind);
    p->owner = call.window_label;
    p->rid = app.resources().add(p, "menu");
    p->id = opts.is_object() && opts.contains("id") && opts["id"].is_string()
                ? opts["id"].get<std::string>()
                : "m" + std::to_string(p->rid);
    return p;
  }

  // Fills an item from the page's options; nested items may be given as
  // [rid, kind] references or as option objects of their own.
  base::Status fill(PageItem& p, const Json& opts) {
    if (!opts.is_object()) return {};
    if (auto t = opts.find("text"); t != opts.end() && t->is_string())
      p.text = t->get<std::string>();
    if (auto e = opts.find("enabled"); e != opts.end() && e->is_boolean())
      p.enabled = e->get<bool>();
    if (auto c = opts.find("checked"); c != opts.end() && c->is_boolean())
      p.checked = c->get<bool>();
    if (auto a = opts.find("accelerator"); a != opts.end() && a->is_string()) {
      guint key;
      GdkModifierType mods;
      // Checked while the page can still be told, since build passes over an accelerator that does
      // not parse without a word.
      if (auto st = parse_accelerator(a->get<std::string>(), &key, &mods); !st) return st;
      p.accelerator = a->get<std::string>();
    }
    if (auto i = opts.find("icon"); i != opts.end() && i->is_number_unsigned())
      p.icon = i->get<std::uint32_t>();
    if (p.kind == "Predefined") {
      auto it = opts.find("item");
      if (it == opts.end()) return base::fail(std::string("a predefined item names its item"));
      if (it->is_string() && it->get<std::string>() == "Separator") {
        p.standard.reset();
      } else if (it->is_string()) {
        p.standard = standard_by_name(it->get<std::string>());
        if (!p.standard) return base::fail("unknown predefined item " + it->get<std::string>());
      } else if (it->is_object() && it->contains("About")) {
        // The object form may replace the name, the version or both; {"About": {"name": "Notes"}}
        // keeps the package's version.
        p.standard = StandardItem::kAbout;
        const Json& meta = (*it)["About"];
        p.about.name = meta.is_object() ? meta.value("name", app.context().package_info.name)
                                        : app.context().package_info.name;
        p.about.version =
            meta.is_object() ? meta.value("version", app.context().package_info.version.to_string())
                             : app.context().package_info.version.to_string();
      } else {
        return base::fail(std::string("unknown predefined item"));
      }
      // Comes after the text option was read, so the page's own wording wins over the standard
      // label. A separator has no standard item and stays without text.
      if (p.text.empty() && p.standard) p.text = standard_label(*p.standard);
    }
    if (auto items = opts.find("items"); items != opts.end() && items->is_array()) {
      for (const auto& entry : *items) {
        // child_of calls fill again for option objects, so menus nested to any depth are built in
        // one call.
        auto child = child_of(entry);
        if (!child) return base::fail(child.error());
        p.items.push_back(*child);
      }
    }
    return {};
  }

  // A reference shares the existing item; an options object makes a new one with a rid of its own.
  std::expected<ItemPtr, std::string> child_of(const Json& entry) {
    if (entry.is_array() && !entry.empty()) {
      if (auto p = lookup(entry[0])) return p;
      return std::unexpected("no menu item with id " + entry[0].dump());
    }
    if (!entry.is_object())
      return std::unexpected(std::string("a menu entry is [rid, kind] or an options object"));
    // The first key that matches decides: "item", then "items", then "checked". So {"text":
    // "Wrap", "checked": false} is a Check item, whatever the value, and an entry with both
    // "items" and "checked" is a Submenu.
    std::string kind = entry.contains("item")      ? "Predefined"
                       : entry.contains("items")   ? "Submenu"
                       : entry.contains("checked") ? "Check"
                                                   : "MenuItem";
    auto p = make(kind, entry);
    if (auto st = fill(*p, entry); !st) return std::unexpected(st.error().text());
    return p;
  }

  // Searches depth first: a child, then everything below it, then the next child. The root itself
  // is not compared, and with duplicate ids the first one met wins.
  static ItemPtr find(const ItemPtr& root, std::string_view id) {
    for (const auto& c : root->items) {
      if (c->id == id) return c;
      if (auto f = find(c, id)) return f;
    }
    return nullptr;
  }

  // ---- GTK ------------------------------------------------------------------------

  static void chosen(GtkMenuItem* mi, gpointer data) {
    auto* d = static_cast<ChoiceData*>(data);
    PageItem& p = *d->item;
    if (p.kind == "Predefined") {
      if (p.standard) activate_standard(*d->window, *p.standard, p.about);
      return;
    }
    // Stored before the handlers are called, so that they find the new state in the item.
    if (p.kind == "Check") p.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mi));
    AppImpl& app = d->window->app();
    if (p.handler) {
      if (auto* owner = app.window_impl(p.owner)) owner->call_handler(*p.handler, {{"id", p.id}});
    }
    app.menu_chosen(p.id);
  }

  // Makes the widget for an item and, for containers, for all below it. Null means the item has no
  // place on Linux, and callers must leave it out.
  static GtkWidget* build(WindowImpl& w, const ItemPtr& p, GtkAccelGroup* accel) {
    // Has to come before the next test, which reads the standard item and needs it to be set.
    if (p->kind == "Predefined" && !p->standard) return gtk_separator_menu_item_new();
    if (p->kind == "Predefined" && !standard_item_supported(*p->standard)) return nullptr;
    GtkWidget* mi = p->kind == "Check" ? gtk_check_menu_item_new_with_label(p->text.c_str())
                                       : gtk_menu_item_new_with_label(p->text.c_str());
    gtk_widget_set_sensitive(mi, p->enabled);
    // Done before the signal is connected below; otherwise each rebuild of a checked item would
    // count as a choice by the user.
    if (p->kind == "Check") gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), p->checked);
    if (is_container(*p)) {
      GtkWidget* sub = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      for (const auto& c : p->items)
        if (GtkWidget* cw = build(w, c, accel)) gtk_menu_shell_append(GTK_MENU_SHELL(sub), cw);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
      // Containers return here, so opening a submenu binds no accelerator and reports no choice.
      return mi;
    }
    std::string accel_text = p->accelerator;
    // The item's own accelerator wins. A Redo item without one gets Ctrl+Shift+Z from the standard
    // table.
    if (accel_text.empty() && p->standard && standard_accelerator(*p->standard))
      accel_text = standard_accelerator(*p->standard);
    guint key = 0;
    GdkModifierType mods{};
    if (!accel_text.empty() && parse_accelerator(accel_text, &key, &mods))
      gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    // A check item uses "toggled" because its active state has already changed when that signal
    // comes, which is what chosen reads.
    g_signal_connect_data(
        mi, p->kind == "Check" ? "toggled" : "activate", G_CALLBACK(chosen), new ChoiceData{&w, p},
        [](gpointer data, GClosure*) { delete static_cast<ChoiceData*>(data); }, GConnectFlags(0));
    return mi;
  }

  // A shown, unplaced popup of the container's items; it goes once it closes.
  static GtkWidget* popup_menu(WindowImpl& w, const ItemPtr& root) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    GtkWidget* menu = gtk_menu_new();
    for (const auto& c : root->items)
      if (GtkWidget* cw = build(w, c, accel)) gtk_menu_shell_append(GTK_MENU_SHELL(menu), cw);
    g_object_unref(accel);
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(w.gtk_window()), nullptr);
    gtk_widget_show_all(menu);
    // GTK closes a menu before it activates the chosen item. Destroying the menu right here would
    // take the item and its handler away before chosen runs, so that waits for the main loop to be
    // idle.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       g_idle_add(
                           +[](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             return G_SOURCE_REMOVE;
                           },
                           m);
                     }),
                     nullptr);
    return menu;
  }

  // begin_menu_bar must come first: it removes the old bar and gives the group the new widgets
  // bind to.
  static void install(WindowImpl& w, const ItemPtr& root) {
    GtkAccelGroup* accel = w.begin_menu_bar();
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& c : root->items)
      if (GtkWidget* cw = build(w, c, accel)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), cw);
    w.place_menu_bar(bar);
  }

  // A change to an installed menu shows at once.
  void refresh() {
    // The application stores page menus as untyped pointers because PageItem is private to these
    // handlers. The cast checks nothing, so only PageItem objects may be stored there.
    auto app_menu = std::static_pointer_cast<PageItem>(app.page_app_menu_);
    for (auto* win : app.windows()) {
      auto* w = static_cast<WindowImpl*>(win);
      if (auto it = app.page_window_menus_.find(w->label()); it != app.page_window_menus_.end()) {
        install(*w, std::static_pointer_cast<PageItem>(it->second));
      } else if (app_menu) {
        install(*w, app_menu);
      }
    }
  }

  // Installs `menu` as the application menu; gives the one it replaces.
  ItemPtr swap_app_menu(ItemPtr menu) {
    auto prev = std::static_pointer_cast<PageItem>(app.page_app_menu_);
    app.page_app_menu_ = std::move(menu);
    refresh();
    return prev;
  }

  // Installs `menu` as the menu of `w`; gives the one it replaces.
  ItemPtr swap_window_menu(WindowImpl& w, ItemPtr menu) {
    // Looking up a label for the first time creates an empty slot, so prev is null when the window
    // had no menu of its own.
    auto& slot = app.page_window_menus_[w.label()];
    auto prev = std::static_pointer_cast<PageItem>(slot);
    slot = menu;
    install(w, menu);
    return prev;
  }

  // The window of the argument "window", else the caller's; null once answered.
  WindowImpl* window_arg() const {
    auto label = core.arg<std::optional<std::string>>("window");
    std::string l = label && *label ? **label : call.window_label;
    WindowImpl* w = app.window_impl(l);
    if (!w) reply().reject("window not found: " + l);
    return w;
  }

  // The item of the argument "rid"; null once answered.
  ItemPtr self() const {
    auto p = item_arg("rid");
    if (!p) return reply().reject(p.error()), nullptr;
    return *p;
  }

  // The item of "rid" when it is a menu or a submenu; null once answered.
  ItemPtr container() const {
    auto p = self();
    if (p && !is_container(*p)) {
      reply().reject("menu." + call_command() + " needs a menu or a submenu, not a " + p->kind);
      return nullptr;
    }
    return p;
  }

  // The item of "rid" when it is no menu (an item or a submenu); null once answered.
  ItemPtr item() const {
    auto p = self();
    if (p && p->kind == "Menu") {
      reply().reject("menu." + call_command() + " needs an item, not a menu");
      return nullptr;
    }
    return p;
  }

  // The bare command name, which makes one message serve several commands, as in "menu.append
  // needs a menu or a submenu".
  std::string call_command() const { return std::string(core.command.name); }

  // Ends a change to an item: installed menus show it, and the call is answered.
  void changed() {
    refresh();
    reply().resolve(nullptr);
  }
};

// ---- handlers ---------------------------------------------------------------------

void commands::menu_new(const CoreCall& c) {
  PageMenus m(c);
  auto kind = c.arg<std::string>("kind");
  if (!kind) return c.reply.reject(kind.error());
  if (!kKinds.contains(*kind))
    return c.reply.reject(arg_error(c.call.name, "kind", "unknown menu kind " + *kind));
  auto opts = c.arg<std::optional<Json>>("options");
  auto handler = c.arg<std::optional<std::uint64_t>>("handler");
  if (!opts) return c.reply.reject(opts.error());
  if (!handler) return c.reply.reject(handler.error());
  auto p = m.make(*kind, opts->value_or(Json::object()));
  p->handler = *handler;
  if (auto st = m.fill(*p, opts->value_or(Json::object())); !st) {
    // The page never learns this rid and could not close it, so it is closed here.
    c.app.resources().close(p->rid);
    return c.reply.reject(st.error().text());
  }
  c.reply.resolve(Json::array({p->rid, p->id}));
}

// Only makes the menu and answers with its rid and id; showing it takes a separate call. Submenus
// and items get rids too, so the page can change them later.
void commands::menu_create_default(const CoreCall& c) {
  PageMenus m(c);
  const auto& info = c.app.context().package_info;
  auto root = m.make("Menu", Json::object());
  auto sub = [&](std::string text, std::vector<std::string> items) {
    auto s = m.make("Submenu", Json::object());
    s->text = std::move(text);
    for (const auto& name : items) {
      auto it = m.make("Predefined", Json::object());
      // Fields are set directly instead of through fill, so the label and the About data have to
      // be filled in here as well.
      it->standard = name == "Separator" ? std::nullopt : standard_by_name(name);
      if (it->standard) it->text = standard_label(*it->standard);
      if (it->standard == StandardItem::kAbout) it->about = {info.name, info.version.to_string()};
      s->items.push_back(it);
    }
    root->items.push_back(s);
  };
  sub("File", {"CloseWindow", "Separator", "Quit"});
  sub("Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator", "SelectAll"});
  sub("View", {"Fullscreen"});
  sub("Window", {"Minimize", "Maximize", "Separator", "CloseWindow"});
  sub("Help", {"About"});
  c.reply.resolve(Json::array({root->rid, root->id}));
}

// Windows with a menu of their own keep it. The answer is the replaced menu, or null if there was
// none.
void commands::menu_set_as_app_menu(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.self();
  if (!p) return;
  if (p->kind != "Menu")
    return c.reply.reject("menu.set_as_app_menu needs a menu, not a " + p->kind);
  auto prev = m.swap_app_menu(p);
  c.reply.resolve(prev ? Json::array({prev->rid, prev->id}) : Json(nullptr));
}

void commands::menu_set_as_window_menu(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.self();
  if (!p) return;
  if (p->kind != "Menu")
    return c.reply.reject("menu.set_as_window_menu needs a menu, not a " + p->kind);
  // Asked for only after the menu has passed its checks, so a call with both wrong reports the
  // menu.
  WindowImpl* w = m.window_arg();
  if (!w) return;
  auto prev = m.swap_window_menu(*w, p);
  c.reply.resolve(prev ? Json::array({prev->rid, prev->id}) : Json(nullptr));
}

void commands::menu_popup(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.container();
  if (!p) return;
  WindowImpl* w = m.window_arg();
  if (!w) return;
  // The null event makes GTK use the one being handled. The call does not wait: the page is
  // answered once the menu is up, and a choice arrives later through chosen.
  gtk_menu_popup_at_pointer(GTK_MENU(PageMenus::popup_menu(*w, p)), nullptr);
  c.reply.resolve(nullptr);
}

// append, prepend and insert.
void commands::menu_add(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.container();
  if (!p) return;
  auto items = c.arg<Json>("items");
  if (!items) return c.reply.reject(items.error());
  // One [rid, kind] or a list of them.
  Json list = items->is_array() && !items->empty() && items->at(0).is_number()
                  ? Json::array({*items})
                  : *items;
  if (!list.is_array())
    return c.reply.reject(arg_error(c.call.name, "items", "expected [rid, kind] entries"));
  // Collected first and inserted together, so one bad entry leaves the menu as it was.
  std::vector<ItemPtr> add;
  for (const auto& e : list) {
    auto child = m.child_of(e);
    if (!child) return c.reply.reject(child.error());
    if ((*child)->kind == "Menu") return c.reply.reject("a menu cannot be placed inside another");
    add.push_back(*child);
  }
  std::size_t at = c.command.name == "append" ? p->items.size() : 0;
  if (c.command.name == "insert") {
    auto pos = c.arg<std::size_t>("position");
    if (!pos) return c.reply.reject(pos.error());
    // A position equal to the size is allowed and appends: a menu of three takes 0 to 3.
    if (*pos > p->items.size())
      return c.reply.reject(arg_error(c.call.name, "position", "past the end of the menu"));
    at = *pos;
  }
  // The new entries keep their order, so prepending A and B to C gives A, B, C.
  p->items.insert(p->items.begin() + std::ptrdiff_t(at), add.begin(), add.end());
  m.changed();
}

// remove (by item) and remove_at (by position).
void commands::menu_remove(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.container();
  if (!p) return;
  bool by_position = c.command.name == "remove_at";
  std::optional<std::size_t> at;
  if (by_position) {
    auto pos = c.arg<std::size_t>("position");
    if (!pos) return c.reply.reject(pos.error());
    if (*pos < p->items.size()) at = *pos;
  } else {
    auto target = m.item_arg("item");
    if (!target) return c.reply.reject(target.error());
    for (std::size_t i = 0; i < p->items.size(); ++i)
      if (p->items[i] == *target) at = i;
  }
  if (!at) {
    if (!by_position) return c.reply.reject("the item is not in this menu");
    return c.reply.resolve(nullptr);
  }
  // Holds the item past the erase, as the answer still needs it. Its entry in the resource table
  // stays, so the page can add it again by its rid.
  ItemPtr gone = p->items[*at];
  p->items.erase(p->items.begin() + std::ptrdiff_t(*at));
  m.refresh();
  c.reply.resolve(by_position ? ref_json(*gone) : Json(nullptr));
}

void commands::menu_items(const CoreCall& c) {
  auto p = PageMenus(c).container();
  if (!p) return;
  Json out = Json::array();
  // Lists direct children only, in menu order, including separators and items that Linux does not
  // show.
  for (const auto& child : p->items) out.push_back(ref_json(*child));
  c.reply.resolve(out);
}

void commands::menu_get(const CoreCall& c) {
  auto p = PageMenus(c).container();
  if (!p) return;
  auto id = c.arg<std::string>("id");
  if (!id) return c.reply.reject(id.error());
  // Looks through nested submenus as well; an unknown id gives null, not an error.
  auto f = PageMenus::find(p, *id);
  c.reply.resolve(f ? ref_json(*f) : Json(nullptr));
}

void commands::menu_text(const CoreCall& c) {
  if (auto p = PageMenus(c).item()) c.reply.resolve(p->text);
}

void commands::menu_is_enabled(const CoreCall& c) {
  if (auto p = PageMenus(c).item()) c.reply.resolve(p->enabled);
}

// Reflects clicks as well as calls from the page.
void commands::menu_is_checked(const CoreCall& c) {
  auto p = PageMenus(c).item();
  if (!p) return;
  if (p->kind != "Check")
    return c.reply.reject("menu.is_checked needs a check item, not a " + p->kind);
  c.reply.resolve(p->checked);
}

void commands::menu_set_text(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.item();
  if (!p) return;
  auto t = c.arg<std::string>("text");
  if (!t) return c.reply.reject(t.error());
  p->text = *t;
  m.changed();
}

void commands::menu_set_enabled(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.item();
  if (!p) return;
  auto e = c.arg<bool>("enabled");
  if (!e) return c.reply.reject(e.error());
  p->enabled = *e;
  m.changed();
}

// Sets the state without a report to the menu handlers, since the new widget gets it before its
// signal is connected.
void commands::menu_set_checked(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.item();
  if (!p) return;
  if (p->kind != "Check")
    return c.reply.reject("menu.set_checked needs a check item, not a " + p->kind);
  auto checked = c.arg<bool>("checked");
  if (!checked) return c.reply.reject(checked.error());
  p->checked = *checked;
  m.changed();
}

void commands::menu_set_accelerator(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.item();
  if (!p) return;
  auto a = c.arg<std::optional<std::string>>("accelerator");
  if (!a) return c.reply.reject(a.error());
  if (*a && !(*a)->empty()) {
    guint key;
    GdkModifierType mods;
    if (auto st = parse_accelerator(**a, &key, &mods); !st)
      return c.reply.reject(st.error().text());
  }
  // Null or an empty text clears the accelerator. A predefined item then falls back to its
  // standard one the next time build runs.
  p->accelerator = a->value_or("");
  m.changed();
}

void commands::menu_set_icon(const CoreCall& c) {
  PageMenus m(c);
  auto p = m.item();
  if (!p) return;
  if (p->kind != "Icon")
    return c.reply.reject("menu.set_icon needs an icon item, not a " + p->kind);
  auto i = c.arg<std::optional<std::uint32_t>>("icon");
  if (!i) return c.reply.reject(i.error());
  // Null clears the stored icon.
  p->icon = *i;
  m.changed();
}

void commands::menu_macos_only(const CoreCall& c) {
  c.reply.reject("menu." + std::string(c.command.name) +
                 " works on macOS only: Linux has no application object to set it on");
}

// For callers outside these handlers, who pass the result around untyped. It takes a reference in
// the same two forms as item_arg, and a submenu is as good as a menu.
std::expected<std::shared_ptr<void>, std::string> page_menu(AppImpl& app, const Json& ref) {
  const Json& rid = ref.is_array() && !ref.empty() ? ref[0] : ref;
  auto p = rid.is_number_unsigned()
               ? app.resources().get<PageItem>(rid.get<std::uint32_t>(), "menu")
               : nullptr;
  if (!p) return std::unexpected("no menu with id " + rid.dump());
  if (!is_container(*p)) return std::unexpected("expected a menu or a submenu, not a " + p->kind);
  return p;
}

// The menu must come from page_menu, as the cast does not check its type. The caller places the
// popup, and the widget is destroyed after it closes, so the pointer should not be kept.
GtkWidget* page_popup_menu(WindowImpl& w, const std::shared_ptr<void>& menu) {
  return PageMenus::popup_menu(w, std::static_pointer_cast<PageItem>(menu));
}

}  // namespace velquin::framework::internal
