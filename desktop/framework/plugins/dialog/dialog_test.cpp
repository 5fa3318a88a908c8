/*
 * Tests the dialog plugin at two levels. The Scripted tests swap in a presenter that answers on
 * the spot, which lets them check argument parsing, parent lookup and the JSON answers without a
 * display. The RealDialogs tests open actual GTK dialogs, find them among the toplevel windows and
 * send them responses. Those answers come through GTK's signals, so the tests run the event loop
 * themselves until a dialog or an answer turns up, or a deadline passes.
 */
#include "desktop/framework/plugins/dialog/dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>

#include "desktop/framework/plugins/plugin_test_host.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework::dialog {
namespace {

using testing::Answer;
using testing::make_call;

// Answers every dialog at once with what the test set, and keeps what was asked.
class ScriptedPresenter final : public Presenter {
 public:
  void choose_open(GtkWindow* parent, const FileDialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Recorded before done runs, so the request is already in place when the answer reaches the
    // plugin.
    last_parent = parent;
    last_file = options;
    done(open_answer);
  }
  void choose_save(GtkWindow* parent, const FileDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    last_parent = parent;
    last_file = options;
    done(save_answer);
  }
  void show_message(GtkWindow* parent, const MessageOptions& options,
                    std::function<void(bool)> done) override {
    last_parent = parent;
    last_message = options;
    done(accept);
  }
  std::optional<std::vector<std::string>> open_answer;
  std::optional<std::string> save_answer;
  bool accept = false;
  GtkWindow* last_parent = nullptr;
  FileDialogOptions last_file;
  MessageOptions last_message;
};

// Only compared, never dereferenced: a made-up address is enough to show that the looked-up parent
// reaches the presenter.
GtkWindow* const kMain = reinterpret_cast<GtkWindow*>(0x1000);

struct Scripted : ::testing::Test {
  // Works without an event loop because ScriptedPresenter calls done inside handle, so the answer
  // must be there once handle returns. If it isn't, the test fails and gets an error result
  // instead of reading an empty optional.
  CallResult call(const std::string& command, Json args, const std::string& window = "main") {
    Answer answer;
    EXPECT_TRUE(plugin.handle(make_call(command, std::move(args), {}, answer, window)));
    auto result = answer.peek();
    EXPECT_TRUE(result) << command << " was not answered";
    return result.value_or(std::unexpected("no answer"));
  }
  // Declared before plugin, whose initializer copies this pointer; members are built in the order
  // of their declaration.
  std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
  DialogPlugin plugin{presenter,
                      [](std::string_view label) { return label == "main" ? kMain : nullptr; }};
};

TEST_F(Scripted, FileChoosersAnswerPathsOrNull) {
  presenter->save_answer = "/home/user/export.json";
  auto saved =
      call("save", {{"options",
                     {{"title", "Export"},
                      {"defaultPath", "/home/user/collection.json"},
                      {"filters", {{{"name", "JSON"}, {"extensions", {"json", ".JSON"}}}}}}}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "/home/user/export.json");
  EXPECT_EQ(presenter->last_parent, kMain);
  EXPECT_EQ(presenter->last_file.title, "Export");
  EXPECT_EQ(presenter->last_file.default_path, "/home/user/collection.json");
  ASSERT_EQ(presenter->last_file.filters.size(), 1u);
  // The leading dot of ".JSON" is gone but its case is kept, since case is dealt with only when
  // the GTK pattern is built.
  EXPECT_EQ(presenter->last_file.filters[0].extensions, (std::vector<std::string>{"json", "JSON"}));

  presenter->save_answer.reset();
  // Arguments without an options member are valid and give the defaults, so this is a cancelled
  // save and not an error.
  EXPECT_EQ(*call("save", Json::object()), nullptr);

  presenter->open_answer = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(*call("open", {{"options", {{"multiple", true}}}}), (Json{"/a", "/b"}));
  EXPECT_TRUE(presenter->last_file.multiple);
  // The scripted answer still holds /a and /b, but without multiple the page gets the first path
  // as a plain text, not as a list.
  EXPECT_EQ(*call("open", {{"options", {{"directory", true}}}}), "/a");
  EXPECT_TRUE(presenter->last_file.directory);
  presenter->open_answer.reset();
  EXPECT_EQ(*call("open", {{"options", {{"multiple", true}}}}), nullptr);

  // Another window's dialog has no parent here.
  call("open", Json::object(), "other");
  EXPECT_EQ(presenter->last_parent, nullptr);
}

TEST_F(Scripted, MessageBoxesAnswerTheChoice) {
  struct Case {
    const char* command;
    bool accept;
    Json answer;
    Buttons buttons;
  };
  // The first row sets accept to true and still expects null: message has nothing to choose, so
  // the plugin drops the presenter's value. The other commands pass it on as it is.
  const Case cases[] = {
      {"message", true, nullptr, Buttons::kOk},      {"ask", true, true, Buttons::kYesNo},
      {"ask", false, false, Buttons::kYesNo},        {"confirm", true, true, Buttons::kOkCancel},
      {"confirm", false, false, Buttons::kOkCancel},
  };
  for (const Case& c : cases) {
    presenter->accept = c.accept;
    auto result = call(c.command, {{"message", "Delete it?"},
                                   {"title", "Velquin"},
                                   {"kind", "warning"},
                                   {"okLabel", "Delete"}});
    ASSERT_TRUE(result) << c.command;
    EXPECT_EQ(*result, c.answer) << c.command;
    EXPECT_EQ(presenter->last_message.buttons, c.buttons) << c.command;
    EXPECT_EQ(presenter->last_message.kind, MessageKind::kWarning);
    EXPECT_EQ(presenter->last_message.ok_label, "Delete");
  }
}

TEST_F(Scripted, BadArgumentsAndUnknownCommands) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Each error starts with the command's name, so the page can tell which call failed. The last
  // row has a filter with a name but no extensions, which is refused as a whole and not skipped.
  const Case cases[] = {
      {"message", Json::object(), "message: missing text argument message"},
      {"ask",
       {{"message", "x"}, {"kind", "shout"}},
       "ask: unknown kind shout: info, warning or error"},
      {"open", {{"options", 3}}, "open: options must be an object"},
      {"save",
       {{"options", {{"filters", {{{"name", "x"}}}}}}},
       "save: a filter needs a list of extensions"},
  };
  for (const Case& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.command;
    EXPECT_EQ(result.error(), c.error);
  }
  // The call helper expects handle to return true, so a command the plugin doesn't know needs a
  // direct call.
  Answer answer;
  EXPECT_FALSE(plugin.handle(make_call("pick_colour", Json::object(), {}, answer)));
}

// The real GTK dialogs, answered by the test the way a person's click would.
class RealDialogs : public ::testing::Test {
 protected:
  // GTK needs a display. A failed check is reported here, before any test tries to make a window.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  void SetUp() override {
    main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The role is the first thing find_window compares with a label, so this window answers to
    // "main".
    gtk_window_set_role(GTK_WINDOW(main_), "main");
    gtk_widget_show(main_);
  }
  void TearDown() override { gtk_widget_destroy(main_); }

