/*
 * Runs a single graph node. Inputs are first built from the graph's own inputs, the latest node
 * outputs and the history; run_node then tries the cache and, failing that, runs the bound file on
 * a background thread, once per attempt. That thread hands back its agents and its result through
 * a shared, locked Attempt, while the calling thread waits for completion, cancellation or the
 * time limit. A successful result must still pass contract_violation before it is cached and
 * returned, and a failed one is tried again until the attempts run out.
 */
#include "workflow/zrn/node.hpp"

#include <cmath>
#include <mutex>

#include "base/git.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "foundation/project.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/literal.hpp"
#include "workflow/store/run_store.hpp"
#include "workflow/zrn/scan.hpp"

namespace qorvane::workflow::zrn::detail {
namespace {

// How long a stopped attempt gets to wind down by itself before its agents are aborted one by one.
constexpr Seconds abandon_grace = 2s;

/// What one attempt's thread shares with the waiting one; the thread holds it for as long as it runs.
struct Attempt {
  // Guards both fields below, which the attempt's side writes and run_node reads.
  std::mutex lock;
  // Spawned agent ids without duplicates, kept so that force_abort can reach them.
  Strings agents;
  // Empty until run_zrt_file has returned; if it is still empty when the thread is done, run_node
  // reports "returned no result".
  std::optional<zrt::WorkflowRunResult> result;
};

// Running and hashing both take the path from here, so the cache key describes the file that is
// actually run.
std::string node_path(const Json& node) {
  return node["path"].is_string() && !node["path"].str().empty() ? node["path"].str() : node["file"].str();
}

/// The run's own final message: the text after the step summary that the ZRT runner puts first.
std::string final_message(const zrt::WorkflowRunResult& result) {
  // With summary "sum", the message "log\n\nsum\n\nDone" yields "Done". When the framed summary
  // does not occur, the whole message is the reply.
  const std::string head = "\n\n" + result.summary.value_or("") + "\n\n";
  const size_t at = result.msg.find(head);
  return at == std::string::npos ? result.msg : result.msg.substr(at + head.size());
}

// Each id is handled in its own best_effort call. Unknown agents and those already done, failed or
// aborted are passed over.
void force_abort(const Strings& agent_ids) {
  for (const std::string& id : agent_ids) {
    best_effort("read a node agent's status", [&] {
      const runtime::AgentPtr agent = runtime::get_agent(id);
      if (!agent) return;
      const runtime::AgentStatus status = runtime::guarded(agent->status);
      if (status == runtime::AgentStatus::done || status == runtime::AgentStatus::error ||
          status == runtime::AgentStatus::aborted) {
        return;
      }
      runtime::abort_agent(id);
    });
  }
}

// Six significant digits without trailing zeros, so 90.0 prints as "90" and 0.5 as "0.5".
std::string seconds_text(double seconds) { return fmt::format("{:.6g}", seconds); }

NodeResult failure(std::string message) { return {.ok = false, .msg = message, .reply = message}; }

// Two kinds of nothing are kept apart: nullopt means the text is no output reference, so the
// caller goes on to read it as a literal, while a null Json means a reference to something that
// has no value yet.
std::optional<Json> path_reference(const std::string& text, const Json& latest, const Json& history) {
  const auto reference = scan::output_reference(text);
  if (!reference) return std::nullopt;
  const auto& [node, field, previous] = *reference;
  if (!previous) return latest[node][field];
  const Json& entries = history[node];
  return entries.empty() ? Json() : entries[entries.size() - 1][field];
}

}  // namespace

Json NodeResult::to_json() const {
  return Json::object({{"ok", ok}, {"msg", msg}, {"reply", reply}, {"outputs", outputs}});
}

// An entry stored without a reply uses its msg instead. The cached, cancelled and contract_error
// flags are not stored; run_node sets cached itself.
NodeResult NodeResult::from_json(const Json& stored) {
  return {.ok = stored["ok"].as_bool(),
          .msg = stored["msg"].str(),
          .reply = stored["reply"].is_string() ? stored["reply"].str() : stored["msg"].str(),
          .outputs = stored["outputs"]};
}

std::string resolve_node_file(const std::string& graph_path, const std::string& file) {
  // Empty and absolute names pass through untouched; only relative ones need a base directory.
  if (file.empty() || Path(file).is_absolute()) return file;
  const Path cwd = foundation::live_cwd();
  const Path directory = absolute_path(Path(graph_path).parent_path(), cwd);
  std::error_code error;
  // The error_code overload makes a directory that does not exist compare as different instead of
  // throwing. For a graph in the working directory itself, the name stays relative.
  if (std::filesystem::equivalent(directory, cwd, error)) return file;
  const Path beside = directory / file;
  // The graph's own directory wins, also when the file exists in neither place. For graph
  // "flows/a.zrn" and file "b.zrt", the plain "b.zrt" comes back only if it exists in the working
  // directory and not in flows.
  if (path_exists(beside) || !path_exists(cwd / file)) return beside.lexically_normal().native();
  return file;
}

Json build_node_inputs(const Json& node, const Json& graph_inputs, const Json& node_outputs, const Json& history) {
  const std::string& id = node["id"].str();
  // Counts the execution about to start: with two entries in the node's history, $loop.count is 3.
  const Json loop = Json::object({{"count", static_cast<int64_t>(history[id].size()) + 1}});
  Json inputs = Json::object();
  for (const Json& param : node["io"]["in"].items()) {
    // A parameter without a string source falls back to its default; if that is no string either,
    // the input is still set, as null, so the name is present.
    const Json& reference = param["source"].is_string() ? param["source"] : param["default"];
    if (!reference.is_string()) {
      inputs.set(param["name"].str(), Json());
      continue;
    }
    const std::string& text = reference.str();
    Json value;
    // The two fixed prefixes are tested before the general output reference, and whatever matches
    // none of the three is a literal.
    if (text.starts_with("$input.")) {
      value = graph_inputs[text.substr(7)];
    } else if (text.starts_with("$loop.")) {
      value = loop[text.substr(6)];
    } else if (auto output = path_reference(text, node_outputs, history)) {
      value = std::move(*output);
    } else {
      value = literal_value(text, false);
    }
    inputs.set(param["name"].str(), std::move(value));
  }
  return inputs;
}

std::optional<double> duration_seconds(const Json& value) {
  if (value.is_null() || value == Json(false) || value == Json("")) return std::nullopt;
  if (value.is_number()) return value.as_double() > 0 ? std::optional(value.as_double()) : std::nullopt;
  if (!value.is_string()) return std::nullopt;
  // Quotes around the value are dropped, so "'10m'" reads like "10m".
  const std::string text = trim(trim(value.str()), "\"'");
  size_t at = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
  if (at == 0) return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    // A point needs digits after it: "1.5h" gives 1.5 and the unit "h", hence 5400 seconds, while
    // "5." is refused.
    const size_t point = ++at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == point) return std::nullopt;
  }
  const double number = std::stod(text.substr(0, at));
  // Everything after the number must be exactly a unit, in either case. "10 m" leaves " m" and so
  // has no duration.
  const std::string unit = to_lower(text.substr(at));
  double seconds = 0;
  if (unit.empty() || unit == "s") {
    seconds = number;
  } else if (unit == "ms") {
    seconds = number / 1000;
  } else if (unit == "m") {
    seconds = number * 60;
  } else if (unit == "h") {
    seconds = number * 3600;
  } else {
    return std::nullopt;
  }
  return seconds > 0 ? std::optional(seconds) : std::nullopt;
}

