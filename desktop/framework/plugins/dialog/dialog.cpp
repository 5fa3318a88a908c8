/*
 * Turns page commands into GTK dialogs and sends the person's choice back as the reply.
 * DialogPlugin::handle finds the parent window, reads the JSON arguments into an options struct
 * and gives both to the presenter, with a callback that holds the reply. The GTK presenter builds
 * the widget and leaves it to a heap-allocated Pending, which waits for GTK's signals, so handle
 * returns while the dialog is still open. Bad arguments are rejected before any widget exists.
 */
#include "desktop/framework/plugins/dialog/dialog.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <filesystem>
#include <utility>

namespace velquin::framework::dialog {
namespace {

// A plain string as second argument counts as the title, so ask("Sure?", "Quit") sends the title
// "Quit". String(message) turns a number into the text that message_options insists on. open and
// save nest their options one level down, where file_options looks for them.
constexpr const char* kPageScript = R"JS((function () {
  var v = (window.__VELQUIN__ = window.__VELQUIN__ || {});
  function call(cmd, args) { return window.__VELQUIN__.core.invoke("plugin:dialog|" + cmd, args); }
  function box(message, options) {
    var o = typeof options === "string" ? { title: options } : (options || {});
    return { message: String(message), title: o.title, kind: o.kind, okLabel: o.okLabel,
             cancelLabel: o.cancelLabel };
  }
  v.dialog = Object.freeze({
    open: function (options) { return call("open", { options: options || {} }); },
    save: function (options) { return call("save", { options: options || {} }); },
    message: function (message, options) { return call("message", box(message, options)); },
    ask: function (message, options) { return call("ask", box(message, options)); },
    confirm: function (message, options) { return call("confirm", box(message, options)); }
  });
})();
)JS";

// GTK3 file patterns are case-sensitive: "json" becomes "*.[jJ][sS][oO][nN]".
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  // Unsigned, because isalpha and its kin are undefined for the negative values a plain char can
  // hold.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Inside brackets a glob character matches only itself: "a*" gives "*.[aA][*]", not a
      // pattern that takes any ending.
      pattern += '[';
      pattern += static_cast<char>(c);
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

// Must run while the chooser still exists. GTK hands over both the list and its strings, so each
// string is freed once copied and the bare nodes go last. An empty result counts as a cancel for
// the callers.
std::vector<std::string> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::string> files;
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = list; it; it = it->next) {
    files.emplace_back(static_cast<char*>(it->data));
    g_free(it->data);
  }
  g_slist_free(list);
  return files;
}

// One dialog on screen: answers once, on its response or, failing that, when
// it is destroyed (with its parent, for example).
template <typename Answer>
struct Pending {
  std::function<void(Answer)> done;
  std::function<Answer(GtkDialog*, int)> read;
  // Set before done runs, so neither a second response nor the destroy that follows can answer
  // again.
  bool answered = false;

  static void on_response(GtkDialog* dialog, int response, gpointer data) {
    auto* self = static_cast<Pending*>(data);
    if (!self->answered) {
      self->answered = true;
      self->done(self->read(dialog, response));
    }
    // Comes after read, which needs the live widgets. It triggers on_destroy, which deletes self,
    // so nothing may use self from here on.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }
  // Both ways out end here. After a response there is only the memory to free; without one the
  // answer is Answer{}, which is nullopt for a chooser and false for a message box.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Pending*>(data);
    if (!self->answered) {
      self->answered = true;
      self->done(Answer{});
    }
    delete self;
  }
  static void show(GtkWidget* dialog, std::function<void(Answer)> done,
                   std::function<Answer(GtkDialog*, int)> read) {
    // Owned by the dialog's lifetime, through the raw pointer that both signals carry. The
    // handlers are connected before the dialog is shown, so no response is missed.
    auto* self = new Pending{std::move(done), std::move(read)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), self);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), self);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }
};

// Destroying the parent takes the dialog with it, and that is what lets Pending answer when the
// window goes first. Without a parent the dialog is still modal, but no window ends its life.
void make_modal(GtkWidget* dialog, GtkWindow* parent) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (parent) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
}

