// The framework with a real window under a virtual display: the page's
// channel, who may call, navigation, events, menus, state and set-up.
#include "desktop/framework/app.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/assets.hpp"
#include "desktop/framework/context.hpp"
#include "desktop/framework/permissions.hpp"
#include "desktop/framework/test_tray_manager.hpp"
#include "desktop/framework/testing/page_harness.hpp"
#include "tests/harness/temp_dir.hpp"
#include "tests/harness/test_servers.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework {
namespace {

using namespace std::chrono_literals;
using test::ServerRequest;
using test::ServerResponse;
using test::TestHttpServer;
using velquin::testing::children_of;
using velquin::testing::err;
using velquin::testing::invoke;
using velquin::testing::js;
using velquin::testing::label_of;
using velquin::testing::ok;
using velquin::testing::pump_until;

// The test pages in a window of the shell's own size and bounds.
AppContext test_context() {
  // The harness's context is the base, and only the title and the sizes are replaced, so what the
  // pages and permissions allow stays as the harness sets it. `at(0)` throws when the context
  // holds no window, instead of writing through a reference to nothing.
  AppContext c = velquin::testing::page_context();
  WindowConfig& w = c.windows.at(0);
  w.title = "Velquin - API Client";
  // 1400x900 is repeated further down: the opening test reads it from GTK, and the command table
  // expects it from `inner_size` and `webview_size`. A change here has to be made there too.
  w.width = 1400;
  w.height = 900;
  // The lower bounds sit below the opening size, so the window can still shrink, and above the
  // 800x500 that the opening test asks for, so that request has to be held back.
  w.min_width = 1200;
  w.min_height = 700;
  return c;
}

// Turns the main loop for `d`, for a check that nothing follows.
void pump_for(std::chrono::milliseconds d) {
  // The predicate is never true, so the loop turns for the whole of `d`. It serves where nothing
  // is expected to happen and there is thus no event to wait for; a wait for something that does
  // happen belongs in `pump_until`.
  pump_until([] { return false; }, d);
}

// The harness's run_app in that window.
void run_app(Builder builder, const std::function<void(App&)>& body) {
  velquin::testing::run_app(std::move(builder), body, test_context());
}

// The body is moved into the response and the status keeps its default. The origin tests serve
// their loopback pages through this, with the content type that makes WebKit parse them as pages
// and run their scripts.
ServerResponse html(std::string body) {
  ServerResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// ---- tests ----------------------------------------------------------------------

// The folders come from the values read as the application was built: an
// XDG folder counts only when absolute, and without a home folder the
// others have nothing to go on.
TEST(FrameworkPaths, ResolveAgainstTheEnvironmentRead) {
  // The first row of names is the environment put in, the second the folders expected out; an
  // empty expected string means the lookup fails. In the second case the relative "c", "k" and "t"
  // are passed over, which gives /h/.config/id, /h/.cache/id and /tmp. In the third there is no
  // home, so only the absolute /c and the fixed /tmp still resolve.
  struct Case {
    std::string home, config_home, data_home, cache_home, tmpdir;
    std::string config, local_data, cache, log, home_dir, temp;
  } cases[] = {
      {"/h", "/c", "/d", "/k", "/t", "/c/id", "/d/id", "/k/id", "/d/id/logs", "/h", "/t"},
      {"/h", "c", "", "k", "t", "/h/.config/id", "/h/.local/share/id", "/h/.cache/id",
       "/h/.local/share/id/logs", "/h", "/tmp"},
      {"", "/c", "", "", "", "/c/id", "", "", "", "", "/tmp"},
  };
  // Turns a failed lookup into an empty string, so that paths and failures can be compared through
  // one column of the table. The text of the error is lost here, which is why the home folder's
  // error is checked separately below.
  auto text = [](const base::Result<std::string>& r) { return r ? *r : std::string(); };
  for (const auto& c : cases) {
    Environment env;
    env.home = c.home;
    env.xdg_config_home = c.config_home;
    env.xdg_data_home = c.data_home;
    env.xdg_cache_home = c.cache_home;
    env.tmpdir = c.tmpdir;
    PathResolver paths("id", env);
    EXPECT_EQ(text(paths.app_config_dir()), c.config) << c.home << " " << c.config_home;
    EXPECT_EQ(text(paths.app_local_data_dir()), c.local_data) << c.home;
    EXPECT_EQ(text(paths.app_cache_dir()), c.cache) << c.home;
    EXPECT_EQ(text(paths.app_log_dir()), c.log) << c.home;
    EXPECT_EQ(text(paths.home_dir()), c.home_dir) << c.home;
    EXPECT_EQ(text(paths.temp_dir()), c.temp) << c.home;
    if (c.home.empty()) {
      EXPECT_EQ(paths.home_dir().error().text(), "no home folder: HOME is not set");
    }
  }
}

// Checks the window through GTK and the page through scripts. The snippets given to `js` are
// written as the body of an async function, with `return` and `await`, and the value returned is
// compared as Json.
TEST(FrameworkWindow, OpensTheStartPageWithTheGlobalsInjectedFirst) {
  run_app(Builder(), [](App& app) {
    Window* w = app.window("main");
    // A failed ASSERT returns from this lambda only; the rest of the body is skipped and control
    // goes back to the harness. It has to come before the first use of `w`.
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(gtk_window_get_title(w->gtk_window()), "Velquin - API Client");
    int width = 0, height = 0;
    gtk_window_get_size(w->gtk_window(), &width, &height);
    EXPECT_EQ(width, 1400);
    EXPECT_EQ(height, 900);
    // The minimum size holds against a smaller request.
    gtk_window_resize(w->gtk_window(), 800, 500);
    // A resize is only a request, and GTK reports another size once the loop has handled the
    // answer. The wait therefore ends at any change from 1400x900, and the two checks after it
    // decide: an unbounded window would come out at 800x500 and fail both.
    EXPECT_TRUE(pump_until([&] {
      gtk_window_get_size(w->gtk_window(), &width, &height);
      return width != 1400 || height != 900;
    }));
    EXPECT_GE(width, 1200);
    EXPECT_GE(height, 700);
    EXPECT_STREQ(webkit_web_view_get_uri(w->web_view()), "velquin://localhost/index.html");
    EXPECT_EQ(js(w->web_view(), "return document.title"), "Framework test page");
    // The page's first script already saw the global API.
    EXPECT_EQ(js(w->web_view(), "return window.hadGlobalAtStart"), true);
    EXPECT_EQ(js(w->web_view(), "return typeof window.__VELQUIN__.event.listen"), "function");
    // The channel itself is not in the page's world at all.
    EXPECT_EQ(js(w->web_view(),
                 "return typeof (window.webkit && window.webkit.messageHandlers && "
                 "window.webkit.messageHandlers.velquin_ipc)"),
              "undefined");
    // Unknown paths fall back to the page; the page's own fetches work.
    EXPECT_EQ(js(w->web_view(),
                 "const r = await fetch('/second.html'); return (await r.text()).includes('second "
                 "page')"),
              true);
  });
}

// A plugin that takes one command and answers it from a worker. It covers the whole plugin path:
// the permission check, the routing by group, the answer from another thread and the script it
// adds to the page.
class TestPlugin : public Plugin {
 public:
  // The name is the group in "plugin:GROUP|COMMAND", so a page call of `plugin:dialog|message` is
  // routed here with `message` as its command.
  std::string_view name() const override { return "dialog"; }
  // The script assigns to a member of `window.__VELQUIN__`, so it works only when it runs after
  // the global API has created that object. The test reads the 42 back to show this order.
  std::string page_script() const override { return "window.__VELQUIN__.dialog = { marker: 42 };"; }
  // Keeps a plain pointer to the host without owning it. `attach` has to come before the first
  // `handle`, which uses the pointer unchecked.
  void attach(PluginHost& host) override { host_ = &host; }
  // False means that the command is not one of this plugin's, and the page is then told that it
  // was not found. True means taken, even though the answer comes later from the worker.
  bool handle(PluginCall call) override {
    if (call.command != "message") return false;
    // Answered from a worker, as blocking plugins do.
    host_->run_task([call] {
      // The lambda holds its own copy of the call, so the arguments and the reply are still there
      // after `handle` has returned. Sending back the arguments and the window's label lets the
      // test see that both arrived unchanged.
      call.reply.resolve({{"args", call.args}, {"window", call.window_label}});
    });
    return true;
  }
  PluginHost* host_ = nullptr;
};

// A shared state for the command tests. The default of 7 tells the instance registered on the
// builder from the one with 11 that the set-up hook registers in a later test.
struct Counter {
  int value = 7;
};
// Never passed to `manage`. States are looked up by type, so this type is what makes the lookup in
// the `missing` command fail.
struct NeverRegistered {};

// One dispatcher plays every kind of command: answered at once, rejected, answered late from a
// worker, with typed arguments, with a state, left unanswered and unknown. The page's view of each
// is then compared as an `ok` or `err` value.
TEST(FrameworkChannel, InvokeReachesCommandsAndAnswersOrRejects) {
  Builder b;
  b.plugin(std::make_unique<TestPlugin>());
  b.manage(std::make_shared<Counter>());
  // Atomic because a worker writes it and the main thread reads it.
  std::atomic<bool> answered_off_main{false};
  // The slow answer waits until the main loop has turned past the call.
  test::Gate main_loop_went_on;
  // Taken on the thread that goes on to run the application, so a different id inside the task
  // shows that the task ran on a worker.
  const auto main_thread = std::this_thread::get_id();
  b.invoke_handler([&](App& app, const CommandCall& call) {
    if (call.name == "echo") {
      call.reply.resolve(call.args);
    } else if (call.name == "fail") {
      call.reply.reject("failed to do it: disk full");
    } else if (call.name == "slow") {
      // The task copies the reply, because `call` is only a reference to something the dispatcher
      // does not own and the task outlives this invocation. The gate and the flag are locals of
      // the test and go in by reference.
      app.run_task([reply = call.reply, &answered_off_main, &main_loop_went_on, main_thread] {
        // The flag is set before the answer is given. Once the page has "late", the main thread
        // can therefore read the final value without a further wait.
        answered_off_main = main_loop_went_on.Wait() && std::this_thread::get_id() != main_thread;
        reply.resolve("late");
      });
      // An idle callback runs only when the main loop turns again, after this dispatcher has
      // returned. Were the main thread held until the answer came, the gate could not be opened
      // from here. G_SOURCE_REMOVE makes the callback run once.
      g_idle_add(
          [](gpointer gate) {
            static_cast<test::Gate*>(gate)->Open();
            return G_SOURCE_REMOVE;
          },
          &main_loop_went_on);
    } else if (call.name == "typed") {
      // The type asked for sets the range: as a 32-bit signed integer the argument may be at most
      // 2147483647, and one more is rejected without being cut down to fit.
      auto n = arg<std::int32_t>(call, "count");
      // The comma rejects the call first and then returns true. True is right here although the
      // call failed: the command is known, and false would mean that no such command exists.
      if (!n) return call.reply.reject(n.error()), true;
      call.reply.resolve(*n);
    } else if (call.name == "counter") {
      // The state is found by its type, not by the string. "state" is only the argument name that
      // an error text would give, as "db" does in the `missing` command below.
      auto c = app.state<Counter>(call, "state");
      if (!c) return call.reply.reject(c.error()), true;
      call.reply.resolve((*c)->value);
    } else if (call.name == "missing") {
      auto c = app.state<NeverRegistered>(call, "db");
      if (!c) return call.reply.reject(c.error()), true;
      call.reply.resolve(true);
    } else if (call.name == "dropped") {
      // Taken but never answered: the page must not wait forever.
    } else {
      // Only this branch disowns the call, and the framework then answers "Command nope not
      // found". The `dropped` branch returns true instead and leads to the other text, that the
      // command gave no answer.
      return false;
    }
    return true;
  });
  run_app(std::move(b), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    // The arguments come back as they were sent, nested array and mixed types included, which
    // shows that neither direction of the channel reshapes the JSON.
    EXPECT_EQ(invoke(v, "echo", {{"a", 1}, {"b", {true, "x"}}}),
              ok({{"a", 1}, {"b", {true, "x"}}}));
    EXPECT_EQ(invoke(v, "fail"), err("failed to do it: disk full"));
    EXPECT_EQ(invoke(v, "slow"), ok("late"));
    EXPECT_TRUE(answered_off_main);
    EXPECT_EQ(invoke(v, "nope"), err("Command nope not found"));
    EXPECT_EQ(invoke(v, "dropped"), err("the command gave no answer"));
    // Argument and state errors name the argument and the command.
    EXPECT_EQ(invoke(v, "typed", {{"count", 2147483647}}), ok(2147483647));
    // 2147483648 is one above the largest signed 32-bit value. The number in the text comes from
    // dumping the argument, and "i32" is put together from the signedness and from 4 bytes times
    // 8.
    EXPECT_EQ(
        invoke(v, "typed", {{"count", 2147483648LL}}),
        err("invalid args `count` for command `typed`: the number 2147483648 does not fit in i32"));
    EXPECT_EQ(
        invoke(v, "typed"),
        err("invalid args `count` for command `typed`: command typed missing required key count"));
    EXPECT_EQ(invoke(v, "counter"), ok(7));
    EXPECT_EQ(invoke(v, "missing"),
              err("invalid args `db` for command `missing`: the state was never registered"));
    // Plugin calls: held against the permission set, then routed to the group.
    EXPECT_EQ(invoke(v, "plugin:dialog|message", {{"title", "t"}}),
              ok({{"args", {{"title", "t"}}}, {"window", "main"}}));
    // This text differs from the refusals below on purpose: `ask` passes the permission check,
    // reaches the plugin and is disowned there. `set_title` and `spawn` are stopped at the
    // permission check, before any handler sees them.
    EXPECT_EQ(invoke(v, "plugin:dialog|ask"), err("Command plugin:dialog|ask not found"));
    EXPECT_EQ(invoke(v, "plugin:window|set_title", {{"title", "x"}}),
              err(refusal("plugin:window|set_title")));
    EXPECT_EQ(invoke(v, "plugin:shell|spawn"), err(refusal("plugin:shell|spawn")));
    EXPECT_EQ(js(v, "return window.__VELQUIN__.dialog.marker"), 42);
    // Many calls in flight at once each get their own answer.
    EXPECT_EQ(
        js(v,
           "const all = await Promise.all([...Array(50).keys()].map(i => "
           "window.__VELQUIN__.core.invoke('echo', {i}))); return all.every((r, i) => r.i === i)"),
        true);
  });
}

// The page's API hands the bridge a private node at document start; a page
// script that offers its own node later, or pokes the handover events, gets
// no calls through it, and a new document makes a new channel.
TEST(FrameworkChannel, TheBridgeKeepsTheNodeItIsFirstHanded) {
  Builder b;
  // Echoes the arguments, so each answer can be matched to the call that asked for it.
  b.invoke_handler([](App&, const CommandCall& call) {
    call.reply.resolve(call.args);
    return true;
  });
  run_app(std::move(b), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    // The snippet offers its own node long after document start, then makes a normal call. `seen`
    // counts the events sent to that node and has to stay 0, while `n` coming back as 1 shows that
    // the call still travelled over the first node.
    EXPECT_EQ(js(v, R"(
      const rogue = document.createTextNode('');
      let seen = 0;
      rogue.addEventListener('c', () => seen++);
      document.dispatchEvent(new Event('__velquin_bridge'));
      document.dispatchEvent(new MouseEvent('__velquin_channel', {relatedTarget: rogue}));
      const r = await window.__VELQUIN__.core.invoke('echo', {n: 1});
      return {seen, n: r.n};)"),
              Json({{"seen", 0}, {"n", 1}}));
    // The timer puts the reload off until this snippet has returned. Reloading at once could take
    // the document away before `js` has its result.
    js(v, "setTimeout(() => location.reload(), 0); return true;");
    // "Not loading" is also true before the reload has begun, so the page is asked as well whether
    // it came from a reload. The script runs only when nothing is loading, because the first
    // condition is tested first.
    ASSERT_TRUE(pump_until([&] {
      return !webkit_web_view_is_loading(v) &&
             js(v, "return performance.getEntriesByType('navigation')[0].type") == "reload";
    }));
    EXPECT_EQ(invoke(v, "echo", {{"again", true}}), ok({{"again", true}}));
  });
}

