/*
 * Runs real child processes through Command and then drives ShellPlugin as a page would. The
 * Command tests start the helper program beside the test binary, whose first argument selects what
 * it prints and how it ends, so the expected texts and exit codes must change together with it.
 * The ShellPage tests send calls through handle, wait for the answer, and swap the system's
 * launcher for one that records. Waits for events and process ends are bounded by kSafetyNet, so a
 * stalled child gives a failure and not a hang.
 */
#include "desktop/framework/plugins/shell/shell.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/framework/permissions.hpp"
#include "desktop/framework/plugins/plugin_test_host.hpp"
#include "tests/harness/waits.hpp"

namespace velquin::framework::shell {
namespace {

using namespace std::chrono_literals;
using Kind = CommandEvent::Kind;
using testing::Answer;
using testing::make_call;

// Command::sidecar looks in the running program's folder, so the helper must be built into the
// same folder as the test binary.
constexpr const char* kChild = "shell_test_child";

// Drains the stream until it reports kClosed. A timeout also ends the loop, but is recorded as a
// failure, and the events so far are returned.
std::vector<CommandEvent> all_events(const EventReceiver& events) {
  std::vector<CommandEvent> out;
  for (;;) {
    auto event = events.recv_for(velquin::test::kSafetyNet);
    if (!event) {
      EXPECT_EQ(event.error(), EventReceiver::RecvError::kClosed) << "events stalled";
      return out;
    }
    out.push_back(*event);
  }
}

// Waits until the child `pid` of this process has been reaped (by the
// plugin's reader); false when the safety net ran out first.
bool reaped(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + velquin::test::kSafetyNet;
  while (std::chrono::steady_clock::now() < end) {
    // WNOWAIT leaves the exit status in place. Taking it here would rob the plugin's reader of the
    // code it reports in kTerminated.
    siginfo_t info{};
    // Looks without reaping: no such child any more once the reader took it.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == ECHILD)
      return true;
    // The child still runs, or has ended and waits for the reader; both mean looking again.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(Command, StartsAProgramBesideTheShellWithAnAddedVariable) {
  auto command = Command::sidecar(kChild);
  ASSERT_TRUE(command) << command.error().text();
  command->env("VELQUIN_TEST_VALUE", "true value");
  auto spawned = command->spawn();
  ASSERT_TRUE(spawned) << spawned.error().text();
  auto& [events, child] = *spawned;
  EXPECT_GT(child.pid(), 0);

  std::vector<std::string> out, err;
  std::optional<CommandEvent> end;
  // The two outputs are sorted into separate lists because the order between two pipes is not
  // fixed, only the order within each.
  for (const auto& e : all_events(events)) {
    if (e.kind == Kind::kStdout) out.push_back(e.data);
    if (e.kind == Kind::kStderr) err.push_back(e.data);
    if (e.kind == Kind::kTerminated) end = e;
    EXPECT_NE(e.kind, Kind::kError) << e.data;
  }
  // The helper ends its second line with "\r\n" and its third with nothing: the whole line end is
  // cut off, and an unfinished last line is still delivered.
  EXPECT_EQ(out, (std::vector<std::string>{"value=true value", "second line", "no line end"}));
  EXPECT_EQ(err, std::vector<std::string>{"to stderr"});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, 3);
  EXPECT_FALSE(end->signal);
  // The stream has ended for good.
  EXPECT_FALSE(events.recv());
}

TEST(Command, ListenHandsEveryEventOverInOrder) {
  // Shared by the test and the listener, which runs on the child's reader thread. The shared
  // pointer in the listener keeps it alive even if a failed assertion leaves the test early.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CommandEvent> events;
    bool ended = false;
  };
  // The empty mode gives the helper no argument and tests events that wait for the listener; the
  // flood tests events that arrive while it listens.
  for (const char* mode : {"", "flood"}) {
    auto seen = std::make_shared<Seen>();
    {
      auto command = Command::sidecar(kChild);
      ASSERT_TRUE(command);
      if (*mode) command->args({"flood", "5000"});
      auto spawned = command->spawn();
      ASSERT_TRUE(spawned);
      // Without the flood, every line is already waiting when the listener
      // comes: the child has been reaped, and its reader takes the pipes to
      // their end before it reaps. The flood comes while the listener is there.
      if (!*mode) {
        ASSERT_TRUE(reaped(spawned->second.pid()));
      }
      spawned->first.listen([seen](CommandEvent e) {
        std::lock_guard lock(seen->mu);
        // Set before the event is stored, but under the same lock, so a waiter that sees ended
        // also finds the last event in the list.
        seen->ended = e.kind == Kind::kTerminated;
        seen->events.push_back(std::move(e));
        seen->cv.notify_all();
      });
    }  // the receiver is gone; the stream lives on until it ends
    std::unique_lock lock(seen->mu);
    // The predicate is checked before waiting, so an end that came earlier is not missed.
    ASSERT_TRUE(seen->cv.wait_for(lock, velquin::test::kSafetyNet, [&] { return seen->ended; }))
        << mode;
    if (*mode) {
      // 5000 lines and the closing kTerminated event make 5001.
      EXPECT_EQ(seen->events.size(), 5001u);
      EXPECT_EQ(seen->events.back().code, 0);
    } else {
      // Three lines on standard output, one on standard error and the end make 5. The helper
      // flushes its first two lines before it writes to standard error, so those can be checked by
      // index; the places of the other two lines are left open.
      ASSERT_EQ(seen->events.size(), 5u);
      EXPECT_EQ(seen->events[0].data, "value=(unset)");
      EXPECT_EQ(seen->events[1].data, "second line");
      EXPECT_EQ(seen->events.back().code, 3);
    }
  }
}

TEST(Command, KeepsTheShellsEnvironment) {
  ::setenv("VELQUIN_TEST_VALUE", "from the shell", 1);
  auto command = Command::sidecar(kChild);
  ASSERT_TRUE(command);
  // The variable stays set only while the child runs. Left behind, it would break the tests that
  // expect "value=(unset)".
  auto output = command->output();
  ::unsetenv("VELQUIN_TEST_VALUE");
  ASSERT_TRUE(output) << output.error().text();
  // Each line comes back with a plain "\n", even the last, which the helper wrote without a line
  // end.
  EXPECT_EQ(output->out, "value=from the shell\nsecond line\nno line end\n");
  EXPECT_EQ(output->err, "to stderr\n");
  EXPECT_EQ(output->code, 3);
}

TEST(Command, MissingOrUnusableProgram) {
  auto folder = program_folder();
  ASSERT_TRUE(folder);
  auto missing = Command::sidecar("velquin_no_such_program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "program velquin_no_such_program not found beside the shell: " +
                                        (*folder / "velquin_no_such_program").string() +
                                        " does not exist");
  // An empty name, a parent folder or a name with a slash is refused, so a sidecar name cannot
  // lead out of the program's folder.
  for (const char* name : {"", "..", "../bin/sh", "/bin/sh"})
    EXPECT_FALSE(Command::sidecar(name)) << name;
  // A file that cannot be executed fails to start with the system's reason.
  auto not_a_program = Command("/dev/null").spawn();
  // The file exists but may not be executed; that failure must come back from spawn itself, not
  // later as an event.
  ASSERT_FALSE(not_a_program);
  EXPECT_EQ(not_a_program.error().text(), "failed to start /dev/null: Permission denied");
}

TEST(Command, KillEndsTheChildWithItsSignal) {
  auto command = Command::sidecar(kChild);
  ASSERT_TRUE(command);
  command->args({"sleep"});
  auto spawned = command->spawn();
  ASSERT_TRUE(spawned);
  auto& [events, child] = *spawned;
  // The sleeping child prints nothing, so the wait must end in kTimeout. kClosed would mean that
  // the stream ended while the child still ran.
  EXPECT_EQ(events.recv_for(100ms).error(), EventReceiver::RecvError::kTimeout);
  ASSERT_TRUE(child.kill());
  auto got = all_events(events);
  // With no output, the end is the only event. A child ended by a signal has the signal set and no
  // exit code.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, Kind::kTerminated);
  EXPECT_EQ(got[0].signal, SIGKILL);
  EXPECT_FALSE(got[0].code);
  // Ended and reaped: a second kill sends nothing.
  auto again = child.kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "process " + std::to_string(child.pid()) + " has already ended");
}

