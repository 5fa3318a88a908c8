// The dialog plugin (group "dialog"): open and save file choosers, and the
// message, ask and confirm boxes, as GTK dialogs on the main thread, modal to
// the calling window when there is one.
//
// Page commands and their answers:
//   open {options}    → null (cancelled), a path, or an array of paths ("multiple")
//   save {options}    → null or a path
//   message {message, title?, kind?, okLabel?}                → null once dismissed
//   ask {message, title?, kind?, okLabel?, cancelLabel?}      → true for Yes
//   confirm {message, title?, kind?, okLabel?, cancelLabel?}  → true for Ok
// options: {title?, defaultPath?, filters?: [{name, extensions}], multiple?,
// directory?, canCreateDirectories?}.
//
// What a person answers comes through a `Presenter`: GTK in the program, a
// scripted one in tests. Dialogs never nest a main loop: the presenter
// answers through its callback.
//
// Owner: h-plugins. Thread safety: the plugin and the presenter run on the
// main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/framework/plugin.hpp"

typedef struct _GtkWindow GtkWindow;

namespace velquin::framework::dialog {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "json"
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;  // a folder, or a file (its folder and name)
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  bool can_create_directories = true;
};

enum class MessageKind { kInfo, kWarning, kError };
enum class Buttons { kOk, kOkCancel, kYesNo };

struct MessageOptions {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::kInfo;
  Buttons buttons = Buttons::kOk;
  std::string ok_label;      // empty: the buttons' own label
  std::string cancel_label;  // empty: the buttons' own label
};

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Each answers exactly once through `done`; nothing means cancelled.
  virtual void choose_open(GtkWindow* parent, const FileDialogOptions& options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual void choose_save(GtkWindow* parent, const FileDialogOptions& options,
                           std::function<void(std::optional<std::string>)> done) = 0;
  // `accepted`: Ok or Yes was chosen.
  virtual void show_message(GtkWindow* parent, const MessageOptions& options,
                            std::function<void(bool accepted)> done) = 0;
};

// The GTK presenter: GtkFileChooserDialog and GtkMessageDialog.
std::shared_ptr<Presenter> gtk_presenter();

// Finds the GTK window of a label; nullptr when there is none.
using WindowLookup = std::function<GtkWindow*(std::string_view label)>;
// The default lookup among the shown toplevel windows: the one whose role (or
// else widget name) is the label; failing that the active one, or the only one.
GtkWindow* find_window(std::string_view label);

class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<Presenter> presenter = gtk_presenter(),
                        WindowLookup lookup = find_window);

  std::string_view name() const override { return "dialog"; }
  std::string page_script() const override;
  bool handle(PluginCall call) override;

 private:
  std::shared_ptr<Presenter> presenter_;
  WindowLookup lookup_;
};

}  // namespace velquin::framework::dialog