TEST(FrameworkChannel, ArgumentDecodingChecksTypesAndWidths) {
  // Builds a call without a page. Decoding looks only at the command's name and the arguments, so
  // the reply gets a receiver that ignores whatever it is given.
  auto call = [](Json args) {
    return CommandCall{"main", "cmd", std::move(args), Reply([](CallResult) {})};
  };
  // Each row is one JSON value and whether it decodes as a signed 32-bit, an unsigned 16-bit and
  // an unsigned 64-bit integer.
  struct Case {
    Json value;
    bool i32_ok, u16_ok, u64_ok;
  };
  // The rows sit on the edges of the ranges. 65535 is the last value for 16 bits and 65536 the
  // first beyond it; -1 passes only as signed; 18446744073709551615 needs all 64 unsigned bits.
  // 1.5, the string "3" and null are no integers at all, and nothing is rounded or parsed to make
  // them fit.
  const Case cases[] = {
      {0, true, true, true},
      {-1, true, false, false},
      {2147483647, true, false, true},
      {2147483648LL, false, false, true},
      {-2147483648LL, true, false, false},
      {65535, true, true, true},
      {65536, true, false, true},
      {18446744073709551615ULL, false, false, true},
      {1.5, false, false, false},
      {"3", false, false, false},
      {nullptr, false, false, false},
  };
  for (const auto& c : cases) {
    auto cc = call({{"n", c.value}});
    EXPECT_EQ(arg<std::int32_t>(cc, "n").has_value(), c.i32_ok) << c.value;
    EXPECT_EQ(arg<std::uint16_t>(cc, "n").has_value(), c.u16_ok) << c.value;
    EXPECT_EQ(arg<std::uint64_t>(cc, "n").has_value(), c.u64_ok) << c.value;
  }
  auto cc = call({{"s", "x"}, {"n", nullptr}, {"list", {"a", "b"}}, {"bad", {"a", 1}}});
  EXPECT_EQ(arg<std::string>(cc, "s").value(), "x");
  // The expected kind in the text follows the type asked for, the second half the value found. An
  // unsigned type would say "an unsigned integer" here.
  EXPECT_EQ(arg<std::int32_t>(cc, "s").error(),
            "invalid args `s` for command `cmd`: expected a signed integer, got a string");
  // For an optional, null and an absent key mean the same and neither is an error. A value that is
  // there still has to have the right type, so the array read as an optional string fails two
  // lines below.
  EXPECT_EQ(arg<std::optional<std::string>>(cc, "n").value(), std::nullopt);
  EXPECT_EQ(arg<std::optional<std::string>>(cc, "absent").value(), std::nullopt);
  EXPECT_FALSE(arg<std::optional<std::string>>(cc, "list").has_value());
  EXPECT_EQ(arg<std::vector<std::string>>(cc, "list").value(),
            (std::vector<std::string>{"a", "b"}));
  // One element of the wrong type fails the whole list; the good "a" before the number is not
  // handed out on its own.
  EXPECT_FALSE(arg<std::vector<std::string>>(cc, "bad").has_value());
  EXPECT_FALSE(arg<bool>(cc, "s").has_value());
}