std::optional<std::string> workspace_fingerprint(const Path& cwd) {
  const GitResult head = run_git(cwd, {"rev-parse", "HEAD"}, {.timeout = 5s});
  if (!head.ok) return std::nullopt;
  const GitResult top = run_git(cwd, {"rev-parse", "--show-toplevel"}, {.timeout = 5s});
  if (!top.ok) return std::nullopt;
  const Path root = top.line();
  // Paths relative to the top level, unquoted; the project's own state is left out, since every run
  // writes it.
  const GitResult status = run_git(root, {"status", "--porcelain", "-z", "--untracked-files=all"}, {.timeout = 30s});
  if (!status.ok) return std::nullopt;
  std::string state_dir = std::filesystem::relative(absolute_path(cwd), root).generic_string();
  // Builds the prefix of the project's state as git prints it, relative to the top level. For a
  // project in "app" it starts with "app/"; at the top level "." becomes nothing, since git prints
  // no "./".
  state_dir = (state_dir == "." ? "" : state_dir + "/") + std::string(foundation::project_dir_name) + "/";
  Strings parts{trim(head.out)};
  const Strings entries = status.entries();
  for (size_t at = 0; at < entries.size(); ++at) {
    const std::string& entry = entries[at];
    // An entry is two status letters, a blank and the path, so the path starts at index 3 and
    // anything shorter than 4 has none.
    if (entry.size() < 4) continue;
    const bool renamed = entry[0] == 'R' || entry[0] == 'C';
    const std::string path = entry.substr(3);
    if (renamed) ++at;  // the entry after a rename is its old path
    if (path.starts_with(state_dir)) continue;
    parts.push_back(entry);
    // The status letters stay the same when an already modified file is edited again, so size and
    // modification time are added to tell the two states apart. A path without a stamp, such as a
    // deleted file, adds "-".
    const auto stamp = file_stamp(root / path);
    parts.push_back(stamp ? fmt::format("{}:{}", stamp->size, stamp->mtime_ns) : "-");
  }
  // A NUL cannot occur in a path, so different lists cannot join to the same text. The explicit
  // length is needed because a plain "\0" literal would make an empty view.
  return sha256_hex(join(parts, std::string_view("\0", 1)));
}

