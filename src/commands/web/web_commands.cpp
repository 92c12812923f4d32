// /web and /identity: what web search and fetch are set up to do, and the saved logins.

#include "base/text.hpp"
#include "commands/families.hpp"
#include "commands/registry.hpp"
#include "commands/replies.hpp"
#include "commands/web/tool_calls.hpp"
#include "foundation/runtime_config.hpp"
#include "net/url.hpp"
#include "tui/console.hpp"
#include "tui/table.hpp"
#include "ui/blocking.hpp"
#include "web/browser/registry.hpp"
#include "web/browser/stack.hpp"
#include "web/cookies.hpp"
#include "web/identities.hpp"
#include "web/search.hpp"

namespace qorvane::commands {
namespace {

using foundation::config_flag;
using foundation::config_text;
using tui::console;

void show_status() {
  const web::EngineRegistry registry = web::load_engine_registry();
  Strings chain;
  for (const std::string& name : registry.chain) {
    const std::string reason = web::engine_unusable(registry.engines.at(name));
    chain.push_back(reason.empty() ? name : name + " (" + reason + ")");
  }
  const std::string proxy = config_text("search_proxy");
  // A long value folds under its own column, never under the labels.
  tui::Table rows({{.no_wrap = true}, {}},
                  {.title = "Web search and fetch", .show_header = false, .gap = 4, .indent = 2});
  const auto row = [&](const char* label, const std::string& value) { rows.add_row({label, tui::escape(value)}); };
  row("chain", join(chain, " → "));
  row("engines", web::engines_file().native());
  row("proxy", proxy.empty() ? std::string("none (the environment's, if any)")
                             : proxy + " · mode " + config_text("search_proxy_mode"));
  row("cookies", config_flag("search_cookie_enabled") ? fmt::format("kept, {} domain(s)", web::cookie_summary().size())
                                                      : std::string("not kept (search_cookie_enabled)"));
  row("fetch", fmt::format("render {} · archive {} · local sites {}", config_text("fetch_render"),
                           config_flag("fetch_wayback") ? "on" : "off",
                           config_flag("web_local_access") ? "allowed" : "refused"));
  row("browser", !web::browser_available()    ? std::string("not installed (chromium)")
                 : web::live_view_available() ? std::string("chromium with a live view")
                                              : std::string("chromium, headless only"));
  console().print(rows);
  for (const std::string& problem : registry.errors) console().print_format("  [yellow]{}[/]", problem);
}

void show_engines(const Strings& words) {
  if (words.size() > 1 && to_lower(words[1]) == "init") {
    const auto [path, written] = web::write_starter_engines();
    console().print_format(
        written ? "[green]Wrote a starter engine file: {}[/]" : "{} exists already; it was left alone.", path.native());
    return;
  }
  const web::EngineRegistry registry = web::load_engine_registry();
  for (const auto& [name, engine] : registry.engines) {
    const std::string reason = web::engine_unusable(engine);
    console().print_format("  {:<16} {:<8} {}{}", name, engine.kind, engine.describe,
                           reason.empty() ? std::string() : " — " + reason);
  }
  for (const std::string& problem : registry.errors) console().print_format("  [yellow]{}[/]", problem);
  if (!exists(web::engines_file()))
    console().print("[dim]/web engines init writes a starter file for engines of your own.[/]");
}

void probe(const Strings& words) {
  const web::EngineRegistry registry = web::load_engine_registry();
  const Strings engines = words.size() > 1 ? Strings{words[1]} : registry.chain;
  for (const std::string& name : engines) {
    const TimePoint start = Clock::now();
    const Json outcome = ui::run_cancellable_blocking([name](const Event& cancel) {
      return web::search({.query = "qorvane cli", .max_results = 3, .engines = {name}, .cancel = cancel});
    });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (outcome["ok"].as_bool()) {
      console().print_format("  [green]{}[/]: {} result(s) in {:.1f} s", name, outcome["result"].size(), seconds);
    } else {
      console().print_format("  [red]{}[/]: {}", name, outcome["attempts"][0]["result"].str_or(outcome["error"].str()));
    }
  }
}

void show_cookies(const Strings& words) {
  if (words.size() > 1 && to_lower(words[1]) == "clear") {
    const int removed = web::clear_cookies(words.size() > 2 ? words[2] : "");
    console().print_format("Removed {} cookie(s).", removed);
    return;
  }
  const auto summary = web::cookie_summary();
  if (!config_flag("search_cookie_enabled"))
    console().print("[dim]Cookies are not kept: /config search_cookie_enabled true[/]");
  if (summary.empty()) return console().print("No stored clearance cookies.");
  for (const auto& [domain, count] : summary) console().print_format("  {:<32} {} cookie(s)", domain, count);
}

void cmd_web(Invocation& call) {
  std::string action = call.subcommand("status");
  // Under its alias the words after the command may be the query itself.
  const bool known = is_one_of(action, {"status", "engines", "test", "cookies", "try"});
  if (call.action == "/search" && !known) {
    return unless_cancelled("Cancelled.", [&] {
      print_tool_result(call_tool_for_user("web.search", Json::object({{"query", trim(call.raw_args)}}), "Searching"));
    });
  }
  unless_cancelled("Cancelled.", [&] {
    if (action == "status") return show_status();
    if (action == "engines") return show_engines(call.args);
    if (action == "test") return probe(call.args);
    if (action == "cookies") return show_cookies(call.args);
    if (action == "try") {
      const std::string query = trim(call.raw_args.substr(call.raw_args.find("try") + 3));
      if (query.empty()) throw SlashCommandUsageError("Usage: /web try <query>");
      return print_tool_result(call_tool_for_user("web.search", Json::object({{"query", query}}), "Searching"));
    }
    throw SlashCommandUsageError("Usage: " + find_command_spec("/web")->usage);
  });
}

void list_identities() {
  const auto names = web::identity_names();
  if (names.empty()) return console().print("No saved logins. /identity capture <name> saves the browser's.");
  for (const std::string& name : names) {
    const auto identity = web::find_identity(name);
    if (!identity) continue;
    console().print_format("  {:<20} {} · captured {}", name, join(identity->domains, ", "),
                           format_local("%Y-%m-%d %H:%M", identity->captured_at));
  }
}

void capture_identity(const Strings& words) {
  if (words.size() < 2) throw SlashCommandUsageError("Usage: /identity capture <name> [domains]");
  const std::string& name = words[1];
  if (!web::valid_identity_name(name))
    throw SlashCommandUsageError("A login's name is letters, digits, '.', '_' and '-'.");
  const web::SessionPtr session = web::get_latest_browser_session();
  if (!session) {
    console().print(
        "[yellow]No browser session is open. Open the site in a browser session, sign in there through "
        "its live view, then capture.[/]");
    return;
  }
  Json page;
  session->run([&](web::Page& view) {
    page = Json::object({{"url", view.url()}, {"cookies", view.call("Network.getAllCookies")["cookies"]}});
    return Json();
  });
  const auto url = net::Url::parse(page["url"].str());
  Strings domains = words.size() > 2 ? split_words(replace_all(words[2], ",", " ")) : Strings{};
  if (domains.empty() && url) domains.push_back(url->host);
  if (domains.empty()) return console().print("[red]The browser shows no site: name the domains.[/]");
  web::Identity identity{.name = name, .domains = domains, .captured_at = unix_time(), .check_url = page["url"].str()};
  for (const Json& cookie : page["cookies"].items()) {
    if (!web::host_in_domains(trim(cookie["domain"].str(), "."), domains)) continue;
    Json kept = Json::object(
        {{"name", cookie["name"]}, {"value", cookie["value"]}, {"domain", trim(cookie["domain"].str(), ".")}});
    if (cookie["secure"].as_bool()) kept.set("secure", true);
    identity.cookies.push_back(std::move(kept));
  }
  web::save_identity(identity);
  console().print_format("[green]Saved the login '{}' for {} ({} cookie(s)).[/]", name, join(domains, ", "),
                         identity.cookies.size());
}

void cmd_identity(Invocation& call) {
  const std::string action = call.subcommand("list");
  if (action == "list") return list_identities();
  if (action == "capture") return capture_identity(call.args);
  if (action != "delete" && action != "check")
    throw SlashCommandUsageError("Usage: " + find_command_spec("/identity")->usage);
  if (call.args.size() < 2) throw SlashCommandUsageError(fmt::format("Usage: /identity {} <name>", action));
  if (action == "delete") {
    console().print_format(
        web::delete_identity(call.args[1]) ? "Deleted the login '{}'." : "[yellow]No saved login is named '{}'.[/]",
        call.args[1]);
    return;
  }
  if (!has_item(web::identity_names(), call.args[1])) {
    return console().print_format("[yellow]No saved login is named '{}'.[/]", call.args[1]);
  }
  unless_cancelled("Cancelled.", [&] {
    print_tool_result(call_tool_for_user("identity.check", Json::object({{"name", call.args[1]}}), "Checking"));
  });
}

Candidates engine_rows() {
  const web::EngineRegistry registry = web::load_engine_registry();
  Candidates rows;
  for (const auto& [name, engine] : registry.engines) {
    rows.push_back({name, or_default(engine.describe, or_default(engine.kind, "engine"))});
  }
  return rows;
}

Candidates cookie_domain_rows() {
  Candidates rows;
  for (const auto& [domain, count] : web::cookie_summary())
    rows.push_back({domain, fmt::format("{} cookie(s)", count)});
  return rows;
}

Candidates identity_rows() {
  Candidates rows;
  for (const std::string& name : web::identity_names()) rows.push_back({name, "saved login"});
  return rows;
}

}  // namespace

void register_web_commands() {
  register_command(
      "/web",
      {cmd_web,
       {{"engines", static_candidates({{"init", "Write a starter engine file"}})},
        {"test", cached_candidates(engine_rows)},
        {"cookies", static_candidates({{"list", "Show stored clearance cookies"}, {"clear", "Delete stored cookies"}})},
        {"cookies clear", cached_candidates(cookie_domain_rows)}}});
  register_command("/identity", {cmd_identity, {{"check|delete|capture", cached_candidates(identity_rows)}}});
}

}  // namespace qorvane::commands