TEST(FrameworkOrigin, FramesAndPagesOfOtherOriginsGetNoChannel) {
  TestHttpServer server;
  // The frame is of another origin, so the test cannot read its variables from outside. Its script
  // therefore sends what it found as the query of a request to /report. `probe` turns the
  // exception that a cross-origin access throws into the word "blocked".
  server.Handle("/frame.html", [](const ServerRequest&) {
    return html(R"(<!doctype html><script>
      const probe = (f) => { try { return String(f()); } catch (e) { return 'blocked'; } };
      const r = {
        global: typeof window.__VELQUIN__,
        internals: typeof window.__VELQUIN_INTERNALS__,
        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velquin_ipc),
        parentDoc: probe(() => typeof parent.document.dispatchEvent),
        parentGlobal: probe(() => typeof parent.__VELQUIN__),
      };
      fetch('/report?' + new URLSearchParams(r));
    </script>)");
  });
  // This page gives itself away: if its script ever runs, a request with `away=ran` turns up among
  // the reports.
  server.Handle("/away.html", [](const ServerRequest&) {
    return html("<!doctype html><script>fetch('/report?away=ran')</script>");
  });
  server.Handle("/report", [](const ServerRequest&) { return ServerResponse{}; });
  std::vector<std::string> launched;
  Builder b;
  // Replaces the launcher, so links are noted in a list and no browser is started by the test.
  b.url_launcher([&](const std::string& url) { launched.push_back(url); });
  b.invoke_handler([](App&, const CommandCall& call) {
    call.reply.resolve("reached");
    return true;
  });
  run_app(std::move(b), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    // Reads the server's requests afresh on every use, so the same helper serves for waiting and
    // for the checks after further steps.
    auto reports = [&] {
      std::vector<ServerRequest> out;
      for (auto& r : server.Requests())
        if (r.Path() == "/report") out.push_back(r);
      return out;
    };
    // Dumping the address as JSON yields a quoted and escaped string, which can stand in the
    // script as a JavaScript literal. The later snippets use the same device.
    js(v, "const f = document.createElement('iframe'); f.src = " +
              Json(server.URL("/frame.html")).dump() +
              "; document.body.appendChild(f); return true;");
    // The frame loads and reports in its own time. The ASSERT also guards the next line, since
    // `front()` of an empty list is undefined.
    ASSERT_TRUE(pump_until([&] { return !reports().empty(); }));
    auto r = reports().front();
    EXPECT_EQ(r.Query("global"), "undefined");
    EXPECT_EQ(r.Query("internals"), "undefined");
    EXPECT_EQ(r.Query("handler"), "undefined");
    EXPECT_EQ(r.Query("parentDoc"), "blocked");
    EXPECT_EQ(r.Query("parentGlobal"), "blocked");

    // A frame of our own origin shares the page's trust, but only the top
    // frame gets the page scripts.
    EXPECT_EQ(js(v,
                 "const f = document.createElement('iframe'); f.src = '/second.html'; "
                 "document.body.appendChild(f);"
                 "await new Promise(r => f.onload = r); return typeof f.contentWindow.__VELQUIN__"),
              "undefined");

    // The window itself never leaves the origin: a scripted navigation is
    // stopped at its answer, before the other page runs (the load ends as
    // failed), a link goes to the browser.
    std::vector<std::string> failed;
    // The plus sign turns the lambda into a plain function pointer, so it can capture nothing and
    // gets the list as user data. Returning FALSE leaves the failure to the remaining handlers.
    gulong on_failed = g_signal_connect(
        v, "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer data) {
          static_cast<std::vector<std::string>*>(data)->push_back(uri ? uri : "");
          return FALSE;
        }),
        &failed);
    js(v, "location.href = " + Json(server.URL("/away.html")).dump() + "; return true;");
    // Both conditions are needed: the failure is reported while the load is still ending, and the
    // address checked below is to be read only after that.
    ASSERT_TRUE(pump_until([&] { return !failed.empty() && !webkit_web_view_is_loading(v); }));
    // The handler holds the address of a local list and has to go before the list does.
    g_signal_handler_disconnect(v, on_failed);
    EXPECT_EQ(failed, std::vector<std::string>{server.URL("/away.html")});
    EXPECT_STREQ(webkit_web_view_get_uri(v), "velquin://localhost/index.html");
    for (auto& rep : reports()) EXPECT_NE(rep.Query("away"), "ran");
    // A clicked link is decided differently from the scripted navigation above: it goes to the
    // launcher, and the window does not start a load for it.
    js(v,
       "const a = document.createElement('a'); a.href = " + Json(server.URL("/link.html")).dump() +
           "; document.body.appendChild(a); a.click(); return true;");
    ASSERT_TRUE(pump_until([&] { return !launched.empty(); }));
    EXPECT_EQ(launched, std::vector<std::string>{server.URL("/link.html")});
    // The link was refused in the same decision that handed it to the browser.
    EXPECT_STREQ(webkit_web_view_get_uri(v), "velquin://localhost/index.html");
    // Not even a request for the link may have reached the server. That is stricter than for
    // /away.html, where only the running of the page is ruled out.
    for (auto& req : server.Requests()) EXPECT_NE(req.Path(), "/link.html");
    js(v, "window.open(" + Json(server.URL("/popup.html")).dump() + "); return true;");
    // There is no signal for a window that does not open, so the loop simply turns for a while
    // before the windows are counted.
    pump_for(300ms);
    EXPECT_EQ(app.windows().size(), 1u);
    // The page is still ours and its channel still works.
    EXPECT_EQ(invoke(v, "anything"), ok("reached"));
  });
}

