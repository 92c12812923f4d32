/*
 * Turns the JSON list of MCP servers into checked configurations and writes a starter file on
 * request. Loading first settles the path, then requires a private regular file, then parses;
 * parsing can also be run alone on text the caller already holds. An entry that breaks a rule is
 * dropped whole while its neighbours survive, so callers see a shorter list and not an error.
 */
#include "tools/mcp/config.hpp"

#include <algorithm>

#include "base/data.hpp"
#include "base/locked.hpp"
#include "base/regex.hpp"
#include "foundation/paths.hpp"
#include "runtime/tool.hpp"

namespace qorvane::tools {
namespace {

constexpr Seconds shortest_call_timeout = 1s;
constexpr Seconds longest_call_timeout = 300s;

Locked<Path> chosen_path;

/// No value unless it is absent or a list of nothing but texts.
std::optional<Strings> text_list(const Json& value) {
  if (!value.is_null() && !value.is_array()) return std::nullopt;
  Strings texts = value.strings();
  // Catches mixed lists: for ["a", 1] one text is extracted from two elements, so the list is
  // refused instead of being silently shortened.
  if (texts.size() != value.size()) return std::nullopt;
  return texts;
}

std::optional<env::Map> environment_from(const Json& value) {
  if (!value.is_null() && !value.is_object()) return std::nullopt;
  env::Map variables;
  for (const auto& [name, setting] : value.members()) {
    if (!setting.is_string() && !setting.is_number() && !setting.is_bool()) return std::nullopt;
    // Numbers and booleans become their JSON spelling, so 8080 is passed on as "8080"; null,
    // arrays and objects make the entry invalid.
    variables[name] = setting.is_string() ? setting.str() : setting.literal();
  }
  return variables;
}

std::optional<McpServerConfig> server_from(const std::string& name, const Json& entry) {
  static const Regex valid_name("[A-Za-z0-9_-]{1,64}");
  const std::string command = trim(entry["command"].str());
  const auto args = text_list(entry["args"]);
  const auto variables = environment_from(entry["env"]);
  const auto capabilities = text_list(entry["capabilities"]);
  if (!valid_name.full_match(name) || command.empty() || !args || !variables || !capabilities) return std::nullopt;
  // One unknown capability rejects the entry. An empty list passes and becomes the single
  // core_other capability below.
  if (!std::ranges::all_of(*capabilities, runtime::is_capability)) return std::nullopt;

  McpServerConfig server{
      .name = name,
      .command = command,
      .args = *args,
      .env = *variables,
      .cwd = entry["cwd"].str(),
      .enabled = runtime::flag_arg(entry, "enabled", true),
      .capabilities = capabilities->empty() ? Strings{runtime::capability::core_other} : *capabilities};
  if (const auto seconds = entry["call_timeout"].to_double()) {
    // Out-of-range values are pulled in, not refused: 0.2 becomes 1s and 900 becomes 300s. Without
    // a number the default of the struct stays.
    server.call_timeout = std::clamp(Seconds(*seconds), shortest_call_timeout, longest_call_timeout);
  }
  return server;
}

}  // namespace

Path mcp_config_path() {
  const Path chosen = chosen_path.get();
  return chosen.empty() ? foundation::account_path(foundation::AccountPath::mcp_file) : chosen;
}

// Made absolute at once, so that a later change of working directory cannot point it elsewhere.
void set_mcp_config_path(const Path& path) { chosen_path.set(absolute_path(path)); }

std::vector<McpServerConfig> load_mcp_config() {
  const Path path = mcp_config_path();
  if (!is_file(path) || !foundation::ensure_private_file(path)) return {};
  return parse_mcp_config(try_read_bytes(path).value_or(""));
}

std::vector<McpServerConfig> parse_mcp_config(std::string_view text) {
  const Json document = Json::parse_or_null(text);
  std::vector<McpServerConfig> servers;
  for (const auto& [name, entry] : document["servers"].members()) {
    if (auto server = server_from(name, entry)) servers.push_back(std::move(*server));
  }
  return servers;
}

std::optional<McpServerConfig> find_mcp_server(std::string_view name, const std::vector<McpServerConfig>& servers) {
  // If names repeat, the first entry wins.
  const auto server = std::ranges::find(servers, name, &McpServerConfig::name);
  if (server == servers.end()) return std::nullopt;
  return *server;
}

Outcome write_mcp_template_config() try {
  const Path path = mcp_config_path();
  // Anything already at the path is left alone and reported as a failure.
  if (entry_exists(path)) return Outcome::failure("already exists: " + path.native());
  write_bytes(path, data_text("templates/mcp.json"), 0600);
  return Outcome::success(path);
} catch (const OsError& error) {
  return Outcome::failure(error.what());
}

}  // namespace qorvane::tools