TEST(Command, OutputIsBounded) {
  auto command = Command::sidecar(kChild);
  ASSERT_TRUE(command);
  // Each line is 99 characters and a line end, so 100000 lines are 10,000,000 bytes.
  command->args({"flood", "100000"});  // 10 MB
  auto bounded = command->output(1 << 20);
  ASSERT_FALSE(bounded);
  EXPECT_NE(bounded.error().text().find("wrote more than 1048576 bytes of output"),
            std::string::npos);
  // The default limit of 16 << 20 is 16,777,216 bytes, enough for the whole flood. The same
  // Command starts a second child here.
  auto whole = command->output();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->out.size(), 10'000'000u);
}

TEST(Command, ChildDoesNotOutliveAKilledParent) {
  // Orphans come to this process, so the child's end can be seen here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto command = Command::sidecar(kChild);
  ASSERT_TRUE(command);
  // Three processes take part: this test, the helper as parent, and the sleeping child that the
  // helper starts.
  command->args({"parent"});
  auto spawned = command->spawn();
  ASSERT_TRUE(spawned);
  auto& [events, parent] = *spawned;
  auto line = events.recv_for(velquin::test::kSafetyNet);
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->data.starts_with("child=")) << line->data;
  // "child=" has 6 characters, so the process id starts at index 6.
  pid_t grandchild = std::stoi(line->data.substr(6));
  // Signal 0 sends nothing and only asks whether the process exists.
  ASSERT_EQ(::kill(grandchild, 0), 0) << "the child runs while its parent lives";

  ASSERT_TRUE(parent.kill());
  // The orphan is ours now: it must end by SIGKILL without anyone killing it.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + velquin::test::kSafetyNet;
  // This local hides the function reaped() for the rest of the test.
  pid_t reaped = 0;
  // Until its parent is gone the orphan is not ours yet (ECHILD).
  while (reaped <= 0 && std::chrono::steady_clock::now() < deadline) {
    // Gives 0 while the orphan still runs and -1 while it is not yet a child of this process; both
    // lead to another try until the deadline.
    reaped = ::waitpid(grandchild, &status, WNOHANG);
    if (reaped <= 0) std::this_thread::sleep_for(10ms);
  }
  // On a failure the sleeping process is ended here, since it would otherwise stay behind after
  // the test.
  if (reaped <= 0) ::kill(grandchild, SIGKILL);
  ASSERT_EQ(reaped, grandchild) << "the child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Notes each URI and opens nothing. The lock is there because the plugin may hand open_uri to a
