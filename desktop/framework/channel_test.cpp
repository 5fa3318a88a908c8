// The channel's bounds and guards with a real window under a virtual display:
// calls nested too deep or too large are refused and the window goes on
// answering, a command that throws is rejected and the next one answers, and
// raw answers reach the page as their writer wrote them.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "desktop/framework/app.hpp"
#include "desktop/framework/app_internal.hpp"
#include "desktop/framework/testing/page_harness.hpp"

namespace velquin::framework {
namespace {

using namespace std::chrono_literals;
using velquin::testing::err;
using velquin::testing::invoke;
using velquin::testing::js;
using velquin::testing::ok;
using velquin::testing::pump_until;
using velquin::testing::run_app;

// The page sends `echo` arguments nested `levels` arrays deep and answers the
// depth of what came back, or the rejection.
Json nested_echo(App& app, int levels) {
  return js(app.window("main")->web_view(),
            "let v = 0; for (let i = 0; i < " + std::to_string(levels) +
                "; i++) v = [v];"
                "try { let r = (await window.__VELQUIN__.core.invoke('echo', {v})).v, d = 0;"
                "  while (Array.isArray(r)) { r = r[0]; d++; } return {ok: d}; }"
                "catch (e) { return {err: e}; }");
}

bool echo_dispatcher(App&, const CommandCall& call) {
  if (call.name != "echo") return false;
  call.reply.resolve(call.args);
  return true;
}

TEST(FrameworkChannelBounds, DeepOrLargeCallsAreRefusedAndTheWindowGoesOn) {
  Builder b;
  b.invoke_handler(echo_dispatcher);
  run_app(std::move(b), [](App& app) {
    const Json too_deep = err("the call is refused: json: nesting deeper than 512 levels");
    // The message and its argument object are two levels of the 512.
    EXPECT_EQ(nested_echo(app, kMaxCallDepth - 2), ok(kMaxCallDepth - 2));
    EXPECT_EQ(nested_echo(app, kMaxCallDepth - 1), too_deep);
    EXPECT_EQ(nested_echo(app, 5000), too_deep);
    EXPECT_EQ(nested_echo(app, 20000), too_deep);
    EXPECT_EQ(invoke(app, "echo", {{"a", 1}}), ok({{"a", 1}}));

    // A message past the size bound never leaves the page's process.
    auto large = js(app.window("main")->web_view(),
                    "try { await window.__VELQUIN__.core.invoke('echo', {s: 'x'.repeat(" +
                        std::to_string(kMaxCallBytes) +
                        ")}); return {ok: true}; }"
                        "catch (e) { return {err: e}; }");
    ASSERT_TRUE(large.contains("err")) << large.dump().substr(0, 200);
    const std::string why = large["err"].get<std::string>();
    EXPECT_TRUE(why.starts_with("the call is refused: its message of ")) << why;
    EXPECT_TRUE(why.ends_with(" bytes is larger than 64 MiB")) << why;
    EXPECT_EQ(invoke(app, "echo", {{"b", 2}}), ok({{"b", 2}}));
  });
}

TEST(FrameworkChannelGuard, ACommandThatThrowsIsRejectedAndTheNextOneAnswers) {
  base::log::Capture log;
  bool window_handler_throws = false;
  Builder b;
  b.on_window_event([&](Window&, const WindowEvent&) {
    if (window_handler_throws) throw std::runtime_error("window handler");
  });
  b.invoke_handler([](App& app, const CommandCall& call) {
    if (call.name == "throw_main") throw std::runtime_error("boom on main");
    if (call.name == "throw_task") {
      app.run_task(
          [call] { guard_command(call, [] { throw std::runtime_error("boom in a task"); }); });
    } else if (call.name == "throw_timer") {
      app.runtime().delay(
          1ms, [call] { guard_command(call, [] { throw std::out_of_range("boom on a timer"); }); });
    } else if (call.name == "throw_after_answer") {
      guard_command(call, [&] {
        call.reply.resolve("answered");
        throw std::runtime_error("boom after the answer");
      });
    } else if (call.name == "throw_loose") {
      // No guard of its own: the worker takes what escapes, and the call,
      // never answered, is rejected when its last reply goes.
      app.run_task([reply = call.reply] {
        (void)reply;
        throw std::logic_error("loose");
      });
    } else {
      return echo_dispatcher(app, call);
    }
    return true;
  });
  run_app(std::move(b), [&](App& app) {
    EXPECT_EQ(invoke(app, "throw_main"), err("Command throw_main failed: boom on main"));
    EXPECT_EQ(invoke(app, "throw_task"), err("Command throw_task failed: boom in a task"));
    EXPECT_EQ(invoke(app, "throw_timer"), err("Command throw_timer failed: boom on a timer"));
    EXPECT_EQ(invoke(app, "throw_after_answer"), ok("answered"));
    EXPECT_EQ(invoke(app, "throw_loose"), err("the command gave no answer"));
    EXPECT_EQ(invoke(app, "echo", {{"still", true}}), ok({{"still", true}}));
    for (const char* line :
         {"Command throw_main failed: boom on main", "Command throw_task failed: boom in a task",
          "Command throw_timer failed: boom on a timer",
          "Command throw_after_answer failed: boom after the answer",
          "velquin: a task of the run time failed: loose"}) {
      EXPECT_EQ(log.Count(line), 1u) << line;
    }

    // Callbacks of the event loop: a main-thread call, the menu and window
    // handlers. Each throw is logged once and the window goes on.
    auto& impl = static_cast<internal::AppImpl&>(app);
    app.run_on_main([] { throw std::runtime_error("boom in a main-thread call"); });
    EXPECT_TRUE(pump_until([&] {
      return log.Count("velquin: a call on the main thread failed: boom in a main-thread call") ==
             1;
    }));
    app.on_menu_event([](App&, const MenuEvent& e) { throw std::runtime_error("menu " + e.id); });
    impl.menu_chosen("reload");
    EXPECT_EQ(log.Count("velquin: a menu event handler failed: menu reload"), 1u);
    window_handler_throws = true;
    impl.window_event(*impl.window_impl("main"), WindowEvent{WindowEventKind::kFocused});
    window_handler_throws = false;
    EXPECT_EQ(log.Count("velquin: a window event handler failed: window handler"), 1u);
    EXPECT_EQ(invoke(app, "echo", {{"after", "callbacks"}}), ok({{"after", "callbacks"}}));
  });
}

TEST(FrameworkChannelRaw, RawAnswersReachThePageAsWrittenAndEveryTextIsValid) {
  Builder b;
  b.invoke_handler([](App&, const CommandCall& call) {
    if (call.name == "raw") {
      call.reply.resolve_raw(R"({"zeta":1,"alpha":[2,"\u00e9"],"mid":null})");
    } else if (call.name == "raw_from_task_text") {
      call.reply.resolve_raw("[\"caf\xc3\xa9\",{\"b\":1,\"a\":2}]");
    } else if (call.name == "ill_formed_value") {
      call.reply.resolve({{"name", "Caf\xe9"}, {"\xff", 1}});
    } else if (call.name == "ill_formed_error") {
      call.reply.reject("Pull failed - Datei ung\xfcltig");
    } else {
      return false;
    }
    return true;
  });
  run_app(std::move(b), [](App& app) {
    auto text_of = [&](const std::string& cmd) {
      return js(app.window("main")->web_view(),
                "return JSON.stringify(await window.__VELQUIN__.core.invoke('" + cmd + "'))");
    };
    // The page's own writer puts keys in the order it received them.
    EXPECT_EQ(text_of("raw"), R"({"zeta":1,"alpha":[2,"é"],"mid":null})");
    EXPECT_EQ(text_of("raw_from_task_text"), R"(["café",{"b":1,"a":2}])");
    EXPECT_EQ(invoke(app, "ill_formed_value"),
              ok({{"name", "Caf\xEF\xBF\xBD"}, {"\xEF\xBF\xBD", 1}}));
    EXPECT_EQ(invoke(app, "ill_formed_error"), err("Pull failed - Datei ung\xEF\xBF\xBDltig"));
  });
}

TEST(FrameworkReply, ARawAnswerOutsideTheChannelIsParsedOnceAndCountsOnce) {
  std::vector<CallResult> got;
  Reply r([&](CallResult res) { got.push_back(std::move(res)); });
  r.resolve_raw(R"([1,{"a":2}])");
  r.resolve_raw("[3]");
  r.reject("late");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], Json::parse(R"([1,{"a":2}])"));

  Reply bad([&](CallResult res) { got.push_back(std::move(res)); });
  bad.resolve_raw("{");
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error(), "the command's answer is not valid JSON");

  std::string raw;
  Reply with_raw([&](CallResult res) { got.push_back(std::move(res)); },
                 [&](std::string text) { raw = std::move(text); });
  with_raw.resolve_raw(R"({"b":1,"a":2})");
  with_raw.resolve(1);
  EXPECT_EQ(raw, R"({"b":1,"a":2})");
  EXPECT_EQ(got.size(), 2u);
}

}  // namespace
}  // namespace velquin::framework
