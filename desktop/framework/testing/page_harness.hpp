// Test aid for every test that drives a page: an application on our
// framework with the framework's test page in a real window, scripts run in
// the page, the page's `invoke`, and a main loop turned until a condition
// holds. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/framework/app.hpp"
#include "desktop/framework/assets.hpp"
#include "desktop/framework/context.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework {
// The framework's test pages, built from desktop/framework/testdata/pages.
const AssetTable& test_pages();
}  // namespace velquin::framework

namespace velquin::testing {

using framework::Json;
using namespace std::chrono_literals;

// The test pages in one window "main" (800x600, titled "Velquin"), with the
// resolved permission set, under the application id `identifier`.
framework::AppContext page_context(std::string identifier = "com.velquin.test");

// Turns the main loop until `done` holds; false when `timeout` ran out first.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = velquin::test::kSafetyNet);

// Turns the main loop until `view` shows one of our pages, loaded.
bool page_loaded(WebKitWebView* view);

// Runs an async function body in the page's world (or the named script
// world); its value as JSON, or {"js_error": text}.
Json js(WebKitWebView* view, const std::string& body, const char* world = nullptr);

// A page call: {"ok": value} or {"err": text}.
Json invoke(WebKitWebView* view, const std::string& cmd, const Json& args = Json::object());
// The same from the window "main" of `app`.
Json invoke(framework::App& app, const std::string& cmd, const Json& args = Json::object());
Json ok(Json v);
Json err(std::string text);

// The children of a container (a menu bar, a menu), in order.
std::vector<GtkWidget*> children_of(GtkWidget* container);
// A menu item's label; "-" for a separator.
std::string label_of(GtkWidget* item);

// Runs `body` once inside `app`'s event loop, then ends the loop.
void run_in_loop(framework::App& app, const std::function<void()>& body);

// Builds the app, runs `body` inside the loop once the page is loaded, ends it.
void run_app(framework::Builder builder, const std::function<void(framework::App&)>& body,
             framework::AppContext context = page_context());

}  // namespace velquin::testing
