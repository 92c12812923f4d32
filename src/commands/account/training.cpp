// `/training`: two independent switches. One lets the gateway retain what it serves; the other keeps a
// copy of every exchange on this machine.

#include "gateway/training.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/lists.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "foundation/settings.hpp"
#include "gateway/profiles.hpp"
#include "memory/signals/training_store.hpp"
#include "tui/console.hpp"
#include "ui/blocking.hpp"
#include "ui/line_input.hpp"

namespace qorvane::commands {
namespace {

namespace store = memory::training_store;
using tui::console;

// show_samples leaves out the kinds beyond this many.
constexpr size_t max_kinds_shown = 12;

void print_switch(std::string_view name, bool on) {
  console().print_text(fmt::format("{}: {}", name, on ? "on" : "off"), on ? "green" : "yellow");
}

/// Reads the account's consent, or with an `update` changes it. A failure is printed, and gives no value.
std::optional<Json> control_request(const Json& session, std::string_view activity, const Json& update = {}) {
  // Without an update the body is null and the method stays as gateway_request set it. With one,
  // PUT is set explicitly.
  net::HttpRequest request =
      gateway::gateway_request(gateway::get_backend_profile(), session, "/api/data-controls/training", update);
  if (!update.is_null()) request.method = "PUT";
  request.timeout = 10s;
  net::HttpResponse response;
  try {
    // Lives only inside the try block, so the spinner has ended before any message below is
    // printed.
    const auto spinner = ui::safe_status(activity);
    response = net::fetch(request);
  } catch (const Error& error) {
    console().print_format("[red]Could not reach training-data controls: {}[/]", error.what());
    return std::nullopt;
  }
  // An error page need not be JSON. It then parses to null, neither title nor detail is found, and
  // the message falls back to the status, such as "HTTP 502".
  Json body = Json::parse_or_null(response.body);
  // Integer division accepts 200 to 299. A successful reply with an unreadable body still returns
  // a value, holding null, so callers that test the optional see success.
  if (response.status / 100 == 2) return body;
  console().print_format("[red]Training-data control failed: {}[/]",
                         body["title"].str_or(body["detail"].str_or(fmt::format("HTTP {}", response.status))));
  return std::nullopt;
}

// A reply without the field counts as available; sharing is refused when the gateway says false.
bool is_collecting(const Json& consent) { return consent["collection_available"].as_bool(true); }

void show_sharing(const Json& consent) {
  print_switch("Training-data sharing", consent["enabled"].truthy());
  console().print_format("[dim]Collection service: {}[/]", is_collecting(consent) ? "available" : "unavailable");
  if (consent["scope"].truthy()) console().print_format("[dim]Scope: {}[/]", consent["scope"].text());
  console().print_format("[dim]Local capture (separate switch): {} · /training local[/]",
                         gateway::local_training_enabled() ? "on" : "off");
}

void set_sharing(const Json& session, const Json& consent, bool on) {
  // Only turning on is refused. Turning off goes through even when collection is unavailable, so
  // consent can be withdrawn at any time.
  if (on && !is_collecting(consent)) {
    return console().print(
        "[red]Training-data collection is not configured on the Gateway; sharing was not enabled.[/]");
  }
  // The notice version, and the scope when turning on, are returned exactly as cloud_command has
  // just read them. Turning off confirms no scope.
  Json update = Json::object({{"enabled", on}, {"notice_version", consent["notice_version"].text()}});
  if (on) update.set("confirm_scope", consent["scope"].text());
  // control_request has already printed the failure, and no success may be claimed after it.
  if (!control_request(session, "Saving training-data preference…", update)) return;
  console().print(on ? "[green]Training-data sharing is on.[/]\n[dim]Qorvane may retain model inputs and outputs "
                       "actually observed by the Gateway for review and training. Use /training off to stop future "
                       "collection.[/]"
                     : "[green]Training-data sharing is off. No new interactions will be retained. Previously "
                       "collected training data remains in the versioned dataset.[/]");
}

void cloud_command(const std::string& action, const Json& session) {
  // Both checks come before the first request, so nothing is sent for another backend or without a
  // signed-in user.
  if (!gateway::get_backend_profile().sends_qorvane_credentials()) {
    return console().print("[yellow]Training-data controls are available only with the official Qorvane backend.[/]");
  }
  if (!session["userId"].truthy()) {
    return console().print("[yellow]Log in with /login before changing training-data sharing.[/]");
  }
  // Read for "on" and "off" too, since set_sharing needs the current notice version, scope and
  // availability.
  const auto consent = control_request(session, "Checking training-data sharing…");
  if (!consent) return;
  if (action == "status") return show_sharing(*consent);
  set_sharing(session, *consent, action == "on");
}

// Divides by 1024 until the value drops below it. 1536 gives "1.5KB", and 5242880 passes KB as
// 5120 and gives "5.0MB". GB is the last unit, so larger sizes just grow: 2 TB reads "2048.0GB".
std::string format_bytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  double size = static_cast<double>(bytes) / 1024;
  for (const char* unit : {"KB", "MB"}) {
    if (size < 1024) return fmt::format("{:.1f}{}", size, unit);
    size /= 1024;
  }
  return fmt::format("{:.1f}GB", size);
}

void show_samples(const store::Stats& stats) {
  console().print_format("[dim]{} · {} · {}[/]", count_noun(stats.rows, "sample"),
                         count_noun(stats.trajectories, "trajectory", "trajectories"), format_bytes(stats.bytes));
  // The span needs both ends; with either one missing the line is left out.
  if (stats.oldest && stats.newest) {
    console().print_format("[dim]Span: {} → {}[/]", format_local("%Y-%m-%d", *stats.oldest),
                           format_local("%Y-%m-%d", *stats.newest));
  }
  for (const auto& [kind, count] : first_items(stats.by_kind, max_kinds_shown)) {
    console().print_text(fmt::format("  {:<20}{}", kind, count), "dim");
  }
}

void show_store() {
  print_switch("Local training capture", gateway::local_training_enabled());
  console().print_format("[dim]Store: {}[/]", store::db_path().native());
  const store::Stats stats = store::stats();
  if (stats.rows > 0) {
    show_samples(stats);
  } else {
    console().print("[dim]No samples captured yet.[/]");
  }
  // Drops and errors are shown outside the branch above, because an empty store may be empty for
  // exactly these reasons.
  if (stats.dropped > 0) console().print_format("[yellow]{} samples dropped (write queue full).[/]", stats.dropped);
  if (!stats.error.empty()) console().print_format("[yellow]Last capture error: {}[/]", stats.error);
}

void set_capture(bool on) {
  foundation::save_config(foundation::load_config().set("training_local", on));
  // Has to follow the save: the enabled state is cached, and dropping it earlier could let the old
  // setting be read back in.
  gateway::invalidate_local_training_cache();
  if (!on) {
    return console().print(
        "[green]Local training capture is off.[/]\n"
        "[dim]Samples already on disk are kept — /training local purge deletes them.[/]");
  }
  console().print_format(
      "[green]Local training capture is on.[/]\n[dim]Model inputs and outputs from this CLI are written to {} and are "
      "never uploaded by qorvane_cli. This is independent of /training on|off, which controls what the Gateway "
      "retains.[/]",
      store::db_path().native());
}

void purge_store() {
  // Counted first, so that the question can name the number and an empty store asks nothing.
  const int64_t rows = store::stats().rows;
  if (rows == 0) return console().print("[dim]No local training samples to delete.[/]");
  if (!ui::confirm_line(fmt::format("Delete all {} local training samples? [y/N] ", rows)))
    return console().print("[yellow]Kept.[/]");
  // The number comes from the purge itself and may differ from the one in the question if samples
  // arrived while it waited.
  console().print_format("[green]Deleted {} samples.[/]", store::purge());
}

void export_store(const std::string& target) {
  // The path is expanded for writing, but the reply repeats it as typed. A count of zero covers
  // both an empty store and a failed write, hence the double wording below.
  const int64_t count = store::export_jsonl(expand_user(target));
  if (count > 0) return console().print_format("[green]Wrote {} samples to {}.[/]", count, target);
  console().print("[yellow]Nothing exported — the local store is empty or the path is not writable.[/]");
}

void local_command(const std::string& action, const std::string& target) {
  // Arguments are checked before anything is flushed or changed, so a mistyped action has no
  // effect.
  if (!is_one_of(action, {"status", "on", "off", "purge", "export"})) {
    throw SlashCommandUsageError("Usage: /training local [status|on|off|purge|export <file>]");
  }
  if (action == "export" && target.empty()) throw SlashCommandUsageError("Usage: /training local export <file.jsonl>");
  if (action == "on" || action == "off") return set_capture(action == "on");
  // Samples still queued have to reach the store first, or status would miscount, an export would
  // miss them and a purge could be followed by their arrival. Switching on or off returns before
  // this and needs no flush.
  store::flush();
  try {
    if (action == "status") show_store();
    if (action == "purge") purge_store();
    if (action == "export") export_store(target);
  } catch (const Error& error) {
    console().print_format("[red]Local training {} failed: {}[/]", action, error.what());
  }
}

void cmd_training(Invocation& call) {
  const std::string action = call.subcommand("status");
  // "/training local" alone means status. The action is lowercased, but the file name keeps its
  // case, which matters on many file systems.
  if (action == "local") return local_command(or_default(to_lower(call.arg(1)), "status"), trim(call.arg(2)));
  if (!is_one_of(action, {"status", "on", "off"})) {
    throw SlashCommandUsageError("Usage: /training [status|on|off|local ...]");
  }
  cloud_command(action, call.repl.sign_in);
}

}  // namespace

void register_training_command() {
  // These complete the word after "local"; the list matches the actions that local_command
  // accepts.
  const Provider local_actions = static_candidates({{"status", "Samples captured on this machine"},
                                                    {"on", "Start keeping a local copy"},
                                                    {"off", "Stop keeping a local copy"},
                                                    {"purge", "Delete every local sample"},
                                                    {"export", "Write the local store to a .jsonl file"}});
  register_command("/training", {cmd_training, {{"local", local_actions}}});
}

}  // namespace qorvane::commands