// The web-process extension gives the channel's function to the private
// world of our top frame only: not to the page's world, not to a frame (even
// one of our origin), not to a page of another origin that the window shows.
// And should a call arrive while the window shows such a page, the UI
// process refuses it before any command runs.
TEST(FrameworkOrigin, OnlyOurTopFrameCanSendTheChannelMessage) {
  TestHttpServer server;
  server.Handle("/plain.html", [](const ServerRequest&) {
    return html("<!doctype html><title>plain</title><p>plain page</p>");
  });
  // Counts the calls that get as far as the dispatcher. Together with the count of answers it
  // tells a call that ran from one that was answered with a refusal.
  int reached = 0;
  Builder b;
  b.invoke_handler([&](App&, const CommandCall& call) {
    ++reached;
    call.reply.resolve("reached");
    return true;
  });
  run_app(std::move(b), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    const char* world = internal::kChannelWorld;
    // The third argument of `js` names the script world the snippet runs in. The same question put
    // to the same frame gives "function" in the private world and "undefined" in the page's own.
    EXPECT_EQ(js(v, "return typeof window.velquin_ipc", world), "function");
    EXPECT_EQ(js(v, "return typeof window.velquin_ipc"), "undefined");
    EXPECT_EQ(js(v,
                 "const f = document.createElement('iframe'); f.src = '/second.html'; "
                 "document.body.appendChild(f); await new Promise(r => f.onload = r); "
                 "return typeof f.contentWindow.velquin_ipc",
                 world),
              "undefined");

    // A message emitted on the view stands for one from its web process. It
    // has no way back, so WebKit complains of each answer given; those
    // complaints count the answers.
    static int answers = 0;
    // A lambda without captures is needed for GLib, so the counter it changes is static. Only the
    // complaint about a reply is swallowed; every other message goes on to GLib's default handler.
    // The replacement holds for the whole process until it is put back below.
    GLogFunc old_log = g_log_set_default_handler(
        [](const gchar* domain, GLogLevelFlags level, const gchar* text, gpointer) {
          if (text && std::strstr(text, "webkit_user_message_send_reply")) {
            ++answers;
            return;
          }
          g_log_default_handler(domain, level, text, nullptr);
        },
        nullptr);
    // Sends a call as the bridge would: the id, the command and the arguments as JSON text inside
    // a user message. The emission is synchronous, so the counters can be checked right after it
    // without turning the loop.
    auto send = [&](const char* cmd) {
      Json call = {{"id", "t-1"}, {"cmd", cmd}, {"args", Json::object()}};
      WebKitUserMessage* m =
          webkit_user_message_new(internal::kChannelName, g_variant_new_string(call.dump().c_str()));
      // A new user message has a floating reference. Sinking it makes that reference this lambda's
      // own, which keeps the message alive through the emission and is given up by the unref after
      // it.
      g_object_ref_sink(m);
      gboolean handled = FALSE;
      g_signal_emit_by_name(v, "user-message-received", m, &handled);
      g_object_unref(m);
      return handled == TRUE;
    };
    EXPECT_TRUE(send("from-our-page"));
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(answers, 1);

    // Past the navigation guard, the window shows a loopback page.
    gulong guard = g_signal_handler_find(v, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                         g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
                                         nullptr, nullptr, app.window("main"));
    // The handler is looked up by its signal and by its user data, which is the window object.
    // Zero means that nothing matched, and blocking handler 0 would leave the guard in force.
    ASSERT_NE(guard, 0u);
    // Blocked rather than disconnected, so the same handler can be put back in force at the end.
    g_signal_handler_block(v, guard);
    webkit_web_view_load_uri(v, server.URL("/plain.html").c_str());
    ASSERT_TRUE(pump_until([&] {
      const char* uri = webkit_web_view_get_uri(v);
      return uri && std::string_view(uri).starts_with("http://") && !webkit_web_view_is_loading(v);
    }));
    EXPECT_EQ(js(v, "return document.title"), "plain");
    EXPECT_EQ(js(v, "return typeof window.velquin_ipc", world), "undefined");
    EXPECT_EQ(js(v, "return typeof window.__VELQUIN__"), "undefined");
    // The message counts as handled and is answered, so `answers` goes from 1 to 2, while
    // `reached` stays at 1. The origin is thus checked when the call arrives, not only when the
    // channel is set up.
    EXPECT_TRUE(send("from-the-loopback-page"));
    EXPECT_EQ(reached, 1);  // refused: answered, but no command ran
    EXPECT_EQ(answers, 2);
    // The log handler belongs to the process, so the tests that follow would otherwise run with
    // this one.
    g_log_set_default_handler(old_log, nullptr);
    g_signal_handler_unblock(v, guard);
  });
}

// Without its web-process extension the window still opens; each call is
// rejected with a clear text and the log says why. The test program runs a
// copy of itself from a folder without the extension, or with a file of that
// name that is no library.
TEST(FrameworkChannel, WithoutItsExtensionCallsAreRejected) {
  // The variable marks the copy started further down, which runs this same test but only this
  // branch. The return at the end of the branch matters: without it the copy would go on to start
  // copies of its own.
  if (std::getenv("VELQUIN_TEST_NO_EXTENSION")) {
    Builder b;
    b.invoke_handler([](App&, const CommandCall& call) {
      call.reply.resolve("reached");
      return true;
    });
    run_app(std::move(b), [](App& app) {
      WebKitWebView* v = app.window("main")->web_view();
      EXPECT_EQ(js(v, "return document.title"), "Framework test page");
      EXPECT_EQ(invoke(v, "anything"),
                err("the command channel is unavailable: its web-process extension did not load"));
    });
    return;
  }
  // Two ways to have no extension: no file at all, or a file of the right name that the loader
  // cannot use. The page must see the same text in both.
  struct Case {
    const char* name;
    std::optional<std::string> extension;  // the file put beside the copy
  } cases[] = {
      {"missing", std::nullopt},
      {"not a library", "not a shared object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::string exe = dir.file("velquin_framework_test");
    // The extension is looked for beside the program. Copying the running binary into an empty
    // folder therefore changes what it finds, without touching the build folder.
    std::filesystem::copy_file("/proc/self/exe", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    if (c.extension) {
      std::filesystem::create_directories(dir.file(internal::kChannelExtensionDir));
      test::WriteFile(dir.file(internal::kChannelExtension), *c.extension);
    }
    std::string out = dir.file("out.txt");
    // The filter spells out this test's own name, so renaming the test means changing it here too.
    // The variable is set in the command line and so reaches the copy only.
    std::string cmd = "VELQUIN_TEST_NO_EXTENSION=1 '" + exe +
                      "' --gtest_filter=FrameworkChannel.WithoutItsExtensionCallsAreRejected >'" +
                      out + "' 2>&1";
    int rc = std::system(cmd.c_str());
    std::string log = test::ReadFile(out);
    EXPECT_EQ(rc, 0) << log;
    // The exit code alone is not enough: a filter that matches no test also ends with 0. Asking
    // for one passed test rules that out.
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    // The full log line, with the path looked at, is checked only where the file is missing. For
    // the unusable file the copy's own checks on the page's answers are what counts.
    if (!c.extension) {
      EXPECT_NE(log.find("velquin: the command channel's web-process extension " + dir.path() +
                         "/" + internal::kChannelExtension +
                         " is missing; every page call will be rejected"),
                std::string::npos)
          << log;
    }
  }
}

TEST(FrameworkOrigin, PageFetchToLoopbackCarriesTheAppOrigin) {
  TestHttpServer server;
  // The page's origin and the server's differ, so the browser engine lets the page read the answer
  // only when these headers name its origin. The JSON content type also needs to be allowed,
  // because it makes the POST ask first with an OPTIONS request.
  server.Handle("/api/v1/things", [](const ServerRequest& req) {
    ServerResponse r;
    r.headers = {{"Access-Control-Allow-Origin", "velquin://localhost"},
                 {"Access-Control-Allow-Headers", "Content-Type"},
                 {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                 {"Content-Type", "application/json"}};
    // The question gets an empty 204, the real request a 200 with JSON that the page then reads.
    r.status = req.method == "OPTIONS" ? 204 : 200;
    r.body = req.method == "OPTIONS" ? "" : R"({"status":"ok"})";
    return r;
  });
  run_app(Builder(), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    std::string url = Json(server.URL("/api/v1/things")).dump();
    EXPECT_EQ(js(v, "const r = await fetch(" + url + "); return (await r.json()).status"), "ok");
    EXPECT_EQ(js(v, "const r = await fetch(" + url +
                        ", {method: 'POST', headers: {'Content-Type': 'application/json'}, body: "
                        "'{}'}); return r.status"),
              200);
    auto reqs = server.Requests();
    // At least the GET and the POST are there; the OPTIONS request that goes before the POST may
    // add a third, so the exact number is left open. The origin is checked on every one of them.
    ASSERT_GE(reqs.size(), 2u);
    for (const auto& r : reqs) EXPECT_EQ(r.Header("Origin"), "velquin://localhost") << r.method;
  });
}

// The real sidecar, started as the shell would: its sender check admits the
// page's origin, so a state-changing request from the page goes through.
TEST(FrameworkOrigin, PageFetchPassesTheSidecarSenderCheck) {
  const char* bin_dir = std::getenv("VELQUIN_BINARY_DIR");
  // The sidecar is built separately. Without the variable or the file the test is skipped, not
  // failed.
  std::string velquin = std::string(bin_dir ? bin_dir : "") + "/core/cmd/desktop/velquin";
  if (!bin_dir || !std::filesystem::exists(velquin))
    GTEST_SKIP() << "velquin is not built at " << velquin;
  test::TempDir data;
  // The pipe carries the child's standard output to the test, which learns the port from it:
  // `fds[0]` is the end read here and `fds[1]` the end the child writes to.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    // These changes are made after the fork, so they reach only the sidecar. Its data goes into
    // the temporary folder, port 0 asks for any free port, and two settings that the tester's
    // environment may hold are removed so they cannot alter the run.
    setenv("XDG_CONFIG_HOME", data.path().c_str(), 1);
    setenv("PORT", "0", 1);
    unsetenv("SQLITE_PATH");
    unsetenv("CORS_ALLOWED_ORIGINS");
    execl(velquin.c_str(), velquin.c_str(), nullptr);
    // Reached only when the program could not be started. `_exit` ends the child without running
    // the exit handlers or flushing the buffers it inherited from the test process.
    _exit(127);
  }
  // The parent has to give up its copy of the writing end. Otherwise the reading below would never
  // see the end of the stream if the sidecar stopped before it printed a port, and the test would
  // hang.
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  int port = 0;
  char line[512];
  // Reads until a port is found or the output ends. A line "PORT: 8123" gives 8123 from its
  // seventh character on; a line without a number gives 0 and the loop goes on. After the end of
  // the output `port` is still 0, which the ASSERT reports.
  while (!port && fgets(line, sizeof line, out))
    if (std::strncmp(line, "PORT: ", 6) == 0) port = std::atoi(line + 6);
  ASSERT_GT(port, 0) << "velquin printed no port";
  run_app(Builder(), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    std::string base = Json("http://127.0.0.1:" + std::to_string(port)).dump();
    EXPECT_EQ(
        js(v, "const r = await fetch(" + base + " + '/health'); return (await r.json()).status"),
        "ok");
    // A POST with a JSON body changes state and carries the page's origin. Status 201 and the name
    // read back show that the sidecar took the request and its body.
    EXPECT_EQ(js(v, "const r = await fetch(" + base +
                        " + '/api/v1/collections?user_id=00000000-0000-0000-0000-000000000001', "
                        "{method: 'POST', "
                        "headers: {'Content-Type': 'application/json'}, body: "
                        "JSON.stringify({name: 'from the page'})});"
                        "return [r.status, (await r.json()).name]"),
              Json::array({201, "from the page"}));
  });
  // The child is told to stop, then waited for so that it does not stay behind as a finished
  // process. The pipe is closed last, so output written while stopping still has a reader.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  fclose(out);
}

