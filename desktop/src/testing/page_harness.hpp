// Test aid for the shell's command tests: an application on our framework
// with the framework's test page in a real window, the page's `invoke`, and
// a main loop turned until a condition holds. Main thread only.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/framework/app.hpp"
#include "desktop/framework/assets.hpp"
#include "desktop/framework/context.hpp"
#include "desktop/framework/permissions.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework {
const AssetTable& test_pages();
}

namespace velquin::testing {

using framework::Json;
using namespace std::chrono_literals;

inline framework::AppContext page_context() {
  framework::AppContext c;
  c.identity = {"Velquin", "0.1.0", "com.velquin.test", std::nullopt};
  framework::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Velquin";
  w.width = 800;
  w.height = 600;
  c.windows.push_back(w);
  c.package_info.name = "Velquin";
  c.package_info.version = *framework::SemanticVersion::parse("0.1.0");
  c.assets = &framework::test_pages();
  c.permissions = &framework::PermissionSet::resolved();
  return c;
}

inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = velquin::test::kSafetyNet) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs an async function body in the page; its value as JSON.
inline Json js(WebKitWebView* view, const std::string& body) {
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

// A page call: {"ok": value} or {"err": text}.
inline Json invoke(framework::App& app, const std::string& cmd, const Json& args = Json::object()) {
  return js(app.window("main")->web_view(),
            "try { return {ok: await window.__VELQUIN__.core.invoke(" + Json(cmd).dump() + ", " +
                args.dump() + ")}; } catch (e) { return {err: e}; }");
}
inline Json ok(Json v) { return {{"ok", std::move(v)}}; }
inline Json err(std::string text) { return {{"err", std::move(text)}}; }

// Runs `body` once inside `app`'s event loop, then ends the loop.
inline void run_in_loop(framework::App& app, const std::function<void()>& body) {
  struct Job {
    framework::App* app;
    const std::function<void()>* body;
  } job{&app, &body};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        (*j->body)();
        j->app->exit(0);
        return G_SOURCE_REMOVE;
      },
      &job);
  auto rc = app.run();
  ASSERT_TRUE(rc) << rc.error().text();
}

// Builds the app, runs `body` inside the loop once the page is loaded, ends it.
inline void run_app(framework::Builder builder, const std::function<void(framework::App&)>& body) {
  auto built = builder.build(page_context());
  ASSERT_TRUE(built) << built.error().text();
  framework::App& app = **built;
  run_in_loop(app, [&] {
    framework::Window* w = app.window("main");
    EXPECT_NE(w, nullptr);
    if (!w) return;
    EXPECT_TRUE(pump_until([&] {
      const char* uri = webkit_web_view_get_uri(w->web_view());
      return uri && std::string_view(uri).starts_with("velquin://localhost/") &&
             !webkit_web_view_is_loading(w->web_view());
    }));
    body(app);
  });
}

}  // namespace velquin::testing
