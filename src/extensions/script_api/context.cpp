#include "extensions/script_api/context.hpp"

#include "extensions/script_api/binding.hpp"

namespace qorvane::extensions {
namespace {

using script::Value;

/// `rules` are [subcommand, most words, usage]; `files` are [subcommand, suffixes].
ExtensionCommand command_of(Value handler, std::string description, Value subcommands, const Json& rules,
                            const Json& files) {
  ExtensionCommand command{std::move(handler), std::move(description), std::move(subcommands)};
  for (const Json& rule : rules.items()) {
    command.rules[to_lower(rule[0].text())] = {static_cast<size_t>(std::max<int64_t>(rule[1].as_int(), 0)),
                                               rule[2].text()};
  }
  for (const Json& file : files.items()) {
    Strings suffixes = file[1].strings();
    std::erase_if(suffixes, is_blank);
    command.suffixes[to_lower(file[0].text())] = std::move(suffixes);
  }
  return command;
}

Json chat(const Services& services, const std::string& message, const std::string& system_prompt, const Json& options) {
  if (services.chat) return services.chat(message, system_prompt, options);
  return Json::object({{"error", true}, {"reply", "Backend gateway is not configured."}});
}

Json run_task(const Services& services, const std::string& text, const std::string& conversation,
              const Value& on_progress) {
  const auto report = [&](const std::string& progress) {
    if (!on_progress.is_none()) best_effort("report a task's progress", [&] { on_progress.call({progress}); });
  };
  const Outcome outcome = services.run_task ? services.run_task(text, conversation, report)
                                            : Outcome::failure("task execution is not available in this session");
  return Json::object(
      {{"ok", outcome.ok}, {"reply", outcome ? outcome.message : ""}, {"error", outcome ? "" : outcome.message}});
}

}  // namespace

Value extension_context(ExtensionRuntime& runtime, const Extension& extension, const Services& services) {
  const std::string owner = extension.name;
  const Value operations = Value::dict({
      {"command", function_of([&runtime, owner](Args a) {
         runtime.register_command(owner, a.text(0), command_of(a[1], a.text(2), a[3], a[4].json(), a[5].json()));
       })},
      {"tool", function_of([&runtime, owner](Args a) { runtime.register_tool(owner, a[0]); })},
      {"skills", function_of([&runtime, owner](Args a) { runtime.register_skills(owner, a.text(0)); })},
      {"loop", function_of([&runtime, owner](Args a) { runtime.register_loop(owner, a[0]); })},
      {"on", function_of([&runtime, owner](Args a) { runtime.subscribe(owner, a.text(0), a[1]); })},
      {"chat", function_of([services](Args a) { return chat(services, a.text(0), a.text(1), a[2].json()); })},
      {"task", function_of([services](Args a) { return run_task(services, a.text(0), a.text(1), a[2]); })},
  });
  return script::imported("_extension", "ExtensionContext")
      .call({owner, extension.directory.string(), current_dir().string(), services.has_console, operations});
}

}  // namespace qorvane::extensions