TEST(FrameworkEvents, ReachListenersUntilTheyUnlisten) {
  run_app(Builder(), [](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    // `listen` is awaited, so the listener is registered before the first event is sent. What it
    // gives back is the function that ends the listening, kept as `un` for later.
    js(v,
       "window.got = []; window.un = await window.__VELQUIN__.event.listen('ping', e => "
       "got.push(e.payload));"
       "return true;");
    // The result says whether there is a window of that label, not whether anybody listens:
    // "other" gives false, while "pong" without a listener still gives true.
    EXPECT_TRUE(app.emit_to("main", "ping", {{"n", 1}}));
    EXPECT_FALSE(app.emit_to("other", "ping", 1));
    EXPECT_TRUE(app.emit_to("main", "pong", 2));  // nobody listens to this one
    ASSERT_TRUE(pump_until([&] { return js(v, "return got.length") == 1; }));
    // From a worker, through the plugin host.
    app.run_task([&app] { app.plugin_host().emit_to("main", "ping", "from a worker"); });
    ASSERT_TRUE(pump_until([&] { return js(v, "return got.length") == 2; }));
    // The page's own emit reaches its own listener.
    js(v, "await window.__VELQUIN__.event.emit('ping', 3); return true;");
    ASSERT_TRUE(pump_until([&] { return js(v, "return got.length") == 3; }));
    EXPECT_EQ(js(v, "return got"), Json::array({{{"n", 1}}, "from a worker", 3}));
    js(v,
       "await un(); window.after = 0; await window.__VELQUIN__.event.listen('pong', () => "
       "after++); return true;");
    // If the listener were still there, this 4 would be delivered before the 5 sent next. Once the
    // 5 has been counted, a length of still 3 therefore shows that the 4 went nowhere.
    app.emit_to("main", "ping", 4);
    // Events reach the page in the order sent: once the later one is in, the
    // earlier one has had its chance.
    app.emit_to("main", "pong", 5);
    ASSERT_TRUE(pump_until([&] { return js(v, "return after") == 1; }));
    EXPECT_EQ(js(v, "return got.length"), 3);
    // The space and the exclamation mark are outside the allowed characters. The name is refused
    // as an argument error, before a listener is recorded.
    EXPECT_EQ(invoke(v, "plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}),
              err("invalid args `event` for command `plugin:event|listen`: an event name holds "
                  "only letters, digits, "
                  "'-', '/', ':' and '_'"));
  });
}


// Builds a full menu, reads back the GTK widgets made from it, and chooses items by activation and
// by accelerator. The order of the entries matters, because items are later picked by their index.
TEST(FrameworkMenu, OwnItemsReachTheHandlerFromEveryPlace) {
  auto check = make_menu_item("check_updates", "Check for Updates...");
  auto reload = make_menu_item("reload", "Reload", "CmdOrCtrl+R");
  auto force = make_menu_item("force_reload", "Force Reload", "CmdOrCtrl+Shift+R");
  auto settings = make_menu_item("settings", "Settings", "CmdOrCtrl+,");
  auto sidebar = make_menu_item("toggle_sidebar", "Toggle Sidebar", "CmdOrCtrl+\\");
  ASSERT_TRUE(check && reload && force && settings && sidebar);
  // Two ways for an accelerator to fail: "Nope" is no known key, and "Hyper" is not among the
  // modifiers accepted. Both are found when the item is made, before any menu exists.
  EXPECT_FALSE(make_menu_item("x", "X", "Ctrl+Nope"));
  EXPECT_FALSE(make_menu_item("x", "X", "Hyper+R"));
  Menu menu;
  Submenu app_menu("Velquin");
  // Three of these entries are left out on Linux. Leaving out only them would put three separators
  // in a row before Quit; the menu shown has a single one there, giving About, separator, Check,
  // separator, Quit.
  app_menu.about({"Velquin", "0.1.0"})
      .separator()
      .item(*check)
      .separator()
      .standard(StandardItem::kServices)
      .separator()
      .standard(StandardItem::kHide)
      .standard(StandardItem::kHideOthers)
      .separator()
      .standard(StandardItem::kQuit);
  Submenu file("File");
  file.item(*settings).separator().standard(StandardItem::kCloseWindow);
  Submenu edit("Edit");
  edit.standard(StandardItem::kUndo)
      .standard(StandardItem::kRedo)
      .separator()
      .standard(StandardItem::kCut)
      .standard(StandardItem::kCopy)
      .standard(StandardItem::kPaste)
      .separator()
      .standard(StandardItem::kSelectAll);
  Submenu view("View");
  view.item(*reload).item(*force).separator().item(*sidebar).separator().standard(
      StandardItem::kFullscreen);
  Submenu window("Window");
  window.standard(StandardItem::kMinimize).standard(StandardItem::kMaximize);
  Submenu help("Help");
  // The same item as in the first submenu, by shared reference. Choosing it in either place has to
  // report the one id, which is why "check_updates" is expected twice.
  help.item(*check);
  menu.submenus = {app_menu, file, edit, view, window, help};

  std::vector<std::string> chosen;
  run_app(Builder(), [&](App& app) {
    // The window is open by now, so this also covers installing a menu bar in a window that
    // already exists.
    ASSERT_TRUE(app.set_menu(menu));
    app.on_menu_event([&](App&, const MenuEvent& e) { chosen.push_back(e.id); });
    GtkWidget* bar = app.window("main")->menu_bar();
    ASSERT_NE(bar, nullptr);
    std::vector<std::string> tops;
    // Holds plain widget pointers taken from the current bar, good only as long as that bar is
    // installed; a new menu would replace the widgets.
    std::map<std::string, std::vector<GtkWidget*>> items;
    for (GtkWidget* top : children_of(bar)) {
      tops.push_back(label_of(top));
      items[label_of(top)] = children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)));
    }
    EXPECT_EQ(tops,
              (std::vector<std::string>{"Velquin", "File", "Edit", "View", "Window", "Help"}));
    std::vector<std::string> first;
    for (GtkWidget* w : items["Velquin"]) first.push_back(label_of(w));
    // Services, Hide and Hide Others have no place on Linux.
    EXPECT_EQ(first, (std::vector<std::string>{"About Velquin", "-", "Check for Updates...", "-",
                                               "Quit"}));
    // Index 2 is "Check for Updates...", after About and the first separator, in the list just
    // compared.
    gtk_menu_item_activate(GTK_MENU_ITEM(items["Velquin"][2]));
    gtk_menu_item_activate(GTK_MENU_ITEM(items["Help"][0]));
    // An accelerator chooses its item as well.
    gtk_accel_groups_activate(G_OBJECT(app.window("main")->gtk_window()), GDK_KEY_r,
                              GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK));
    gtk_accel_groups_activate(G_OBJECT(app.window("main")->gtk_window()), GDK_KEY_comma,
                              GDK_CONTROL_MASK);
    // Compared without turning the loop first, so each activation has to have called the handler
    // before it returned.
    EXPECT_EQ(chosen, (std::vector<std::string>{"check_updates", "check_updates", "force_reload",
                                                "settings"}));
    // Standard items act on the page and never reach the handler.
    WebKitWebView* v = app.window("main")->web_view();
    js(v, "document.body.contentEditable = 'true'; document.body.focus(); return true;");
    // Select All was added last to the Edit submenu, so it is the last widget. Its effect shows in
    // the page's selection, which changes in the web process and is therefore waited for.
    gtk_menu_item_activate(GTK_MENU_ITEM(items["Edit"].back()));  // Select All
    ASSERT_TRUE(pump_until([&] {
      return js(v, "return String(window.getSelection()).includes('Framework test page')") == true;
    }));
    EXPECT_EQ(chosen.size(), 4u);
  });
}

