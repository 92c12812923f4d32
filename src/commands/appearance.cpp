#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "foundation/preferences.hpp"
#include "foundation/runtime_config.hpp"
#include "tui/console.hpp"
#include "ui/theme.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

/// The one argument when it is among `choices`; otherwise the usage line is printed.
template <class Choices>
std::optional<std::string> chosen(const Invocation& call, std::string_view command, const Choices& choices) {
  std::string choice = trim(call.subcommand());
  if (call.args.size() == 1 && has_item(choices, choice)) return choice;
  console().print_text(fmt::format("Usage: {} [{}]", command, join(choices, "|")), "error");
  return std::nullopt;
}

void set_and_save(std::string_view key, const std::string& value) {
  foundation::set_runtime_config(key, value);
  foundation::preferences::set_ui_preference(key, value);
}

void cmd_theme(Invocation& call) {
  if (call.args.empty()) {
    std::string shown = or_default(foundation::config_text("theme"), "auto");
    if (shown == "auto") shown += fmt::format(" ({} terminal)", to_string(console().theme()->mode()));
    return console().print_format("[muted]Theme is [bold]{}[/]. Use /theme auto|dark|light|mono.[/]", shown);
  }
  const auto name = chosen(call, "/theme", ui::THEMES);
  if (!name) return;
  set_and_save("theme", *name);
  const tui::ThemeMode mode = ui::apply_ui_theme(*name, true);
  if (name == "auto") {
    console().print_format("[success]Theme follows your terminal: {} background.[/]", to_string(mode));
  } else {
    console().print_format("[success]Theme changed to {}.[/]", *name);
    ui::warn_theme_mismatch(*name);
  }
  ui::restore_typeahead();
}

void cmd_stream(Invocation& call) {
  if (call.args.empty()) {
    return console().print_format("[muted]Streaming preview is [bold]{}[/]. Use /stream off|one|detail.[/]",
                                  or_default(foundation::config_text("stream_preview"), "one"));
  }
  const auto mode = chosen(call, "/stream", Strings{"off", "one", "detail"});
  if (!mode) return;
  set_and_save("stream_preview", *mode);
  console().print_format("[success]Streaming preview: {}.[/]", mode == "off"   ? "status only"
                                                               : mode == "one" ? "one fixed preview row"
                                                                               : "three fixed preview rows");
}

}  // namespace

void register_appearance_commands() {
  register_command("/theme", {cmd_theme});
  register_command("/stream", {cmd_stream});
}

}  // namespace qorvane::commands