// Builds the chooser without showing it; Pending::show does that. save wins over directory and
// turns multiple off, since a save names one file.
GtkWidget* file_chooser(GtkWindow* parent, const FileDialogOptions& o, bool save) {
  GtkFileChooserAction action = save          ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = !o.title.empty() ? o.title
                      : save           ? "Save File"
                      : o.directory    ? "Select Folder"
                                       : "Open File";
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                  save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  make_modal(dialog, parent);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, !save && o.multiple);
  gtk_file_chooser_set_create_folders(chooser, o.can_create_directories);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const FileFilter& f : o.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& ext : f.extensions)
      gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    // The chooser takes over the new filter's floating reference, so nothing is freed here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
  if (!o.default_path.empty()) {
    std::error_code ec;
    std::filesystem::path path(o.default_path);
    // With an error_code a missing path gives false instead of throwing, and is then treated as a
    // file below.
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      // The file to save may not exist yet, so folder and name are set apart:
      // "/home/user/out.json" opens /home/user with "out.json" filled in. A bare "out.json" has no
      // parent and leaves the folder to GTK.
      if (path.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  return dialog;
}

class GtkPresenter final : public Presenter {
 public:
  void choose_open(GtkWindow* parent, const FileDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    using A = std::optional<std::vector<std::string>>;
    Pending<A>::show(file_chooser(parent, options, false), std::move(done),
                     [](GtkDialog* d, int r) {
                       // Cancel, Escape and the window's close button all arrive as other codes,
                       // so this one test covers them.
                       if (r != GTK_RESPONSE_ACCEPT) return A{};
                       auto files = chosen_files(GTK_FILE_CHOOSER(d));
                       return files.empty() ? A{} : A{std::move(files)};
                     });
  }

  void choose_save(GtkWindow* parent, const FileDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    using A = std::optional<std::string>;
    Pending<A>::show(file_chooser(parent, options, true), std::move(done), [](GtkDialog* d, int r) {
      if (r != GTK_RESPONSE_ACCEPT) return A{};
      auto files = chosen_files(GTK_FILE_CHOOSER(d));
      return files.empty() ? A{} : A{files.front()};
    });
  }

  void show_message(GtkWindow* parent, const MessageOptions& o,
                    std::function<void(bool)> done) override {
    // Error and warning keep their icon whatever the buttons are. Only an info box looks at them:
    // one button shows the info icon, two show the question.
    GtkMessageType type = o.kind == MessageKind::kError     ? GTK_MESSAGE_ERROR
                          : o.kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING
                          : o.buttons == Buttons::kOk       ? GTK_MESSAGE_INFO
                                                            : GTK_MESSAGE_QUESTION;
    // The call takes a printf format, so the text goes through "%s"; a message such as "100% done"
    // would otherwise be parsed.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", o.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    make_modal(dialog, parent);
    auto label = [](const std::string& chosen, const char* fallback) {
      return chosen.empty() ? std::string(fallback) : chosen;
    };
    // The one code that means yes. The button, the default response and the final comparison share
    // it, so a closed box, which gives another code, answers false.
    int accept = GTK_RESPONSE_OK;
    switch (o.buttons) {
      case Buttons::kOk:
        break;
      case Buttons::kOkCancel:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_Cancel").c_str(),
                              GTK_RESPONSE_CANCEL);
        break;
      case Buttons::kYesNo:
        gtk_dialog_add_button(GTK_DIALOG(dialog), label(o.cancel_label, "_No").c_str(),
                              GTK_RESPONSE_NO);
        accept = GTK_RESPONSE_YES;
        break;
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          label(o.ok_label, o.buttons == Buttons::kYesNo ? "_Yes" : "_OK").c_str(),
                          accept);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), accept);
    Pending<bool>::show(dialog, std::move(done),
                        [accept](GtkDialog*, int response) { return response == accept; });
  }
};

