#include "app/user_code.hpp"

#include <unistd.h>

#include "base/thread.hpp"
#include "commands/registry.hpp"
#include "commands/table.hpp"
#include "engine/seams.hpp"
#include "extensions/extension_runtime.hpp"
#include "extensions/folder_swap.hpp"
#include "extensions/hooks/files.hpp"
#include "extensions/hooks/trigger.hpp"
#include "extensions/interceptors.hpp"
#include "extensions/organisation/policy.hpp"
#include "extensions/script_api/services.hpp"
#include "extensions/setup_marks.hpp"
#include "gateway/seams.hpp"
#include "gateway/sign_in.hpp"
#include "labs/evolution/activation.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/injected_input.hpp"
#include "safety/store_guard.hpp"
#include "script/host.hpp"
#include "terminal/descendants.hpp"
#include "tui/markup.hpp"
#include "ui/inbox.hpp"

namespace qorvane::app {
namespace {

using extensions::get_runtime;
using tui::console;

constexpr Seconds extension_task_timeout = 1800s;

Json chat_for_extension(const std::string& message, const std::string& system_prompt, const Json& options) {
  gateway::ChatRequest request{.session = gateway::load_session(),
                               .message = message,
                               .system_prompt = system_prompt,
                               .current_path = current_dir(),
                               .history = options["history"].items(),
                               .lang = options["lang"].str_or("EN"),
                               .tools_enabled = options["tools_enabled"].truthy(),
                               .task_kind = "extension"};
  for (const Json& each : options["messages"].items()) request.messages.push_back(gateway::share(each));
  const gateway::ChatResult result = gateway::call_backend_stream(request);
  Json calls = Json::array();
  for (const auto& call : result.tool_calls) {
    calls.push_back(Json::object({{"name", call.name}, {"arguments", call.arguments}}));
  }
  return Json::object({{"reply", result.reply},
                       {"error", result.error},
                       {"tool_calls", std::move(calls)},
                       {"finish_reason", result.finish_reason}});
}

Outcome run_extension_task(const std::string& text, const std::string& conversation,
                           const std::function<void(const std::string&)>& report) {
  if (is_main_thread() || runtime::get_thread_agent_id() == runtime::get_current_agent_id()) {
    return Outcome::failure("tasks.run would wait for itself here; call it from a thread of the extension's own");
  }
  static std::mutex one_at_a_time;
  const std::lock_guard lock(one_at_a_time);
  console().print_format("\n[dim]({})[/] [bold]{}[/]", split_once(or_default(conversation, "extension"), ":").first,
                         text);
  const runtime::InjectedInput input{.text = text};
  runtime::injected_inputs().push(input);
  report("started");
  if (input.done.wait_for(extension_task_timeout)) return *input.answer;
  return Outcome::failure(fmt::format("still running after {:.0f}s", extension_task_timeout.count()));
}

void load_organisation_layer(bool announce) {
  const std::string name(extensions::organisation_extension);
  if (!extensions::is_installed(name)) return;
  if (const Outcome loaded = get_runtime().load(name); !loaded && announce) {
    console().print_format("[yellow]Organisation layer: {}[/]", tui::escape(loaded.message));
  }
}

/// The installs that a stopped process left unfinished, now undone, and the journals that came with the project's
/// files, which decided nothing and were moved out of the way.
void name_recovered(const extensions::Recovered& found, bool announce) {
  if (!announce) return;
  for (const Path& folder : found.undone) {
    console().print_format("[yellow]An install of {} that a stopped process left unfinished was undone.[/]",
                           tui::escape(folder.filename().native()));
  }
  for (const Path& journal : found.set_aside) {
    console().print_format(
        "[yellow]An install journal that this account did not write was set aside, and nothing was undone: {}[/]",
        tui::escape(abbreviate_home(journal)));
  }
}

}  // namespace

void wire_user_code() {
  extensions::expose_console();
  extensions::expose_configuration();
  extensions::expose_registries();
  extensions::organisation::expose_policy_checks();
  // What the program's own Python forks is the program's, unless it runs for a call of the model's.
  script::provide("process.forked", [](const script::Value::List& arguments) {
    const std::optional<int64_t> pid = arguments.at(0).plain().to_int();
    if (pid && !safety::store_guard::model_call_on_this_thread())
      terminal::descendants::note_forked_here(static_cast<pid_t>(*pid));
    return script::Value();
  });
  engine::Seams& seams = engine::seams();
  seams.trigger_hooks = [](std::string_view kind, const Json& context) {
    return extensions::hooks::trigger(kind, context).allowed;
  };
  seams.emit_event = [](std::string_view event, const Json& fields) { get_runtime().emit(event, fields); };
  seams.project_loop_hook = extensions::ask_project_loop_hook;
  seams.extension_intercept = extensions::ask_extensions;
  gateway::seams().usage_recorded = [](const Json& record) { engine::emit_event("model.usage", record); };
}

void load_extensions(const Options& options) {
  extensions::Services services{
      .has_console = true, .chat = chat_for_extension, .reserved_commands = commands::reserved_command_names};
  if (options.execute.empty()) services.run_task = run_extension_task;  // only the input loop takes lines
  get_runtime().configure(std::move(services));

  const auto warn = [&](const std::string& key, const std::string& title, const std::string& body) {
    const std::string action = commands::is_offered("/extensions") ? "/extensions" : "";
    if (options.top_level()) ui::inbox().post({key, title, body, action, ui::MailLevel::warn});
  };
  const auto report = [&](const std::string& name, const Outcome& loaded) {
    if (loaded) return;
    const std::string title = fmt::format("Extension {} did not load", name);
    warn("extension:" + name, title, loaded.message);
    // One that stopped the last start is named at once, also to a script, which reads no inbox.
    if (options.top_level() && loaded.message == extensions::skipped_setup_message(name)) {
      console().print_format("[yellow]{}: {}[/]", title, tui::escape(loaded.message));
    }
  };
  try {
    name_recovered(extensions::recover_interrupted_installs(), options.top_level());
    labs::evolution::reconcile_workspace();
    for (const auto& [name, loaded] : labs::evolution::load_active_extensions(get_runtime())) report(name, loaded);
    load_organisation_layer(options.top_level());
    for (const auto& [name, loaded] : get_runtime().load_installed()) report(name, loaded);
    if (options.top_level() && extensions::hooks::functions_skipped()) {
      console().print(
          "[yellow]hooks.py stopped the last start while loading and was skipped; /hooks trust to load it again.[/]");
    }
  } catch (const std::exception& error) {
    warn("extensions", "Extension runtime failed to start", error.what());
  }
}

int run_zelk_command(const Strings& arguments) {
  extensions::expose_configuration();
  const Outcome loaded = get_runtime().load("ai-zelk");
  const script::Value cli = loaded ? get_runtime().find("ai-zelk")->module->attr("cli") : script::Value();
  if (cli.callable()) {
    return static_cast<int>(script::imported("_extension", "run_cli").call({cli, arguments}).plain().as_int(1));
  }
  write_all(STDERR_FILENO, fmt::format("AI-Zelk: the ai-zelk extension is not available ({}). Install it with: "
                                       "/extensions install ai-zelk\n",
                                       loaded.message));
  return 1;
}

}  // namespace qorvane::app