// task of the host.
class RecordingLauncher final : public opener::Launcher {
 public:
  base::Status open_uri(const std::string& uri) override {
    std::lock_guard lock(mu);
    opened.push_back(uri);
    return {};
  }
  base::Status reveal(const std::vector<std::string>&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> opened;
};

// The launcher and the host are declared before the plugin, so they exist when it is built and are
// destroyed after it.
struct ShellPage : ::testing::Test {
  ShellPage() { plugin.attach(host); }
  // Expects the plugin to take the command and turns a missing answer into an error, so the caller
  // gets a result either way.
  CallResult call(const std::string& command, Json args, Scopes scopes) {
    Answer answer;
    EXPECT_TRUE(plugin.handle(make_call(command, std::move(args), std::move(scopes), answer)));
    auto result = answer.wait();
    EXPECT_TRUE(result) << command << ": no answer";
    return result.value_or(std::unexpected("no answer"));
  }
  // Takes the scopes from the resolved permission set and not from the test; a refused permission
  // gives empty scopes.
  static Scopes granted(const char* key) {
    return PermissionSet::resolved().check(key, "main", true).value_or(Scopes{});
  }
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  testing::TestHost host;
  ShellPlugin plugin{launcher};
};

TEST_F(ShellPage, ExecuteRunsTheSidecarToItsEnd) {
  // The test brings its own scope because the granted one does not admit the helper, as the next
  // test shows.
  Scopes test_scope{
      {Json{{"args", true}, {"name", "binaries/shell_test_child"}, {"sidecar", true}}}, {}};
  auto result = call("execute",
                     {{"program", "binaries/shell_test_child"},
                      {"args", Json::array()},
                      {"options", {{"sidecar", true}}}},
                     test_scope);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Json{{"code", 3},
                           {"signal", nullptr},
                           {"stdout", "value=(unset)\nsecond line\nno line end\n"},
                           {"stderr", "to stderr\n"}}));
  // Exit code 0 and not 3 shows that the arguments reached the helper. It ends by itself here;
  // nothing kills it.
  auto killed = call("execute",
                     {{"program", "binaries/shell_test_child"},
                      {"args", {"flood", "1"}},
                      {"options", {{"sidecar", true}}}},
                     test_scope);
  ASSERT_TRUE(killed);
  EXPECT_EQ((*killed)["code"], 0);
}

