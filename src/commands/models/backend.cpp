// /backend: which gateway this terminal talks to.

#include "base/env.hpp"
#include "base/lists.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "tui/widgets.hpp"
#include "ui/select_dialog.hpp"

namespace qorvane::commands {
namespace {

using gateway::BackendProfile;
using tui::console;

void show_status() {
  // The profile is read once, so the fields of one panel describe the same backend.
  const BackendProfile profile = gateway::get_backend_profile();
  console().print(tui::InlineSection(
      tui::markup(
          "Profile: {}\nKind: {}\nURL: {}\nBilling: {}\nSends Qorvane credentials: {}\nModel route: {} (/model route)",
          profile.name, to_string(profile.kind), profile.base_url, profile.billing_label(),
          profile.sends_qorvane_credentials() ? "True" : "False", gateway::routes::selected_name()),
      "Backend"));
}

void list_backends() {
  const std::string active = gateway::get_backend_profile().name;
  for (const BackendProfile& profile : gateway::list_profiles()) {
    // The bracketed kind goes in as an argument, because square brackets in the pattern itself are
    // markup tags. The star depends on comparing names, so a profile is known here by its name.
    console().print_format("{} [bold]{}[/] {} {} [dim]{}[/]", profile.name == active ? "*" : " ", profile.name,
                           fmt::format("[{}]", to_string(profile.kind)), profile.base_url, profile.billing_label());
  }
}

/// Empty when none was chosen.
std::string choose_backend() {
  // names and rows are filled in the same loop and must stay in step: the dialog returns a
  // position in rows, which is then used to look up the profile name in names.
  const std::string active = gateway::get_backend_profile().name;
  Strings names;
  std::vector<ui::Choice> rows;
  for (const BackendProfile& profile : gateway::list_profiles()) {
    names.push_back(profile.name);
    rows.push_back({radio_label(profile.name, profile.name == active),
                    tui::markup("{} · {} · {}", to_string(profile.kind), profile.base_url, profile.billing_label())});
  }
  const auto index =
      ui::choose_record(rows, "Select Backend", {.selected_index = position_or_first(names, active), .search = true});
  return index ? names[*index] : "";
}

// Both ways of naming a backend end here, typed or picked. An empty name is how choose_backend
// reports a cancelled dialog. The environment check comes before set_active, so no profile is
// switched while the variable holds text; a variable of nothing but spaces does not block the
// switch.
void use_backend(const std::string& name) {
  if (name.empty()) return console().print("[dim]Backend selection cancelled.[/]");
  if (!is_blank(env::get("QORVANE_BACKEND"))) {
    return console().print("[red]QORVANE_BACKEND currently overrides profiles; unset it first.[/]");
  }
  print_outcome(gateway::set_active(name));
}

void cmd_backend(Invocation& call) {
  const std::string action = call.subcommand("status");
  if (action == "status") return show_status();
  if (action == "list") return list_backends();
  if (action == "use") {
    // args[0] is the word "use" itself, so the name is args[1], and words after it are ignored.
    // Without a name the dialog opens, provided can_offer agrees for the number of profiles.
    if (call.args.size() > 1) return use_backend(call.args[1]);
    if (!can_offer(gateway::list_profiles().size(), "No backend profile.", "/backend use <name>")) return;
    return use_backend(choose_backend());
  }
  if (action == "config") return console().print_text(gateway::ensure_template().native());
  throw SlashCommandUsageError("Usage: /backend [status|list|use <name>|config]");
}

Candidates backend_names() {
  Candidates rows;
  for (const BackendProfile& profile : gateway::list_profiles()) {
    rows.push_back({profile.name, fmt::format("{} · {}", to_string(profile.kind), profile.base_url)});
  }
  return rows;
}

}  // namespace

void register_backend_command() {
  register_command("/backend", {cmd_backend, {{"use", cached_candidates(backend_names)}}});
}

}  // namespace qorvane::commands