// The same as above, but with the menu made by the page through commands. A choice has to reach
// two places, the page's callback and the application's handler.
TEST(FrameworkMenu, PageBuiltMenusInstallAndReportChoices) {
  std::vector<std::string> chosen;
  run_app(Builder(), [&](App& app) {
    app.on_menu_event([&](App&, const MenuEvent& e) { chosen.push_back(e.id); });
    WebKitWebView* v = app.window("main")->web_view();
    // Each `new` answers with a list whose first element is the resource id, and later calls refer
    // to a piece as [id, kind]. Both items share one callback. The last call answers with the menu
    // that was installed before, which is null the first time.
    auto rids = js(v, R"JS(
      const inv = window.__VELQUIN__.core.invoke;
      window.picked = [];
      const cb = window.__VELQUIN_INTERNALS__.callback(e => picked.push(e.id));
      const [item] = await inv('plugin:menu|new', {kind: 'MenuItem', options: {id: 'hello', text: 'Hello',
        accelerator: 'CmdOrCtrl+H'}, handler: cb});
      const [chk] = await inv('plugin:menu|new', {kind: 'Check', options: {id: 'wrap', text: 'Wrap', checked: true},
        handler: cb});
      const [sub] = await inv('plugin:menu|new', {kind: 'Submenu', options: {text: 'Page',
        items: [[item, 'MenuItem'], [chk, 'Check'], {item: 'Separator'}, {item: 'Copy'}, {item: 'Services'}]}});
      const [menu] = await inv('plugin:menu|new', {kind: 'Menu', options: {items: [[sub, 'Submenu']]}});
      const prev = await inv('plugin:menu|set_as_app_menu', {rid: menu});
      return {item, chk, sub, menu, prev};
    )JS");
    ASSERT_TRUE(rids.contains("menu")) << rids;
    EXPECT_EQ(rids["prev"], nullptr);
    // Flattens the bar into one list, each top entry followed by its items, so index 1 is the
    // first item of the first submenu. It reads the installed bar anew on each call, because the
    // commands below change it.
    auto labels = [&] {
      std::vector<std::string> out;
      GtkWidget* bar = app.window("main")->menu_bar();
      for (GtkWidget* top : children_of(bar)) {
        out.push_back(label_of(top));
        for (GtkWidget* w : children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top))))
          out.push_back(label_of(w));
      }
      return out;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"Page", "Hello", "Wrap", "-", "Copy"}));
    GtkWidget* top = children_of(app.window("main")->menu_bar())[0];
    gtk_menu_item_activate(
        GTK_MENU_ITEM(children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))[0]));
    gtk_accel_groups_activate(G_OBJECT(app.window("main")->gtk_window()), GDK_KEY_h,
                              GDK_CONTROL_MASK);
    gtk_menu_item_activate(
        GTK_MENU_ITEM(children_of(gtk_menu_item_get_submenu(GTK_MENU_ITEM(top)))[1]));
    // The three choices are Hello by activation, Hello by Ctrl+H and Wrap by activation. The
    // application's handler and the page's callback are then both expected to have them in this
    // order.
    ASSERT_TRUE(pump_until([&] { return js(v, "return picked.length") == 3; }));
    EXPECT_EQ(js(v, "return picked"), Json::array({"hello", "hello", "wrap"}));
    EXPECT_EQ(chosen, (std::vector<std::string>{"hello", "hello", "wrap"}));
    Json item = rids["item"], chk = rids["chk"], sub = rids["sub"];
    // The item was made with `checked: true`, so the single choice above has turned it off.
    EXPECT_EQ(invoke(v, "plugin:menu|is_checked", {{"rid", chk}}),
              ok(false));  // the choice toggled it
    EXPECT_EQ(invoke(v, "plugin:menu|set_text", {{"rid", item}, {"text", "Hi"}}), ok(nullptr));
    EXPECT_EQ(labels()[1], "Hi");
    EXPECT_EQ(invoke(v, "plugin:menu|text", {{"rid", item}}), ok("Hi"));
    // The menu itself holds only the submenu, so finding "wrap" in it shows that the search goes
    // into nested submenus.
    EXPECT_EQ(invoke(v, "plugin:menu|get", {{"rid", rids["menu"]}, {"id", "wrap"}}),
              ok({chk, "wrap", "Check"}));
    // Removing answers with a reference to the item taken out. The item lives on as a resource, so
    // the call on it below fails for its kind and not for an unknown id.
    EXPECT_EQ(invoke(v, "plugin:menu|remove_at", {{"rid", sub}, {"position", 0}}),
              ok({item, "hello", "MenuItem"}));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Page", "Wrap", "-", "Copy"}));
    EXPECT_EQ(invoke(v, "plugin:menu|set_checked", {{"rid", item}, {"checked", true}}),
              err("menu.set_checked needs a check item, not a MenuItem"));
    EXPECT_EQ(invoke(v, "plugin:menu|new", {{"kind", "Bogus"}}),
              err("invalid args `kind` for command `plugin:menu|new`: unknown menu kind Bogus"));
    EXPECT_EQ(invoke(v, "plugin:menu|new",
                     {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Nope"}}}}),
              err("invalid accelerator \"Ctrl+Nope\": unknown key Nope"));
    auto def = invoke(v, "plugin:menu|create_default");
    ASSERT_TRUE(def.contains("ok")) << def;
    // A menu set for this window takes the place of the application's menu in it, so the first
    // label turns from "Page" into "File".
    EXPECT_EQ(invoke(v, "plugin:menu|set_as_window_menu", {{"rid", def["ok"][0]}}), ok(nullptr));
    EXPECT_EQ(labels()[0], "File");
  });
}

TEST(FrameworkSetup, RunsOnceFirstAndAFailureStopsTheProgram) {
  {
    int runs = 0;
    Builder b;
    b.setup([&](App& app) {
      ++runs;
      // The hook runs before commands from the page are answered, so a state registered here is
      // there for the first call, as the 11 read back through `counter` shows.
      app.manage(std::make_shared<Counter>(Counter{11}));
      return base::Status{};
    });
    b.invoke_handler([](App& app, const CommandCall& call) {
      auto c = app.state<Counter>(call, "state");
      // Both branches answer the call, so a state that is not there becomes a rejection that the
      // page sees, not a silent call.
      c ? call.reply.resolve((*c)->value) : call.reply.reject(c.error());
      return true;
    });
    run_app(std::move(b), [&](App& app) {
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(invoke(app.window("main")->web_view(), "counter"), ok(11));
    });
  }
  Builder b;
  b.setup([](App&) -> base::Status { return base::fail(std::string("Sidecar binary not found")); });
  // Built by hand and not through the harness, because here `run()` itself has to fail. Building
  // still succeeds: the hook is called only when the loop starts, so its error comes out of
  // `run()`.
  auto app = b.build(test_context());
  ASSERT_TRUE(app);
  auto rc = (*app)->run();
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().text(), setup_failure_message("Sidecar binary not found"));
  EXPECT_NE(rc.error().text().find("set-up"), std::string::npos);
}