TEST_F(ShellPage, ExecuteIsHeldToItsScope) {
  Scopes scope = granted("plugin:shell|execute");
  struct Case {
    Json args;
    const char* error;
  };
  // The unsupported option and the args that are no list name an admitted program, so their errors
  // show that the shape is checked before the scope.
  const Case cases[] = {
      {{{"program", "binaries/shell_test_child"}, {"options", {{"sidecar", true}}}},
       "program not allowed by the execute scope: binaries/shell_test_child"},
      {{{"program", "/bin/sh"}, {"args", {"-c", "id"}}},
       "program not allowed by the execute scope: /bin/sh"},
      {{{"program", "binaries/velquin"}},  // not as a sidecar: some program of that name
       "program not allowed by the execute scope: binaries/velquin"},
      {{{"program", "binaries/velquin"}, {"options", {{"sidecar", true}, {"env", {{"A", "1"}}}}}},
       "execute: option env is not supported"},
      {{{"program", "binaries/velquin"}, {"args", "--help"}, {"options", {{"sidecar", true}}}},
       "execute: args must be a list of texts"},
      {Json::object(), "execute: missing text argument program"},
  };
  for (const Case& c : cases) {
    auto result = call("execute", c.args, scope);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.args.dump();
  }
  // The sidecar itself is admitted with any arguments; here it is not beside
  // the test binary, so the call fails on the missing file, not on the scope.
  auto velquin = call(
      "execute",
      {{"program", "binaries/velquin"}, {"args", {"--version"}}, {"options", {{"sidecar", true}}}},
      scope);
  ASSERT_FALSE(velquin);
  // The message names "velquin" without its folder: the scope was asked for the full name, the
  // file for the last part.
  EXPECT_TRUE(velquin.error().starts_with("program velquin not found beside the shell: "))
      << velquin.error();
}

TEST_F(ShellPage, OpenGoesThroughTheLauncher) {
  Scopes none = granted("plugin:shell|open");
  ASSERT_TRUE(call("open", {{"path", "https://example.com/a"}}, none));
  ASSERT_TRUE(call("open", {{"path", "mailto:a@example.com"}}, none));
  ASSERT_TRUE(call("open", {{"path", "/tmp/a b.txt"}}, none));
  // A file address is refused although the same file as an absolute path would be accepted.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "relative.txt", ""})
    EXPECT_FALSE(call("open", {{"path", refused}}, none)) << refused;
  EXPECT_FALSE(call("open", {{"path", "https://example.com"}, {"with", "firefox"}}, none));
  // The exact list also proves that none of the refused targets reached the launcher.
  EXPECT_EQ(launcher->opened,
            (std::vector<std::string>{"https://example.com/a", "mailto:a@example.com",
                                      "file:///tmp/a%20b.txt"}));
  // A command unknown to the plugin is left to the caller, so no answer is awaited.
  Answer answer;
  EXPECT_FALSE(plugin.handle(make_call("spawn", Json::object(), {}, answer)));
}

}  // namespace
}  // namespace velquin::framework::shell
