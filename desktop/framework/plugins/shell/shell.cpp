// The shell plugin's page commands: execute (the sidecar only) and open.
#include "desktop/framework/plugins/shell/shell.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace velquin::framework::shell {
namespace {

// An existing window.__VELQUIN__ is kept and only its shell member is set, so other scripts'
// members survive. core.invoke is looked up at each call, not when the script runs, so core may be
// installed later. Missing arguments go out as an empty list.
constexpr const char* kPageScript = R"JS((function () {
  var v = (window.__VELQUIN__ = window.__VELQUIN__ || {});
  function call(cmd, args) { return window.__VELQUIN__.core.invoke("plugin:shell|" + cmd, args); }
  v.shell = Object.freeze({
    execute: function (program, args, options) {
      return call("execute", { program: program, args: args || [], options: options || {} });
    },
    sidecar: function (program, args) {
      return call("execute", { program: program, args: args || [], options: { sidecar: true } });
    },
    open: function (path) { return call("open", { path: path }); }
  });
})();
)JS";

// Whether the entry's "args" member admits the arguments: true any, false
// (or absent) none, a list exactly those.
bool args_admitted(const Json& rule, const std::vector<std::string>& args) {
  if (rule.is_boolean()) return rule.get<bool>() || args.empty();
  if (rule.is_array()) {
    // The match is by position and whole text, with no patterns: a rule ["--version"] admits
    // exactly that one argument, and an extra argument already fails on the size.
    if (rule.size() != args.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i)
      if (!rule[i].is_string() || rule[i].get_ref<const std::string&>() != args[i]) return false;
    return true;
  }
  // A rule of another type, such as a text or null, counts like false: the program may run, but
  // without arguments.
  return args.empty();
}

// An entry that is no object or has no text name matches no program. The sidecar flag must agree
// both ways, so an entry for a sidecar does not admit a plain program of the same name.
bool entry_names(const Json& entry, const std::string& program, bool sidecar) {
  if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) return false;
  bool entry_sidecar = entry.value("sidecar", false);
  return entry["name"].get_ref<const std::string&>() == program && entry_sidecar == sidecar;
}

// Deny entries go first and match on name and flag alone; their args are not looked at. Then the
// first allow entry with the name decides: if its args rule refuses, a later entry for the same
// program is not tried. Without a match the program is refused, so empty scopes admit nothing.
base::Status execute_admitted(const Scopes& scopes, const std::string& program, bool sidecar,
                              const std::vector<std::string>& args) {
  auto refused = [&] {
    return base::fail("program not allowed by the execute scope: " + program,
                      base::ErrorKind::kInvalidInput);
  };
  for (const Json& entry : scopes.deny)
    if (entry_names(entry, program, sidecar)) return refused();
  for (const Json& entry : scopes.allow) {
    if (!entry_names(entry, program, sidecar)) continue;
    auto rule = entry.contains("args") ? entry["args"] : Json(false);
    if (args_admitted(rule, args)) return {};
    return base::fail("arguments not allowed by the execute scope for " + program,
                      base::ErrorKind::kInvalidInput);
  }
  return refused();
}

// The addresses `open` accepts: the opener's own URL schemes.
const Scopes& open_url_scope() {
  static const Scopes scopes{{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                              Json{{"url", "http://*"}}, Json{{"url", "https://*"}}},
                             {}};
  return scopes;
}

}  // namespace

ShellPlugin::ShellPlugin(std::shared_ptr<opener::Launcher> launcher)
    : launcher_(std::move(launcher)) {}

std::string ShellPlugin::page_script() const { return kPageScript; }

// True means the command was taken, even when its reply is a rejection. On false the reply has not
// been touched.
bool ShellPlugin::handle(PluginCall call) {
  if (call.command == "execute") {
    execute(std::move(call));
    return true;
  }
  if (call.command == "open") {
    open(std::move(call));
    return true;
  }
  return false;
}

