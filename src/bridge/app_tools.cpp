/*
 * Binds the app.* tools, through which an agent lists, writes, trusts, starts and stops hosted
 * applications. Handlers that need a manifest discover it afresh from the context's directory, so
 * an edit on disk counts from the next call. Starting leads through trust: app_start uses the same
 * request as app.trust.request and launches only after it succeeded. Stopping and revoking go by
 * name alone, so they still work once the manifest file is gone.
 */
#include "bridge/app_tools.hpp"

#include "bridge/app_host.hpp"
#include "bridge/app_launcher.hpp"
#include "engine/tool_scope.hpp"
#include "foundation/json_store.hpp"
#include "runtime/tool_registry.hpp"
#include "terminal/driven_instance.hpp"

namespace qorvane::bridge {
namespace {

using runtime::tool_error;
using runtime::ToolCtx;
using runtime::ToolFields;
using runtime::ToolResult;

/// A success whose fields stand at the top of the record: without a `result`, the model reads them all.
ToolResult record(ToolFields fields) {
  ToolResult result = Json::object({{"ok", true}});
  for (const auto& [name, field] : fields) result.set(name, field);
  return result;
}

// Either manifest is set, or failure holds the error to hand back; callers test manifest first and
// read failure only when it is empty.
struct Lookup {
  std::optional<apps::AppManifest> manifest;
  ToolResult failure;
};

// Where both scopes define the name, this finds the project's manifest, which shadows the user's.
Lookup look_up(const Json& args, ToolCtx& ctx) {
  const std::string name = runtime::text_arg(args, "name");
  if (name.empty()) return {{}, runtime::missing_argument("name")};
  apps::Discovery found = apps::discover_manifests(ctx.directory());
  const auto entry = found.manifests.find(name);
  if (entry == found.manifests.end()) return {{}, tool_error(fmt::format("no application named '{}'", name))};
  return {std::move(entry->second), {}};
}

ToolResult app_list(const Json& /*args*/, ToolCtx& ctx) {
  const apps::Discovery found = apps::discover_manifests(ctx.directory());
  Json rows = Json::array();
  for (const auto& [name, manifest] : found.manifests) {
    // Trust is looked up for the manifest, running for the name only, so a manifest edited after
    // its launch can show as running and not trusted.
    rows.push_back(Json::object({{"name", name},
                                 {"scope", manifest.scope},
                                 {"description", manifest.description},
                                 {"persistence", manifest.persistence},
                                 {"port", manifest.port ? Json(*manifest.port) : Json()},
                                 {"app_url", manifest.app_url},
                                 {"trusted", apps::is_trusted(manifest)},
                                 {"running", apps::app_running(name)}}));
  }
  ToolResult result = record({{"apps", rows}});
  // Set only when there is something to tell, so that a manifest missing from the rows can be
  // explained.
  if (!found.problems.empty()) {
    Json problems = Json::array();
    for (const std::string& problem : found.problems) problems.push_back(problem);
    result.set("problems", std::move(problems));
  }
  return result;
}

ToolResult app_manifest_get(const Json& args, ToolCtx& ctx) {
  const Lookup found = look_up(args, ctx);
  if (!found.manifest) return found.failure;
  const apps::AppManifest& manifest = *found.manifest;
  return record({{"manifest", manifest.raw},
                 {"scope", manifest.scope},
                 {"source", manifest.source},
                 {"trusted", apps::is_trusted(manifest)},
                 {"running", apps::app_running(manifest.name)}});
}

/// Always asks, and offers no standing approval: trust is the user's decision for this content alone.
ToolResult request_trust(const apps::AppManifest& manifest, const std::string& note, ToolCtx& ctx) {
  // Comes before the check on who started the program, so an application trusted earlier can still
  // be started from a program that an agent drives.
  if (apps::is_trusted(manifest)) return record({{"already_trusted", true}});
  // Whoever answers a program that an agent drives may be that agent.
  if (terminal::started_by_agent()) {
    return tool_error(
        "trusting an application needs a person, and this program was started by an agent; trust it with /app trust "
        "in a qorvane-cli you started yourself");
  }
  const std::string no_channel = "trusting requires user approval but no approval channel is available";
  const auto& deps = ctx.deps;
  // The confirmation channel is preferred and the command approval one is the fallback; with
  // neither, ask is empty and the request ends below.
  const runtime::LoopDeps::CommandApproval ask =
      !deps ? nullptr : (deps->request_confirmation ? deps->request_confirmation : deps->request_command_approval);
  if (!ask) return tool_error(no_channel);
  // The whole manifest is shown because the approval is for exactly this content.
  std::string detail =
      "Trust this hosted application and its authenticated bridge, including files, shell, terminals and agent "
      "operations. This trust covers start/stop until the manifest changes. Manifest:\n" +
      manifest.raw.pretty();
  if (!trim(note).empty()) detail = trim(note) + "\n\n" + detail;
  // Starts as false, so a question that fails with an exception counts as not approved.
  bool approved = false;
  best_effort("ask to trust an application", [&] { approved = ask("app.trust " + manifest.name, detail); });
  // With nobody there to answer, the refusal is reported as a missing channel, not as a decision
  // of the user, and carries no user_denied flag.
  if (!approved && deps->nobody_to_ask()) return tool_error(no_channel);
  if (!approved) return tool_error("user denied the trust request", {{runtime::result_flag::user_denied, true}});
  apps::trust(manifest);
  return record({{"trusted", manifest.name}});
}

ToolResult app_trust_request(const Json& args, ToolCtx& ctx) {
  const Lookup found = look_up(args, ctx);
  if (!found.manifest) return found.failure;
  return request_trust(*found.manifest, runtime::text_arg(args, "note"), ctx);
}

ToolResult app_start(const Json& args, ToolCtx& ctx) {
  const Lookup found = look_up(args, ctx);
  if (!found.manifest) return found.failure;
  const apps::AppManifest& manifest = *found.manifest;
  if (!apps::is_trusted(manifest)) {
    // Both a new approval and an existing trust come back with ok true. Any other result is
    // returned unchanged, so the caller still sees whether the user said no.
    ToolResult asked = request_trust(manifest, {}, ctx);
    if (!asked["ok"].as_bool()) return asked;
  }
  // Also true for an instance that is still starting, so this answer does not promise that the
  // application is ready.
  if (apps::app_running(manifest.name)) return record({{"already_running", true}});
  // The application's agents are the caller's hires: none may use a tool that the caller's own lists leave out.
  const Json runtime = apps::launch_app(manifest, true, engine::written_tool_limit(*ctx.state, ctx.agent_id));
  const std::string status = runtime["status"].str();
  if (runtime.is_null() || status == "error" || status == "exited" || status == "timeout") {
    // Null means that this call started nothing, so there is nothing to close. After the other
    // outcomes the sub-terminal is still registered, and after "error" or "timeout" its instance
    // may still run.
    if (!runtime.is_null()) apps::close_app(manifest.name);
    return tool_error(fmt::format("could not start '{}' in a sub-terminal", manifest.name), {{"runtime", runtime}});
  }
  // The bridge's token stands for the page, which may approve what the bridge runs: the model never reads it.
  Json shown = runtime;
  shown.erase("token");
  shown.erase("open_url");
  return record({{"status", or_default(status, "starting")}, {"runtime", shown}});
}

ToolResult app_stop(const Json& args, ToolCtx& /*ctx*/) {
  const std::string name = runtime::text_arg(args, "name");
  if (name.empty()) return runtime::missing_argument("name");
  if (!apps::app_running(name)) return tool_error(fmt::format("'{}' is not running", name));
  // The terminal can go away between the check above and this call; close_app then finds nothing
  // and returns false.
  if (!apps::close_app(name)) return tool_error(fmt::format("could not stop '{}'", name));
  return record({{"stopped", name}});
}

ToolResult app_manifest_put(const Json& args, ToolCtx& ctx) {
  const std::string scope = runtime::text_arg(args, "scope", "project");
  if (scope != "project" && scope != "user") return tool_error("scope must be project or user");
  const Json& given = args["manifest"];
  const Path directory = scope == "project" ? apps::project_manifest_dir(ctx.directory()) : apps::user_manifest_dir();
  // The path is needed as the manifest's source before the name has been checked. A name that is
  // no string becomes empty, giving ".json" as the file name, but nothing is written until
  // parse_manifest accepts the manifest.
  const std::string name = given["name"].is_string() ? given["name"].str() : std::string();
  const Path target = directory / (name + ".json");
  auto [manifest, reason] = apps::parse_manifest(given, target.string(), scope);
  if (!manifest) return tool_error(reason);
  // Reached only with an accepted manifest, so a refused one leaves neither folder nor file
  // behind. Folder and file are for their owner only.
  make_dirs(directory, 0700);
  foundation::save_json_atomic(target, manifest->raw, {.mode = 0600});
  // Writing grants no trust: changed content has to be approved anew before app_start launches it.
  // A running instance is left alone, which restart_required tells the caller.
  return record({{"source", target.string()},
                 {"manifest", manifest->raw},
                 {"trusted", apps::is_trusted(*manifest)},
                 {"restart_required", apps::app_running(manifest->name)}});
}

ToolResult app_trust_revoke(const Json& args, ToolCtx& /*ctx*/) {
  const Json& name = args["name"];
  // Borrows the manifest parser for its name rule. The object holds nothing but a name, so a
  // refusal for another reason is ignored and only one that starts with "name" counts.
  const auto [manifest, reason] = apps::parse_manifest(Json::object({{"name", name}}), "", "user");
  if (!name.is_string() || (!manifest && reason.starts_with("name"))) return tool_error("invalid application name");
  // False is still a success: the name was valid, but revoke reported nothing revoked. A running
  // instance is not stopped by this.
  const bool revoked = apps::revoke(name.str());
  return record({{"revoked", revoked}});
}

}  // namespace

// The handlers are local to this unit, so this binding is the only way to reach them; it has to
// run before the tools can be called.
void register_app_tools() {
  runtime::bind_tools("app", {{"app.list", app_list},
                              {"app.manifest.get", app_manifest_get},
                              {"app.manifest.put", app_manifest_put},
                              {"app.trust.request", app_trust_request},
                              {"app.trust.revoke", app_trust_revoke},
                              {"app.start", app_start},
                              {"app.stop", app_stop}});
}

}  // namespace qorvane::bridge