std::string text_member(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_member(const Json& o, const char* key, bool fallback) {
  if (!o.is_object()) return fallback;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Strict about shape, lenient about simple members: missing or null options give the defaults and
// a title of 5 reads as empty, but options of 3 or a filter without extensions is an error.
std::expected<FileDialogOptions, std::string> file_options(const Json& args) {
  Json o = args.is_object() && args.contains("options") ? args["options"] : Json::object();
  if (o.is_null()) o = Json::object();
  if (!o.is_object()) return std::unexpected("options must be an object");
  FileDialogOptions out;
  out.title = text_member(o, "title");
  out.default_path = text_member(o, "defaultPath");
  out.multiple = bool_member(o, "multiple", false);
  out.directory = bool_member(o, "directory", false);
  out.can_create_directories = bool_member(o, "canCreateDirectories", true);
  if (o.contains("filters") && !o["filters"].is_null()) {
    if (!o["filters"].is_array()) return std::unexpected("filters must be a list");
    for (const Json& f : o["filters"]) {
      if (!f.is_object() || !f.contains("extensions") || !f["extensions"].is_array())
        return std::unexpected("a filter needs a list of extensions");
      FileFilter filter{text_member(f, "name"), {}};
      for (const Json& e : f["extensions"]) {
        if (!e.is_string() || e.get_ref<const std::string&>().empty())
          return std::unexpected("a filter's extensions must be texts");
        std::string ext = e.get<std::string>();
        // any_case_pattern adds its own dot, so ".JSON" is kept as "JSON"; with the dot left in,
        // the pattern would ask for two.
        if (ext.front() == '.') ext.erase(0, 1);
        filter.extensions.push_back(std::move(ext));
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// Only message must be present. An unknown kind such as "shout" is refused, while a kind that
// isn't a text reads as empty and becomes info.
std::expected<MessageOptions, std::string> message_options(const Json& args, Buttons buttons) {
  if (!args.is_object() || !args.contains("message") || !args["message"].is_string())
    return std::unexpected("missing text argument message");
  MessageOptions out;
  out.message = args["message"].get<std::string>();
  out.title = text_member(args, "title");
  out.buttons = buttons;
  out.ok_label = text_member(args, "okLabel");
  out.cancel_label = text_member(args, "cancelLabel");
  std::string kind = text_member(args, "kind");
  if (kind == "warning")
    out.kind = MessageKind::kWarning;
  else if (kind == "error")
    out.kind = MessageKind::kError;
  else if (kind.empty() || kind == "info")
    out.kind = MessageKind::kInfo;
  else
    return std::unexpected("unknown kind " + kind + ": info, warning or error");
  return out;
}

}  // namespace

std::shared_ptr<Presenter> gtk_presenter() { return std::make_shared<GtkPresenter>(); }

// A label match ends the walk at once; active and only are just noted, as a match may come later
// in the list. With two unlabelled windows, neither active, shown is 2 and the result is nullptr.
GtkWindow* find_window(std::string_view label) {
  GtkWindow* found = nullptr;
  GtkWindow* active = nullptr;
  GtkWindow* only = nullptr;
  int shown = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    // An open dialog must not become the parent of the next one or spoil the count of shown
    // windows. Popups and hidden windows are left out too.
    if (GTK_IS_DIALOG(w) || gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL ||
        !gtk_widget_get_visible(GTK_WIDGET(w)))
      continue;
    const char* role = gtk_window_get_role(w);
    const char* name = gtk_widget_get_name(GTK_WIDGET(w));
    if ((role && label == role) || (name && label == name)) {
      found = w;
      break;
    }
    if (gtk_window_is_active(w)) active = w;
    only = w;
    ++shown;
  }
  g_list_free(windows);
  // Windows that carry no label: the one the person works in, else the only one there is.
  if (found) return found;
  if (active) return active;
  return shown == 1 ? only : nullptr;
}

DialogPlugin::DialogPlugin(std::shared_ptr<Presenter> presenter, WindowLookup lookup)
    : presenter_(std::move(presenter)), lookup_(std::move(lookup)) {}

std::string DialogPlugin::page_script() const { return kPageScript; }

// False means the command isn't known here, and the reply is then left untouched. True means it
// was taken, even when its arguments were rejected.
bool DialogPlugin::handle(PluginCall call) {
  const std::string& command = call.command;
  // Copied because the callbacks capture it and may run long after call is gone.
  Reply reply = call.reply;
  GtkWindow* parent = lookup_ ? lookup_(call.window_label) : nullptr;

  if (command == "open" || command == "save") {
    auto options = file_options(call.args);
    if (!options) return reply.reject(command + ": " + options.error()), true;
    if (command == "save") {
      presenter_->choose_save(parent, *options, [reply](std::optional<std::string> path) {
        reply.resolve(path ? Json(*path) : Json(nullptr));
      });
      return true;
    }
    // Copied out because options ends with this block. It sets the answer's shape: for /a and /b,
    // true gives the array and false gives "/a".
    bool multiple = options->multiple;
    presenter_->choose_open(parent, *options,
                            [reply, multiple](std::optional<std::vector<std::string>> paths) {
                              if (!paths || paths->empty()) return reply.resolve(nullptr);
                              if (multiple) return reply.resolve(Json(*paths));
                              reply.resolve(Json(paths->front()));
                            });
    return true;
  }

  Buttons buttons;
  if (command == "message")
    buttons = Buttons::kOk;
  else if (command == "ask")
    buttons = Buttons::kYesNo;
  else if (command == "confirm")
    buttons = Buttons::kOkCancel;
  else
    return false;
  auto options = message_options(call.args, buttons);
  if (!options) return reply.reject(command + ": " + options.error()), true;
  bool answers_choice = buttons != Buttons::kOk;
  presenter_->show_message(parent, *options, [reply, answers_choice](bool accepted) {
    reply.resolve(answers_choice ? Json(accepted) : Json(nullptr));
  });
  return true;
}

}  // namespace velquin::framework::dialog
