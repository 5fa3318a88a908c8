/*
 * Runs an App inside a test and talks to its page. run_app builds the App and starts its main loop
 * with the test body queued as an idle callback, so the body runs within the loop. Whatever the
 * body waits for, such as a page load or a script's result, is awaited by turning that same loop
 * again in pump_until. Script results come back as Json, and a command's outcome has the shape
 * that ok() and err() build, so a test can compare the two directly.
 */
#include "desktop/framework/testing/page_harness.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/framework/permissions.hpp"

namespace velquin::testing {

framework::AppContext page_context(std::string identifier) {
  framework::AppContext c;
  c.identity = {"Velquin", "0.1.0", std::move(identifier), std::nullopt};
  framework::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Velquin";
  w.width = 800;
  w.height = 600;
  c.windows.push_back(w);
  c.package_info.name = "Velquin";
  c.package_info.version = *framework::SemanticVersion::parse("0.1.0");
  // The context holds only pointers to the test pages and the permission set, so both must outlive
  // the App built from it.
  c.assets = &framework::test_pages();
  c.permissions = &framework::PermissionSet::resolved();
  return c;
}

// Only the list is freed; the widgets still belong to the container, so the pointers are good only
// while it keeps them.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

std::string label_of(GtkWidget* item) {
  // Tested first because a separator is a GtkMenuItem too and would otherwise be read as an
  // ordinary item.
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return "-";
  const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return text ? text : "";
}

// `done` is checked before the deadline, so a condition that already holds succeeds even with a
// zero timeout. The iteration does not block, and the thread sleeps only when no source was ready.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool page_loaded(WebKitWebView* view) {
  return pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view);
    // Both tests are needed: a view that has not begun to load is not loading either, but has no
    // page address yet.
    return uri && std::string_view(uri).starts_with("velquin://localhost/") &&
           !webkit_web_view_is_loading(view);
  });
}

// `body` is the body of an async function, so it may use `await` and must `return` its result. A
// script that throws gives {"js_error": message} instead of a value.
Json js(WebKitWebView* view, const std::string& body, const char* world) {
  struct State {
    bool done = false;
    Json value;
  } st;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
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
          // Parsing with exceptions off yields a discarded value on bad text, so nothing is thrown
          // through the C callback. No text at all becomes a null Json.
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

// Both parts are dumped as JSON to form valid source: "ping" with an empty object becomes
// invoke("ping", {}). A rejection is caught in the page and returned under "err".
Json invoke(WebKitWebView* view, const std::string& cmd, const Json& args) {
  return js(view, "try { return {ok: await window.__VELQUIN__.core.invoke(" + Json(cmd).dump() +
                      ", " + args.dump() + ")}; } catch (e) { return {err: e}; }");
}

Json invoke(framework::App& app, const std::string& cmd, const Json& args) {
  return invoke(app.window("main")->web_view(), cmd, args);
}

Json ok(Json v) { return {{"ok", std::move(v)}}; }
Json err(std::string text) { return {{"err", std::move(text)}}; }

// The idle callback can run only once run() has started the loop, and its exit(0) then lets run()
// return. `job` and `body` stay valid meanwhile because this function is still waiting in run().
void run_in_loop(framework::App& app, const std::function<void()>& body) {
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

void run_app(framework::Builder builder, const std::function<void(framework::App&)>& body,
             framework::AppContext context) {
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built) << built.error().text();
  framework::App& app = **built;
  run_in_loop(app, [&] {
    framework::Window* w = app.window("main");
    EXPECT_NE(w, nullptr);
    // EXPECT_NE records the failure but goes on, so this return prevents a null dereference; the
    // idle callback still exits the loop afterwards.
    if (!w) return;
    EXPECT_TRUE(page_loaded(w->web_view()));
    body(app);
  });
}

}  // namespace velquin::testing