TEST(FrameworkCoreCommands, AnswerThePagesQueries) {
  test::TempDir home;
  // Has to be set before the application is built, since the folders are resolved against the
  // environment read at that moment. The expected AppConfig path is this folder plus the
  // identifier.
  test::ScopedEnv cfg("XDG_CONFIG_HOME", home.path());
  run_app(Builder(), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    struct Case {
      std::string cmd;
      Json args;
      Json want;
    };
    // In `resolve` an absolute part starts the path over: "/etc", "x", "/var", "y/.." drops /etc/x
    // at /var, and y/.. cancels out, leaving /var. `join` does not climb out of what it has: "/a",
    // "b/../c", "d" gives /a/c/d. A leading dot as in .bashrc does not begin an extension.
    const Case cases[] = {
        {"plugin:app|name", {}, ok("Velquin")},
        {"plugin:app|version", {}, ok("0.1.0")},
        {"plugin:app|identifier", {}, ok("com.velquin.test")},
        {"plugin:path|join", {{"paths", {"/a", "b/../c", "d"}}}, ok("/a/c/d")},
        {"plugin:path|normalize", {{"path", "a//b/./c/.."}}, ok("a/b")},
        {"plugin:path|normalize", {{"path", "/../x"}}, ok("/x")},
        {"plugin:path|resolve", {{"paths", {"/etc", "x", "/var", "y/.."}}}, ok("/var")},
        {"plugin:path|basename", {{"path", "/x/y.txt"}, {"ext", ".txt"}}, ok("y")},
        {"plugin:path|basename", {{"path", "/"}}, err("the path / has no last component")},
        {"plugin:path|dirname", {{"path", "/x/y/"}}, ok("/x")},
        {"plugin:path|extname", {{"path", "a.tar.gz"}}, ok("gz")},
        {"plugin:path|extname", {{"path", ".bashrc"}}, err("the path .bashrc has no extension")},
        {"plugin:path|is_absolute", {{"path", "rel/x"}}, ok(false)},
        {"plugin:path|resolve_directory",
         {{"directory", "AppConfig"}},
         ok(home.path() + "/com.velquin.test")},
        {"plugin:path|resolve_directory",
         {{"directory", "AppConfig"}, {"path", "../x"}},
         err("invalid args `path` for command `plugin:path|resolve_directory`: leaves the base "
             "folder")},
        {"plugin:path|join",
         {{"paths", "x"}},
         err("invalid args `paths` for command `plugin:path|join`: expected an array of strings, "
             "got a string")},
        {"plugin:window|title", {}, ok("Velquin - API Client")},
        {"plugin:window|get_all_windows", {}, ok({"main"})},
        {"plugin:window|inner_size", {}, ok({{"width", 1400}, {"height", 900}})},
        {"plugin:window|is_resizable", {}, ok(true)},
        {"plugin:window|is_fullscreen", {}, ok(false)},
        {"plugin:window|is_maximizable", {}, ok(true)},
        {"plugin:window|scale_factor", {}, ok(1)},
        {"plugin:window|title", {{"label", "nope"}}, err("window not found: nope")},
        {"plugin:window|internal_toggle_maximize", {}, ok(nullptr)},
        {"plugin:webview|get_all_webviews", {}, ok({{{"label", "main"}, {"windowLabel", "main"}}})},
        {"plugin:webview|webview_size", {}, ok({{"width", 1400}, {"height", 900}})},
        {"plugin:resources|close", {{"rid", 999}}, err("no resource with id 999")},
        {"plugin:tray|new", {}, err("this desktop offers no system tray")},
        {"plugin:menu|set_as_help_menu_for_nsapp",
         {},
         err("menu.set_as_help_menu_for_nsapp works on macOS only: Linux has no application object "
             "to set it on")},
    };
    // Rows written with {} hold a null, which is sent as an empty object because arguments are
    // always an object.
    for (const auto& c : cases)
      EXPECT_EQ(invoke(v, c.cmd, c.args.is_null() ? Json::object() : c.args), c.want) << c.cmd;
    // 1600x1000 is the size of the virtual display the test expects to run under; on another
    // display this check fails although the command works.
    auto primary = invoke(v, "plugin:window|primary_monitor");
    EXPECT_EQ(primary["ok"]["size"], Json({{"width", 1600}, {"height", 1000}})) << primary;
    // An image lives as a resource until the page closes it.
    std::vector<int> px(16, 9);
    // Two by two pixels of four bytes each make the 16 bytes that `px` holds. The last call of
    // this test gives only two bytes for the same size and is refused.
    auto rid = invoke(v, "plugin:image|new", {{"rgba", px}, {"width", 2}, {"height", 2}});
    ASSERT_TRUE(rid.contains("ok")) << rid;
    EXPECT_EQ(invoke(v, "plugin:image|size", {{"rid", rid["ok"]}}),
              ok({{"width", 2}, {"height", 2}}));
    EXPECT_EQ(invoke(v, "plugin:image|rgba", {{"rid", rid["ok"]}}), ok(px));
    EXPECT_EQ(invoke(v, "plugin:resources|close", {{"rid", rid["ok"]}}), ok(nullptr));
    // Closing took the image out of the table, so its id now leads nowhere; the error names the id
    // that was asked for.
    EXPECT_EQ(invoke(v, "plugin:image|size", {{"rid", rid["ok"]}}),
              err("no image with id " + rid["ok"].dump()));
    EXPECT_EQ(invoke(v, "plugin:image|new", {{"rgba", {1, 2}}, {"width", 2}, {"height", 2}}),
              err("invalid args `rgba` for command `plugin:image|new`: expected width * height * 4 "
                  "bytes"));
  });
}

// The open popup menu (a tray icon's), if any.
GtkWidget* open_popup_menu() {
  // A GTK menu pops up in a top-level window of its own, so the search goes through all top-level
  // windows. A hidden one does not count, since a closed menu's window may still exist. Null means
  // that no menu is open.
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && child && GTK_IS_MENU(child)) found = child;
  }
  // Frees only the list; the windows in it still belong to GTK.
  g_list_free(tops);
  return found;
}

