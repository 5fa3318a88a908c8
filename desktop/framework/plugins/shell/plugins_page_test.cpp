// The three plugins behind a real window: the page reaches them through its
// global objects and the command channel, and the permission set holds every
// call first. Nothing opens and no person answers: the launcher records and
// the presenter answers from the test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

#include "desktop/framework/app.hpp"
#include "desktop/framework/plugins/dialog/dialog.hpp"
#include "desktop/framework/plugins/opener/opener.hpp"
#include "desktop/framework/plugins/shell/shell.hpp"
#include "desktop/framework/testing/page_harness.hpp"

namespace velquin::framework {
namespace {

using velquin::testing::err;
using velquin::testing::js;
using velquin::testing::ok;

// Given to both the opener and the shell plugin, so one list shows what either of them would have
// opened.
class RecordingLauncher final : public opener::Launcher {
 public:
  base::Status open_uri(const std::string& uri) override {
    std::lock_guard lock(mu);
    opened.push_back(uri);
    return {};
  }
  base::Status reveal(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu);
    revealed.push_back(paths);
    return {};
  }
  // Returns the URIs and empties the list, so each check sees only what came since the one before.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(opened, {});
  }
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> revealed;
};

// Answers inside the call itself, before the method returns, and keeps the parent window for the
// test to compare. Its answers depend on the options where possible, which shows that the page's
// arguments arrived.
class AnsweringPresenter final : public dialog::Presenter {
 public:
  void choose_open(GtkWindow* parent, const dialog::FileDialogOptions&,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    parent_seen = parent;
    done(std::vector<std::string>{"/home/user/a.json"});
  }
  void choose_save(GtkWindow* parent, const dialog::FileDialogOptions& options,
                   std::function<void(std::optional<std::string>)> done) override {
    parent_seen = parent;
    // The title becomes the file name: 'export.json' gives "/home/user/export.json".
    done("/home/user/" + options.title);
  }
  void show_message(GtkWindow* parent, const dialog::MessageOptions& options,
                    std::function<void(bool)> done) override {
    parent_seen = parent;
    // Only this exact text counts as agreement; any other message is answered with false.
    done(options.message == "yes please");
  }
  GtkWindow* parent_seen = nullptr;
};

// A call through a plugin's page object: {"ok": value} or {"err": text}.
Json page(WebKitWebView* view, const std::string& expression) {
  // `expression` must be JavaScript that can be awaited. A rejected promise is caught and turned
  // into text, so refusals can be compared like values.
  return js(view, "try { return {ok: await " + expression +
                      "}; } catch (e) { return {err: String(e)}; }");
}

TEST(PluginsInAPage, EachPluginAnswersThroughItsPageObject) {
  auto launcher = std::make_shared<RecordingLauncher>();
  auto presenter = std::make_shared<AnsweringPresenter>();
  Builder builder;
  builder.plugin(std::make_unique<opener::OpenerPlugin>(launcher))
      .plugin(std::make_unique<dialog::DialogPlugin>(presenter))
      .plugin(std::make_unique<shell::ShellPlugin>(launcher));
  velquin::testing::run_app(std::move(builder), [&](App& app) {
    Window* w = app.window("main");
    WebKitWebView* v = w->web_view();

    // Checked first, since the later calls go through these objects.
    EXPECT_EQ(js(v, "return ['opener', 'dialog', 'shell'].map(n => typeof window.__VELQUIN__[n])"),
              (Json{"object", "object", "object"}));

    // Opener: the global URL scope, held by the command.
    EXPECT_EQ(page(v, "window.__VELQUIN__.opener.openUrl('https://example.com/docs')"),
              ok(nullptr));
    // The refused URL must also be missing from the list taken below, which holds just the two
    // allowed calls.
    EXPECT_EQ(page(v, "window.__VELQUIN__.opener.openUrl('file:///etc/passwd')"),
              err("URL not allowed by the opener's scope: file:///etc/passwd"));
    EXPECT_EQ(page(v, "window.__VELQUIN__.opener.openPath('/tmp/report.txt')"), ok(nullptr));
    EXPECT_EQ(launcher->taken(),
              (std::vector<std::string>{"https://example.com/docs", "file:///tmp/report.txt"}));

    // Dialogs: answered by the presenter, modal to the calling window.
    EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.save({title: 'export.json'})"),
              ok("/home/user/export.json"));
    // The dialog belongs to the window whose page made the call.
    EXPECT_EQ(presenter->parent_seen, w->gtk_window());
    // With `multiple` the page gets an array, even for a single file.
    EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.open({multiple: true})"),
              ok(Json{"/home/user/a.json"}));
    EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.ask('yes please')"), ok(true));
    // The presenter answers false because the text differs; the page gets that as a value and not
    // as an error.
    EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.confirm('no thanks', 'Velquin')"), ok(false));
    // A plain message has no answer for the page: it gets null although the presenter said false.
    EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.message('done')"), ok(nullptr));

    // Shell: execute only the sidecar, open through the launcher, nothing else.
    EXPECT_EQ(page(v, "window.__VELQUIN__.shell.execute('/bin/sh', ['-c', 'id'])"),
              err("program not allowed by the execute scope: /bin/sh"));
    // The folder part of the name is dropped: 'binaries/velquin' is looked up as "velquin" beside
    // the running program, here the test binary.
    Json sidecar = page(v, "window.__VELQUIN__.shell.sidecar('binaries/velquin', ['--version'])");
    // Only the start of the error is compared, since the rest holds a path that depends on where
    // the test was built.
    EXPECT_TRUE(sidecar.contains("err") && sidecar["err"].get<std::string>().starts_with(
                                               "program velquin not found beside the shell"))
        << sidecar.dump();
    // The shell plugin's `open` ends in the same launcher, so the address shows up in the shared
    // list.
    EXPECT_EQ(page(v, "window.__VELQUIN__.shell.open('mailto:team@example.com')"), ok(nullptr));
    EXPECT_EQ(launcher->taken(), std::vector<std::string>{"mailto:team@example.com"});
    // Called through `core.invoke`, without the plugin's page object. The refusal comes from the
    // permission set and names the permission that would allow the command.
    EXPECT_EQ(page(v, "window.__VELQUIN__.core.invoke('plugin:shell|spawn', {program: 'sh'})"),
              err("shell.spawn not allowed. Permissions associated with this command: "
                  "shell:allow-spawn"));
    // Refused before any signal is sent, so the process id used here does not matter.
    EXPECT_EQ(page(v, "window.__VELQUIN__.core.invoke('plugin:shell|kill', {pid: 1})"),
              err("shell.kill not allowed. Permissions associated with this command: "
                  "shell:allow-kill"));
  });
}

}  // namespace
}  // namespace velquin::framework
