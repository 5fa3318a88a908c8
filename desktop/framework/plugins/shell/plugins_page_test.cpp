// The three plugins behind a real window: the page reaches them through its
// global objects and the command channel, and the permission set holds every
// call first. Nothing opens and no person answers: the launcher records and
// the presenter answers from the test.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "desktop/framework/app.hpp"
#include "desktop/framework/assets.hpp"
#include "desktop/framework/context.hpp"
#include "desktop/framework/permissions.hpp"
#include "desktop/framework/plugins/dialog/dialog.hpp"
#include "desktop/framework/plugins/opener/opener.hpp"
#include "desktop/framework/plugins/shell/shell.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework {
const AssetTable& test_pages();

namespace {

using namespace std::chrono_literals;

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
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return std::exchange(opened, {});
  }
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> revealed;
};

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
    done("/home/user/" + options.title);
  }
  void show_message(GtkWindow* parent, const dialog::MessageOptions& options,
                    std::function<void(bool)> done) override {
    parent_seen = parent;
    done(options.message == "yes please");
  }
  GtkWindow* parent_seen = nullptr;
};

AppContext test_context() {
  AppContext c;
  c.identity = {"Velquin", "0.1.0", "com.velquin.test", std::nullopt};
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Velquin - API Client";
  w.width = 800;
  w.height = 600;
  c.windows.push_back(w);
  c.package_info.name = "Velquin";
  c.package_info.version = *SemanticVersion::parse("0.1.0");
  c.assets = &test_pages();
  c.permissions = &PermissionSet::resolved();
  return c;
}

bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = test::kSafetyNet) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs an async function body in the page; its value as JSON.
Json js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    Json value;
  } st;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* st = static_cast<State*>(data);
        GError* err = nullptr;
        JSCValue* v =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          st->value = {{"js_error", err ? err->message : "?"}};
          if (err) g_error_free(err);
        } else {
          char* text = jsc_value_to_json(v, 0);
          st->value = text ? Json::parse(text, nullptr, false) : Json();
          g_free(text);
          g_object_unref(v);
        }
        st->done = true;
      },
      &st);
  EXPECT_TRUE(pump_until([&] { return st.done; })) << "script did not finish: " << body;
  return st.value;
}

// A call through a plugin's page object: {"ok": value} or {"err": text}.
Json page(WebKitWebView* view, const std::string& expression) {
  return js(view, "try { return {ok: await " + expression +
                      "}; } catch (e) { return {err: String(e)}; }");
}
Json ok(Json v) { return {{"ok", std::move(v)}}; }
Json err(std::string text) { return {{"err", std::move(text)}}; }

TEST(PluginsInAPage, EachPluginAnswersThroughItsPageObject) {
  auto launcher = std::make_shared<RecordingLauncher>();
  auto presenter = std::make_shared<AnsweringPresenter>();
  Builder builder;
  builder.plugin(std::make_unique<opener::OpenerPlugin>(launcher))
      .plugin(std::make_unique<dialog::DialogPlugin>(presenter))
      .plugin(std::make_unique<shell::ShellPlugin>(launcher));
  auto built = builder.build(test_context());
  ASSERT_TRUE(built) << built.error().text();
  App& app = **built;

  struct Job {
    App* app;
    std::shared_ptr<RecordingLauncher> launcher;
    std::shared_ptr<AnsweringPresenter> presenter;
  } job{&app, launcher, presenter};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto& j = *static_cast<Job*>(data);
        Window* w = j.app->window("main");
        EXPECT_NE(w, nullptr);
        if (!w) return j.app->exit(1), G_SOURCE_REMOVE;
        WebKitWebView* v = w->web_view();
        EXPECT_TRUE(pump_until([&] {
          const char* uri = webkit_web_view_get_uri(v);
          return uri && std::string_view(uri).starts_with("velquin://localhost/") &&
                 !webkit_web_view_is_loading(v);
        }));

        EXPECT_EQ(
            js(v, "return ['opener', 'dialog', 'shell'].map(n => typeof window.__VELQUIN__[n])"),
            (Json{"object", "object", "object"}));

        // Opener: the global URL scope, held by the command.
        EXPECT_EQ(page(v, "window.__VELQUIN__.opener.openUrl('https://example.com/docs')"),
                  ok(nullptr));
        EXPECT_EQ(page(v, "window.__VELQUIN__.opener.openUrl('file:///etc/passwd')"),
                  err("URL not allowed by the opener's scope: file:///etc/passwd"));
        EXPECT_EQ(page(v, "window.__VELQUIN__.opener.openPath('/tmp/report.txt')"), ok(nullptr));
        EXPECT_EQ(j.launcher->taken(),
                  (std::vector<std::string>{"https://example.com/docs", "file:///tmp/report.txt"}));

        // Dialogs: answered by the presenter, modal to the calling window.
        EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.save({title: 'export.json'})"),
                  ok("/home/user/export.json"));
        EXPECT_EQ(j.presenter->parent_seen, w->gtk_window());
        EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.open({multiple: true})"),
                  ok(Json{"/home/user/a.json"}));
        EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.ask('yes please')"), ok(true));
        EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.confirm('no thanks', 'Velquin')"), ok(false));
        EXPECT_EQ(page(v, "window.__VELQUIN__.dialog.message('done')"), ok(nullptr));

        // Shell: execute only the sidecar, open through the launcher, nothing else.
        EXPECT_EQ(page(v, "window.__VELQUIN__.shell.execute('/bin/sh', ['-c', 'id'])"),
                  err("program not allowed by the execute scope: /bin/sh"));
        Json sidecar =
            page(v, "window.__VELQUIN__.shell.sidecar('binaries/velquin', ['--version'])");
        EXPECT_TRUE(sidecar.contains("err") && sidecar["err"].get<std::string>().starts_with(
                                                   "program velquin not found beside the shell"))
            << sidecar.dump();
        EXPECT_EQ(page(v, "window.__VELQUIN__.shell.open('mailto:team@example.com')"), ok(nullptr));
        EXPECT_EQ(j.launcher->taken(), std::vector<std::string>{"mailto:team@example.com"});
        EXPECT_EQ(page(v, "window.__VELQUIN__.core.invoke('plugin:shell|spawn', {program: 'sh'})"),
                  err("shell.spawn not allowed. Permissions associated with this command: "
                      "shell:allow-spawn"));
        EXPECT_EQ(page(v, "window.__VELQUIN__.core.invoke('plugin:shell|kill', {pid: 1})"),
                  err("shell.kill not allowed. Permissions associated with this command: "
                      "shell:allow-kill"));
        j.app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &job);
  auto rc = app.run();
  ASSERT_TRUE(rc) << rc.error().text();
  EXPECT_EQ(*rc, 0);
}

}  // namespace
}  // namespace velquin::framework