TEST(FrameworkTray, IconsDockChangeAndReportClicks) {
  // Declared outside the application's run, so the manager is still there afterwards to count the
  // icons that remain.
  std::unique_ptr<test::TestTrayManager> tray;
  run_app(Builder(), [&](App& app) {
    WebKitWebView* v = app.window("main")->web_view();
    // No tray manager yet: every command says so.
    for (const char* cmd : {"plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|set_tooltip"})
      EXPECT_EQ(invoke(v, cmd, {{"id", "t1"}}), err("this desktop offers no system tray")) << cmd;

    tray = std::make_unique<test::TestTrayManager>(VELQUIN_TEST_TRAY_MANAGER);
    ASSERT_TRUE(tray->ready());
    // Makes two icons: t1 with an image, a tooltip, a menu and a callback, and t2 with nothing
    // given. Clicks on t1 are recorded in two lists, one filled by the event `tray` and one by the
    // icon's own callback.
    auto made = js(v, R"JS(
      const inv = window.__VELQUIN__.core.invoke;
      window.clicks = []; window.calls = []; window.picked = [];
      await window.__VELQUIN__.event.listen('tray', e => clicks.push(e.payload));
      const img = await inv('plugin:image|new', {rgba: Array(16 * 16 * 4).fill(200), width: 16, height: 16});
      const [show] = await inv('plugin:menu|new', {kind: 'MenuItem', options: {id: 'show', text: 'Show'},
        handler: window.__VELQUIN_INTERNALS__.callback(e => picked.push(e.id))});
      const [menu] = await inv('plugin:menu|new', {kind: 'Menu', options: {items: [[show, 'MenuItem']]}});
      const t1 = await inv('plugin:tray|new', {options: {id: 't1', icon: img, tooltip: 'Velquin',
        title: 'Velquin', menu: [menu, 'Menu']}, handler: window.__VELQUIN_INTERNALS__.callback(e => calls.push(e))});
      const t2 = await inv('plugin:tray|new', {});
      return {t1, t2, menu, show};
    )JS");
    ASSERT_TRUE(made.contains("t1")) << made;
    Json rid = made["t1"][0];
    EXPECT_EQ(made["t1"][1], "t1");
    std::string t2 = made["t2"][1];
    // Without an id in the options the icon gets one made from its resource id, for example
    // "tray-5" for resource 5.
    EXPECT_EQ(t2, "tray-" + made["t2"][0].dump());
    GtkStatusIcon* icon = internal::tray_status_icon(app, "t1");
    ASSERT_NE(icon, nullptr);
    // The status icon functions are deprecated in GTK 3, and these two macros silence the warnings
    // for the helpers between them.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    auto embedded = [&] { return bool(gtk_status_icon_is_embedded(icon)); };
    // GTK returns a copy of the text that the caller has to free, or null when there is no
    // tooltip. "(none)" stands for null, which the row that clears the tooltip relies on.
    auto tooltip = [&] {
      char* t = gtk_status_icon_get_tooltip_text(icon);
      std::string out = t ? t : "(none)";
      g_free(t);
      return out;
    };
    auto icon_width = [&] {
      GdkPixbuf* pb = gtk_status_icon_get_pixbuf(icon);
      return pb ? gdk_pixbuf_get_width(pb) : 0;
    };
    auto title = [&] { return std::string(gtk_status_icon_get_title(icon)); };
    // A real pointer click in the middle of the icon.
    auto click = [&](unsigned button) {
      GdkRectangle area{};
      // The position is not known unless the icon is on the screen; the helper then reports false
      // and clicks nowhere.
      if (!gtk_status_icon_get_geometry(icon, nullptr, &area, nullptr)) return false;
      test::click_at(area.x + area.width / 2, area.y + area.height / 2, button);
      return true;
    };
    G_GNUC_END_IGNORE_DEPRECATIONS
    ASSERT_TRUE(pump_until([&] { return embedded() && tray->shown() == 2; }));
    EXPECT_EQ(tooltip(), "Velquin");
    EXPECT_EQ(icon_width(), 16);

    // An 8x8 PNG as the bytes form of an icon.
    GdkPixbuf* small = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 8, 8);
    gdk_pixbuf_fill(small, 0x3366ccff);
    gchar* png = nullptr;
    gsize png_len = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(small, &png, &png_len, "png", nullptr, nullptr));
    // The bytes are copied into a vector before the buffer is freed. As JSON they become an array
    // of numbers, the second form of an icon beside the id of an image.
    Json png_bytes(std::vector<std::uint8_t>(png, png + png_len));
    g_free(png);
    g_object_unref(small);

    struct Case {
      std::string cmd;
      Json args;
      Json want;
      // Empty where a row only checks the answer. Otherwise it is waited for, because the icon may
      // show a change only after the loop has turned.
      std::function<bool()> then;  // the icon shows the change
    };
    const std::string no_tray = "no tray icon with resource id 99999";
    // The rows run in order on the same icon, so each starts from what the previous ones left.
    // Hiding t1 takes the count of shown icons from 2 to 1, and the next row brings it back; the
    // clicks after the table need the icon visible and the menu set.
    const Case cases[] = {
        {"set_tooltip",
         {{"rid", rid}, {"tooltip", "2 requests running"}},
         ok(nullptr),
         [&] { return tooltip() == "2 requests running"; }},
        {"set_tooltip",
         {{"rid", rid}, {"tooltip", nullptr}},
         ok(nullptr),
         [&] { return tooltip() == "(none)"; }},
        {"set_title",
         {{"rid", rid}, {"title", "Workbench"}},
         ok(nullptr),
         [&] { return title() == "Workbench"; }},
        {"set_icon",
         {{"rid", rid}, {"icon", png_bytes}},
         ok(nullptr),
         [&] { return icon_width() == 8; }},
        {"set_icon", {{"rid", rid}, {"icon", 99999}}, err("no image with id 99999"), nullptr},
        {"set_icon",
         {{"rid", rid}, {"icon", {1, 2, 3}}},
         err("failed to decode the image: Unrecognized image file format"),
         nullptr},
        {"set_visible",
         {{"rid", rid}, {"visible", false}},
         ok(nullptr),
         [&] { return tray->shown() == 1; }},
        {"set_visible",
         {{"rid", rid}, {"visible", true}},
         ok(nullptr),
         [&] { return tray->shown() == 2 && embedded(); }},
        {"set_menu", {{"rid", rid}, {"menu", 99999}}, err("no menu with id 99999"), nullptr},
        {"set_menu",
         {{"rid", rid}, {"menu", made["show"]}},
         err("expected a menu or a submenu, not a MenuItem"),
         nullptr},
        {"set_menu", {{"rid", rid}, {"menu", made["menu"]}}, ok(nullptr), nullptr},
        {"set_visible",
         {{"rid", rid}, {"visible", "yes"}},
         err("invalid args `visible` for command `plugin:tray|set_visible`: expected a boolean, "
             "got "
             "a string"),
         nullptr},
        {"set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}, ok(nullptr), nullptr},
        {"set_temp_dir_path", {{"rid", rid}, {"path", "/tmp/velquin-tray"}}, ok(nullptr), nullptr},
        {"set_tooltip", {{"rid", 99999}, {"tooltip", "x"}}, err(no_tray), nullptr},
        {"get_by_id", {{"id", "t1"}}, ok({rid, "t1"}), nullptr},
        {"get_by_id", {{"id", "nope"}}, ok(nullptr), nullptr},
        {"new",
         {{"options", {{"id", "t1"}}}},
         err("a tray icon with id t1 exists already"),
         nullptr},
        {"new", {{"options", {{"menu", 99999}}}}, err("no menu with id 99999"), nullptr},
        {"remove_by_id", {{"id", "nope"}}, err("no tray icon with id nope"), nullptr},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(invoke(v, "plugin:tray|" + c.cmd, c.args), c.want) << c.cmd << " " << c.args;
      if (c.then) {
        EXPECT_TRUE(pump_until(c.then)) << c.cmd << " " << c.args;
      }
    }

    // A left click reaches the page's listeners and the icon's callback,
    // and opens the menu only once the page asks for that. The icon opens
    // its menu before it tells the page of the click, so once the page has
    // the click, the menu is open or it will not be.
    auto click_seen = [&](unsigned button) {
      // The number of clicks is read first and has to grow by exactly one, so an earlier click
      // cannot be taken for this one.
      int before = js(v, "return clicks.length").get<int>();
      if (!click(button)) return false;
      return pump_until([&] { return js(v, "return clicks.length") == before + 1; });
    };
    ASSERT_TRUE(click_seen(1));
    EXPECT_EQ(open_popup_menu(), nullptr);
    Json first = js(v, "return clicks[0]");
    EXPECT_EQ(first["id"], "t1");
    EXPECT_EQ(first["kind"], "Click");
    EXPECT_EQ(first["button"], "Left");
    EXPECT_EQ(js(v, "return calls.map(e => e.id + ' ' + e.button)"), Json::array({"t1 Left"}));
    EXPECT_EQ(
        invoke(v, "plugin:tray|set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", true}}),
        ok(nullptr));
    // Button 1 opens the menu only because of the setting just made; button 3, the right one,
    // opens it as well.
    for (unsigned button : {1u, 3u}) {
      ASSERT_TRUE(click_seen(button)) << button;
      GtkWidget* menu = nullptr;
      ASSERT_TRUE(pump_until([&] { return (menu = open_popup_menu()) != nullptr; })) << button;
      auto items = children_of(menu);
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(label_of(items[0]), "Show");
      gtk_menu_item_activate(GTK_MENU_ITEM(items[0]));
      // Activating the item reports the choice but does not close the menu. It is closed here and
      // waited for, so the next round cannot find the old menu and take it for its own.
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
      ASSERT_TRUE(pump_until([&] { return open_popup_menu() == nullptr; }));
    }
    ASSERT_TRUE(pump_until([&] { return js(v, "return picked.length") == 2; }));
    // One left click before the setting and a left and a right one after it: three clicks, though
    // the menu opened and was chosen from only twice.
    EXPECT_EQ(js(v, "return clicks.map(e => e.button)"), Json::array({"Left", "Left", "Right"}));

    EXPECT_EQ(invoke(v, "plugin:tray|remove_by_id", {{"id", "t1"}}), ok(nullptr));
    EXPECT_EQ(invoke(v, "plugin:tray|get_by_id", {{"id", "t1"}}), ok(nullptr));
    EXPECT_EQ(internal::tray_status_icon(app, "t1"), nullptr);
    // Only t2 is left. It is not removed by hand, so that the check after the run shows the
    // application taking it away.
    EXPECT_TRUE(pump_until([&] { return tray->shown() == 1; }));
  });
  // The icons left go with the application.
  EXPECT_TRUE(pump_until([&] { return tray->shown() == 0; }));
  tray.reset();
}

}  // namespace
}  // namespace velquin::framework
