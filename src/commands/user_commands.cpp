// The slash commands that user code adds: those of extensions, then the project's commands file.

#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/restart.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/project_script.hpp"
#include "extensions/script_api/binding.hpp"
#include "extensions/script_api/registries.hpp"
#include "fleet/terminal_manager.hpp"
#include "foundation/project.hpp"
#include "script/host.hpp"
#include "tui/console.hpp"

namespace qorvane::commands {
namespace {

using extensions::get_runtime;
using script::Value;
using tui::console;

// Puts the command itself in front, as in a program's argument list: "/deploy prod" becomes
// "/deploy", "prod".
Strings words_of(const SlashLine& line) {
  Strings words = line.args;
  words.insert(words.begin(), line.action);
  return words;
}

// Asks the runtime for the command at each call and keeps nothing itself, so a change in the
// registered extensions takes effect without registering this source again.
class ExtensionCommands : public CommandSource {
 public:
  bool invoke(Invocation& call) override {
    const auto command = get_runtime().command(call.action);
    // False means that the command belongs to no extension; true further down means that it was
    // dealt with, even if it failed.
    if (!command) return false;
    // Has to be a named object: a temporary would be destroyed at the end of this line, before the
    // command runs. As a local it is also undone when the command throws.
    const ScopeExit cancellable = script::interruptible();
    try {
      // A command that returns none is taken to have printed what it wanted, so nothing is added.
      if (const Value result = command->invoke(words_of(call), call.line); !result.is_none()) {
        console().print(result.text());
      }
    } catch (const std::exception& error) {
      // The error ends here and the line still counts as handled, because the command was found
      // and did run.
      console().print_format("[red]Extension command {} error: {}[/]", call.action, describe(error));
    }
    return true;
  }

  Candidates commands() override {
    Candidates rows;
    for (const auto& [name, command] : get_runtime().commands()) rows.push_back({name, command.description});
    return rows;
  }

  Candidates subcommands(const std::string& name, const Strings& words) override {
    Candidates rows;
    if (const auto command = get_runtime().command(name)) {
      for (const auto& [word, description] : command->subcommands_at(words)) rows.push_back({word, description});
    }
    return rows;
  }

  /// Files, as the first argument or as the one after a subcommand.
  Candidates arguments(const std::string& name, const std::string& fragment, const Strings& words) override {
    const auto command = get_runtime().command(name);
    // The words are those before the fragment: with none, the suffixes are looked up under the
    // empty subcommand; with one, under that word. Further along the line no files are offered.
    if (!command || words.size() > 1) return {};
    const Strings suffixes = command->file_suffixes(words.empty() ? "" : words.front());
    // No suffixes means no file argument, so nothing is offered rather than an unfiltered list of
    // paths.
    return suffixes.empty() ? Candidates{} : path_candidates(suffixes)(fragment, words);
  }

  std::optional<SlashArgRule> arg_rule(const SlashLine& line) override {
    const auto command = get_runtime().command(line.action);
    // An unknown command and a command without a rule both end as "no rule". Of a rule, just the
    // word limit and the usage are carried over; flag_start stays unset, so no limit on flags
    // comes from here.
    const auto rule = command ? command->arg_rule(line.arg(0)) : std::nullopt;
    return rule ? std::optional(SlashArgRule{rule->max_args, rule->usage}) : std::nullopt;
  }
};

void warn_restricted(const Path& file, const std::string& reason) {
  console().print_format("[yellow]Restricted Mode: not executing {} ({}). Use /trust allow after reviewing it.[/]",
                         file.native(), reason);
}

void report_broken(const Path& /*file*/, const std::exception& error) {
  console().print_format("[red].qorvane/commands.py failed to load: {}[/]", describe(error));
}

class ProjectCommands : public CommandSource {
 public:
  bool invoke(Invocation& call) override {
    // Set up before the handler is fetched, so that fetching it is covered as well as calling it.
    const ScopeExit cancellable = script::interruptible();
    const auto handler = file_.handler(/*template_answers=*/false);
    if (!handler) return false;
    try {
      // The script decides by its return value whether the line was its own. A handler that ends
      // without a return gives None, which is not truthy, so the line counts as not handled.
      return handler->call({call.action, words_of(call), context_of(call)}).truthy();
    } catch (const std::exception& error) {
      console().print_format("[red].qorvane/commands.py error: {}[/]", error.what());
      // Reported as handled, since the handler had already started on the line when it failed.
      return true;
    }
  }

 private:
  static Value context_of(const Invocation& call) {
    // Bound by reference, so the reload acts on the REPL of this call and not on a copy.
    const Value reload = extensions::function_of([&repl = call.repl](extensions::Args) { reload_default_files(repl); });
    // Passes one dictionary to the script side. Its keys are looked up by name there, so renaming
    // one here means changing the script side too.
    return script::imported("_objects", "command_context")
        .call({Value::dict({{"interactive_session", extensions::session_value(call.repl.interactive_session)},
                            {"raw_line", call.line},
                            {"raw_args", call.raw_args},
                            {"reload_default_files", reload},
                            {"observe_session", terminal_view(fleet::observe_session)},
                            {"enter_session", terminal_view(fleet::enter_session)},
                            {"_show_terminal_detail", extensions::function_of([](extensions::Args a) {
                               fleet::show_terminal_detail(a.text(0), a.text(1), extensions::session_from(a[2]),
                                                           a[3].is_none() ? 0 : a[3].json().as_double(), a[4].truthy());
                             })}})});
  }

  /// (session, display name, display command), as a project's handler calls them.
  static Value terminal_view(void (*view)(const runtime::SessionPtr&, const std::string&, const std::string&)) {
    // Adapts a native function to a script call: the three arguments are taken by position, the
    // session being converted back to its native pointer. The function pointer is captured by
    // value, as the parameter is gone by the time a script calls.
    return extensions::function_of(
        [view](extensions::Args a) { view(extensions::session_from(a[0]), a.text(1), a.text(2)); });
  }

  // Lives as long as the source, so the calls share one script object. A refused file is reported
  // through warn_restricted and a failed load through report_broken, both of which just print.
  extensions::ProjectScript file_{{.file_name = std::string(foundation::cwd_commands),
                                   .function = "handle_extra_command",
                                   .on_refused = warn_restricted,
                                   .on_failed = report_broken}};
};

}  // namespace

void register_user_commands() {
  // Extensions come first because they claim only names they have registered, whereas the
  // project's handler is given whatever line reaches it and decides for itself.
  add_command_source(std::make_shared<ExtensionCommands>());
  add_command_source(std::make_shared<ProjectCommands>());
}

}  // namespace qorvane::commands