std::string cache_key(const Json& node, const Json& inputs, const std::string& workspace) {
  const std::string path = node_path(node);
  std::string source;
  best_effort("hash a node file", [&] { source = sha256_hex(read_bytes(path)); });
  const Json identity = Json::object({{"path", path},
                                      {"node", node["id"]},
                                      {"inputs", inputs},
                                      {"source", source},
                                      {"io", node.has("io") ? node["io"] : Json()},
                                      {"policy", node.has("policy") ? node["policy"] : Json()},
                                      {"workspace", workspace}});
  // Sorted keys make the hash independent of the order in which members were set. The policy is
  // part of the identity, so changing even the retry count leads to a new entry.
  return sha256_hex(identity.dump({.sorted = true, .ascii = true}));
}

NodeResult run_node(const Json& node, const ZrnRunOptions& options, const Json& inputs) {
  const std::string& id = node["id"].str();
  const Json& policy = node["policy"];
  // The retry count comes on top of the first attempt: 2 means three attempts, and a negative
  // value still means one.
  const int64_t attempts = std::max<int64_t>(0, policy["retry"].as_int()) + 1;
  const auto limit = duration_seconds(policy["timeout"]);
  const auto lifetime = duration_seconds(policy["cache"]);
  const Path cwd = foundation::live_cwd();
  std::optional<std::string> key;
  if (lifetime) {
    // Git is asked only when the policy sets a cache lifetime. Without a fingerprint there is no
    // key, and the cache is then neither read nor written.
    if (const auto workspace = workspace_fingerprint(cwd)) key = cache_key(node, inputs, *workspace);
  }
  if (key) {
    std::optional<Json> stored;
    best_effort("read the node cache", [&] { stored = cache_get(*key); });
    if (stored) {
      NodeResult cached = NodeResult::from_json(*stored);
      cached.cached = true;
      return cached;
    }
  }
  // When the caller gave no abort event, a fresh one that is never set stands in, so the waiting
  // code below needs no second path.
  const Event caller = options.abort_event.value_or(Event());
  const Strings scope = policy["tools"].is_array() ? policy["tools"].strings() : Strings{};
  NodeResult outcome;
  for (int64_t attempt = 1; attempt <= attempts; ++attempt) {
    // Tested before each attempt, so a cancellation during the pause between attempts takes effect
    // once that pause ends.
    if (caller.is_set()) {
      NodeResult cancelled = failure(fmt::format("ZRN node #{}# cancelled before it started.", id));
      cancelled.cancelled = true;
      return cancelled;
    }
    // A new event for each attempt: a timeout stops this run without setting the caller's own
    // event.
    const Event abort;
    // Shared ownership is required, because run_node may return after the grace period while the
    // thread is still running and writing here.
    const auto state = std::make_shared<Attempt>();
    zrt::RunOptions run{.deps = options.deps,
                        .session = options.session,
                        .parent_id = options.parent_id,
                        .abort_event = abort,
                        .inputs = inputs,
                        .on_events =
                            [state, forward = options.on_events](const Json::Array& events) {
                              // The lock covers only the recording of agents. The caller's
                              // callback runs after it is released, so a slow callback cannot hold
                              // up the waiting thread.
                              best_effort("follow a node's events", [&] {
                                const std::lock_guard lock(state->lock);
                                for (const Json& event : events) {
                                  const std::string agent = event["agentId"].str();
                                  if (event["type"].str() == "agent_spawned" && !agent.empty() &&
                                      std::ranges::find(state->agents, agent) == state->agents.end()) {
                                    state->agents.push_back(agent);
                                  }
                                }
                              });
                              if (forward) best_effort("forward a node's events", [&] { forward(events); });
                            },
                        .loop_events = options.loop_events,
                        .tool_scope = scope,
                        .record_fields = options.graph_run_id.empty()
                                             ? Json::object()
                                             : Json::object({{"parentRun", options.graph_run_id}, {"node", id}})};
    const TimePoint started = Clock::now();
    // The closure owns its path, options and state, and so does not depend on locals of this loop.
    const Event done = run_in_background("zrn-node-" + id, [state, path = node_path(node), run = std::move(run)] {
      zrt::WorkflowRunResult result = zrt::run_zrt_file(path, run);
      // Taken only after the run has returned. Held during the run, it would block the event
      // callback, which needs the same lock.
      const std::lock_guard lock(state->lock);
      state->result = std::move(result);
    });
    const Event either = Event::any_of({done, caller});
    bool timed_out = false;
    if (limit) {
      // The limit counts from just before the thread was started and applies to each attempt
      // separately.
      const Seconds left = Seconds(*limit) - Seconds(Clock::now() - started);
      timed_out = !either.wait_for(std::max(Seconds(0), left));
    } else {
      either.wait();
    }
    // Completion is tested first, so an attempt that finished just as the limit ran out or the
    // caller cancelled keeps its result.
    if (!done.is_set() && (caller.is_set() || timed_out)) {
      abort.set();
      if (!done.wait_for(abandon_grace)) {
        Strings agents;
        {
          // The ids are copied out so that force_abort runs without the lock, which the event
          // callback may still want.
          const std::lock_guard lock(state->lock);
          agents = state->agents;
        }
        force_abort(agents);
      }
      // Cancellation takes precedence over the time limit, also when it arrives during the grace
      // period.
      if (caller.is_set()) {
        NodeResult cancelled = failure(fmt::format("ZRN node #{}# cancelled by the user.", id));
        cancelled.cancelled = true;
        return cancelled;
      }
      // A timeout ends the node at once; the remaining attempts are not used.
      return failure(fmt::format("ZRN node #{}# timed out after {}s.", id, seconds_text(*limit)));
    }
    std::optional<zrt::WorkflowRunResult> result;
    {
      const std::lock_guard lock(state->lock);
      result = state->result;
    }
    if (!result) {
      outcome = failure(fmt::format("ZRN node #{}# returned no result.", id));
    } else {
      outcome = {.ok = result->ok, .msg = result->msg, .reply = final_message(*result), .outputs = result->outputs};
      // A bound file that does not compile says where, as compiling it would.
      if (!result->ok && result->diagnostics.is_array() && !result->diagnostics.empty()) {
        outcome.msg += "\n\n" + render_for_model(result->diagnostics);
      }
      if (outcome.ok) {
        // A broken contract replaces the success with a failure, which then goes through the same
        // retry as any other failed attempt.
        if (auto violation = contract_violation(node, outcome, cwd)) {
          outcome = std::move(*violation);
        } else {
          // Only results that succeed and honour the contract are stored, so a failure is run
          // afresh next time.
          if (key) best_effort("write the node cache", [&] { cache_set(*key, outcome.to_json(), lifetime); });
          return outcome;
        }
      }
    }
    // Pauses of 1, 2, 4 and then at most 8 seconds, with none after the last attempt.
    if (attempt < attempts) sleep_for(Seconds(std::min(8.0, std::pow(2.0, static_cast<double>(attempt - 1)))));
  }
  return outcome;
}

}  // namespace qorvane::workflow::zrn::detail