  // The dialog now on screen, once GTK has shown it.
  template <typename T>
  GtkWidget* wait_for_dialog(GType type) {
    // Runs pending GTK events before each look, since a dialog gets on screen only while events
    // are handled, then sleeps 10 ms. Subclasses of type match as well, and if several windows
    // fit, the last in the list is returned. Gives nullptr once the time is up, so callers must
    // check it.
    auto deadline = std::chrono::steady_clock::now() + test::kSafetyNet;
    while (std::chrono::steady_clock::now() < deadline) {
      while (gtk_events_pending()) gtk_main_iteration();
      GtkWidget* found = nullptr;
      GList* windows = gtk_window_list_toplevels();
      for (GList* it = windows; it; it = it->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) &&
            gtk_widget_get_visible(GTK_WIDGET(it->data)))
          found = GTK_WIDGET(it->data);
      g_list_free(windows);
      if (found) return found;
      g_usleep(10000);
    }
    return nullptr;
  }
  // Needed because a real dialog answers from a signal and not inside handle. Events run between
  // looks, and an empty optional comes back if the deadline passes without an answer.
  std::optional<CallResult> wait(Answer& answer) {
    auto deadline = std::chrono::steady_clock::now() + test::kSafetyNet;
    while (!answer.peek() && std::chrono::steady_clock::now() < deadline) {
      while (gtk_events_pending()) gtk_main_iteration();
      g_usleep(1000);
    }
    return answer.peek();
  }

  GtkWidget* main_ = nullptr;
  DialogPlugin plugin{gtk_presenter()};
};

