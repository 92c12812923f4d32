#include "extensions/script_api/services.hpp"

#include "extensions/script_api/binding.hpp"
#include "foundation/runtime_config.hpp"
#include "safety/policy_config.hpp"
#include "tools/catalog/routing.hpp"
#include "tui/console.hpp"

namespace qorvane::extensions {
namespace {

using script::Value;
using tui::console;

safety::PolicyContributor contributor_of(const Value& apply, const Value& version) {
  safety::PolicyContributor contributor{.apply = [apply](Json& config) { config = apply.call({config}).json(); }};
  if (!version.is_none()) contributor.version = [version] { return version.call().json().as_int(); };
  return contributor;
}

}  // namespace

void expose_console() {
  expose("console.print", [](Args a) {
    console().print(a[1].truthy() ? a.text(0) : tui::escape(a.text(0)), {.style = a.text(2), .newline = a[3].truthy()});
  });
  expose("console.write", [](Args a) {
    const std::string chunk = a[0].plain().str();
    if (const auto region = console().region(); !region || !region->defer(chunk)) console().write(chunk);
  });
  expose("console.rule", [](Args) { console().rule(); });
  expose("console.clear", [](Args) { console().clear(); });
  expose("console.width", [](Args) { return console().width(); });
  expose("console.unavailable", [](Args a) {
    console().print_format(
        "[yellow]Python could not be loaded, so project files, hook functions, skill tools and extensions will not "
        "run: {}[/]",
        a.text(0));
  });
}

void expose_configuration() {
  expose("config.get", [](Args a) { return foundation::get_runtime_config(a.text(0)); });
  expose("config.set", [](Args a) { return foundation::set_runtime_config(a.text(0), a[1].json()); });
  expose("config.list", [](Args) { return foundation::list_runtime_config(); });
  expose("config.reset", [](Args a) {
    a[0].is_none() ? foundation::reset_runtime_config() : foundation::reset_runtime_config(a.text(0));
  });

  expose("policy.get_config", [](Args) { return safety::get_config()->values; });
  expose("policy.reload_config", [](Args) { return safety::reload_config()->values; });
  expose("policy.register_contributor",
         [](Args a) { safety::register_policy_contributor(a.text(0), contributor_of(a[1], a[2])); });
  expose("policy.unregister_contributor", [](Args a) { return safety::unregister_policy_contributor(a.text(0)); });
  expose("policy.contributors", [](Args) { return safety::policy_contributors(); });

  expose("context_router.register_group",
         [](Args a) { tools::register_group(a[0].json().strings(), a[1].json().strings()); });
  expose("context_router.unregister_group", [](Args a) { tools::unregister_group(a[0].json().strings()); });
}

}  // namespace qorvane::extensions