// The shape of the arguments is checked first, then the scope, and only then is a child started.
// Each rejection returns at once, so the reply is answered once.
void ShellPlugin::execute(PluginCall call) {
  const Json& a = call.args;
  if (!a.is_object() || !a.contains("program") || !a["program"].is_string())
    return call.reply.reject("execute: missing text argument program");
  std::string program = a["program"].get<std::string>();
  std::vector<std::string> args;
  if (a.contains("args") && !a["args"].is_null()) {
    if (!a["args"].is_array()) return call.reply.reject("execute: args must be a list of texts");
    for (const auto& arg : a["args"]) {
      if (!arg.is_string()) return call.reply.reject("execute: args must be a list of texts");
      args.push_back(arg.get<std::string>());
    }
  }
  bool sidecar = false;
  if (a.contains("options") && !a["options"].is_null()) {
    if (!a["options"].is_object()) return call.reply.reject("execute: options must be an object");
    // A sidecar value that is not a boolean ends in the same rejection as an unknown key.
    for (const auto& [key, value] : a["options"].items()) {
      if (key == "sidecar" && value.is_boolean()) {
        sidecar = value.get<bool>();
        continue;
      }
      // The page may not change what the program sees (its folder, its environment).
      return call.reply.reject("execute: option " + key + " is not supported");
    }
  }
  // The scope sees the full name as the page sent it. Cutting it first would make "other/velquin"
  // and "binaries/velquin" look alike.
  if (auto ok = execute_admitted(call.scopes, program, sidecar, args); !ok)
    return call.reply.reject(ok.error().text());

  // A sidecar is named as packaged ("binaries/velquin") and ships beside the
  // shell under its last name.
  std::string short_name = program.substr(program.rfind('/') + 1);
  // The task owns its values because it may run after this call has returned. For
  // "binaries/velquin" short_name is "velquin"; without a slash, npos + 1 wraps to 0 and the whole
  // name stays.
  auto run = [short_name, sidecar, program, args = std::move(args), reply = call.reply] {
    // A scope entry may admit a program that is no sidecar, but it still ends here in an error.
    base::Result<Command> command =
        sidecar ? Command::sidecar(short_name)
                : base::Result<Command>(base::fail("only sidecars are executed: " + program));
    if (!command) return reply.reject(command.error().text());
    command->args(args);
    auto output = command->output();
    if (!output) return reply.reject(output.error().text());
    // Whichever of code and signal is absent becomes null. The child's output is raw bytes while
    // JSON text must be UTF-8, hence the lossy conversion.
    reply.resolve(Json{{"code", output->code ? Json(*output->code) : Json(nullptr)},
                       {"signal", output->signal ? Json(*output->signal) : Json(nullptr)},
                       {"stdout", base::ToValidUTF8Lossy(output->out)},
                       {"stderr", base::ToValidUTF8Lossy(output->err)}});
  };
  // output() waits for the child's end, so the work goes to the host's task runner. Without an
  // attached host the caller itself waits.
  if (host_)
    host_->run_task(std::move(run));
  else
    run();
}

void ShellPlugin::open(PluginCall call) {
  const Json& a = call.args;
  if (!a.is_object() || !a.contains("path") || !a["path"].is_string())
    return call.reply.reject("open: missing text argument path");
  if (a.contains("with") && !a["with"].is_null())
    return call.reply.reject(
        "opening with a chosen program is not supported: the default application opens it");
  std::string target = a["path"].get<std::string>();
  std::string uri;
  if (!target.empty() && target.front() == '/') {
    auto file = opener::path_uri(target);
    if (!file) return call.reply.reject(file.error().text());
    uri = *file;
  } else if (opener::check_url(open_url_scope(), target)) {
    uri = target;
  } else {
    return call.reply.reject(
        "open: only mailto:, tel:, http:// and https:// addresses and absolute paths are opened: " +
        target);
  }
  // The copied launcher pointer keeps the launcher alive until the task is done.
  auto run = [launcher = launcher_, uri, reply = call.reply] {
    auto done = launcher->open_uri(uri);
    if (done)
      reply.resolve(nullptr);
    else
      reply.reject(done.error().text());
  };
  if (host_)
    host_->run_task(std::move(run));
  else
    run();
}

}  // namespace velquin::framework::shell