TEST_F(RealDialogs, FindsTheCallingWindow) {
  EXPECT_EQ(find_window("main"), GTK_WINDOW(main_));
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  // A second shown window changes nothing here, because a label match comes before the active or
  // only window.
  EXPECT_EQ(find_window("main"), GTK_WINDOW(main_));
  // Two windows, neither of that label nor active: no parent rather than a wrong one.
  if (!gtk_window_is_active(GTK_WINDOW(main_)) && !gtk_window_is_active(GTK_WINDOW(other))) {
    // Which window has the focus depends on the desktop, and an active one would rightly be
    // returned, hence the condition around this check.
    EXPECT_EQ(find_window("settings"), nullptr);
  }
  // A window without a label, alone on screen, is the caller's.
  gtk_widget_hide(main_);
  // Hiding main_ takes it out of the search, so one shown window is left and the fallback applies.
  EXPECT_EQ(find_window("settings"), GTK_WINDOW(other));
  gtk_widget_destroy(other);
}

TEST_F(RealDialogs, SaveChooserIsModalToTheWindowAndAnswersThePath) {
  test::TempDir dir;
  Answer answer;
  ASSERT_TRUE(plugin.handle(make_call(
      "save",
      {{"options", {{"title", "Export collection"}, {"defaultPath", dir.file("out.json")}}}}, {},
      answer)));
  GtkWidget* dialog = wait_for_dialog<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(main_));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Export collection");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
  // Replaces the suggested "out.json" but keeps the folder taken from defaultPath, which is why
  // the expected path below is chosen.json in the same directory.
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), "chosen.json");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  auto result = wait(answer);
  ASSERT_TRUE(result);
  // Two layers: result says whether an answer came in time, *result whether it was a success, and
  // **result is the JSON value.
  ASSERT_TRUE(*result) << result->error();
  EXPECT_EQ(**result, dir.file("chosen.json"));
}

TEST_F(RealDialogs, OpenChooserCancelledAnswersNull) {
  Answer answer;
  ASSERT_TRUE(plugin.handle(make_call("open", {{"options", {{"multiple", true}}}}, {}, answer)));
  GtkWidget* dialog = wait_for_dialog<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  auto result = wait(answer);
  ASSERT_TRUE(result && *result);
  // Even with multiple set, a cancel gives null and not an empty list.
  EXPECT_EQ(**result, nullptr);
}

TEST_F(RealDialogs, AskAnswersYesAndAClosedParentAnswersNo) {
  Answer yes;
  ASSERT_TRUE(plugin.handle(
      make_call("ask", {{"message", "Replace the file?"}, {"title", "Velquin"}}, {}, yes)));
  GtkWidget* dialog = wait_for_dialog<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(main_));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  auto result = wait(yes);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(**result, true);

  // The window goes while its dialog is open: the page still gets an answer.
  Answer gone;
  ASSERT_TRUE(plugin.handle(make_call("confirm", {{"message", "Sure?"}}, {}, gone)));
  ASSERT_NE(wait_for_dialog<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG), nullptr);
  // The dialog is set to be destroyed with its parent, so it goes without a response. Pending then
  // answers from the destroy signal with a default bool, which is the false expected below.
  gtk_widget_destroy(main_);
  // TearDown destroys main_, so it must point to a live window again.
  main_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto closed = wait(gone);
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ(**closed, false);
}

}  // namespace
}  // namespace velquin::framework::dialog
