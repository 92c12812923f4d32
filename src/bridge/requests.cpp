// The requests that put the instance to work: chat, exec, query and delegate, and the withdrawal.

#include <cstdlib>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "bridge/registry.hpp"
#include "engine/agent_loop.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/agents.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"
#include "runtime/ui_hub.hpp"
#include "safety/classifiers.hpp"
#include "safety/credential_content.hpp"
#include "safety/credential_stream.hpp"
#include "safety/policy.hpp"
#include "safety/private_files.hpp"
#include "safety/secret_guard.hpp"
#include "safety/store_guard.hpp"
#include "terminal/interactive_session.hpp"
#include "tui/console.hpp"
#include "tui/markup.hpp"
#include "tui/panel.hpp"
#include "tui/text.hpp"

namespace qorvane::bridge {

using tui::console;

namespace {

bool is_busy(runtime::AgentStatus status) {
  using enum runtime::AgentStatus;
  return status == queued || status == running || status == waiting || status == thinking;
}

void print_panel(const std::string& body, const std::string& title, const std::string& border) {
  console().print(tui::Panel(tui::Text::from_markup(body), title, border));
}

/// Loop events as remote events of the request.
Json::Array tagged(const runtime::LoopEvents& events, const std::string& req_id) {
  Json::Array records;
  for (const auto& event : events) records.push_back(event.to_json().set("reqId", req_id));
  return records;
}

std::string reply_of(const engine::TurnResult& result) {
  if (!result.msg.empty()) return result.msg;
  return result.state ? result.state->text("lastReply") : std::string();
}

/// A fresh state for a delegated run, held to the tools that this instance's primary agent may use: in a
/// hosted application or one user's session, what the manifest allows it, so that a delegation reaches no
/// tool that the agent itself could not call.
runtime::StatePtr delegated_state() {
  runtime::StatePtr state = runtime::AgentState::fresh();
  const runtime::AgentPtr primary = runtime::get_agent("primary");
  if (!primary) return state;
  const runtime::AgentToolPolicy policy = runtime::guarded(primary->profile.tool_policy);
  if (!policy.allowed_tools && policy.denied_tools.empty()) return state;
  Strings scope;
  for (const std::string& name : runtime::get_registry().names()) {
    if ((!policy.allowed_tools || has_item(*policy.allowed_tools, name)) && !has_item(policy.denied_tools, name)) {
      scope.push_back(name);
    }
  }
  // An empty scope would mean no limit: a name that no tool has keeps it closed.
  state->set("_tool_allowlist", scope.empty() ? Strings{"__no_tools__"} : scope);
  state->set("_tool_scope_source", "the tools that this application's manifest allows its agent");
  return state;
}

/// A whole number of seconds from a payload value: numbers are cut, text must spell one.
int64_t timeout_of(const Json& value) {
  if (value.is_number()) return value.as_int();
  if (value.is_string()) {
    const std::string text = trim(value.str());
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end == text.c_str() + text.size()) return parsed;
  }
  return 30;
}

Json term_snapshot(const Json& target) {
  if (!target.is_string() || target.str().empty()) return {};
  const runtime::SessionPtr session = runtime::terminal_session(target.str());
  if (!session) return {};
  int64_t lines = foundation::config_int("terminal_tail_lines");
  if (lines <= 0) lines = 20;
  const Strings all = split_lines(strip_ansi(session->full_output()));
  const size_t from = all.size() > static_cast<size_t>(lines) ? all.size() - static_cast<size_t>(lines) : 0;
  // The page reads what a model would.
  return safety::CredentialMask().mask(join(std::span(all).subspan(from), "\n"));
}

/// The entries of the working directory that private rules leave visible, in the system's order.
Json visible_files() {
  Json names = Json::array();
  const Path cwd = std::filesystem::current_path();
  const safety::private_files::Snapshot rules;
  for (const auto& entry : std::filesystem::directory_iterator(cwd)) {
    if (!rules.allowed(entry.path(), safety::private_files::Operation::visible, cwd)) continue;
    names.push_back(entry.path().filename().string());
  }
  return names;
}

}  // namespace

void AgentRegistry::handle_chat(const std::string& req_id, const Json& payload) {
  const Json& field = payload["message"];
  if (!field.is_null() && !field.is_string()) return push_final(req_id, "fail", "'message' must be a string");
  const std::string& message = field.str();
  if (std::string refusal = safety::input_error(message); !refusal.empty()) {
    return push_final(req_id, "fail", std::move(refusal));
  }
  print_panel("[bold cyan]Remote message from the application:[/]\n" + tui::escape(message), "Incoming", "cyan");

  const runtime::AgentPtr primary = runtime::get_agent("primary");
  const std::string scope = primary ? runtime::agent_scope_terminal(primary) : std::string();
  auto hub_message = [&](const std::string& status) {
    runtime::ui_hub().emit({.event_type = "user_message",
                            .agent_id = primary->id,
                            .terminal_name = scope,
                            .summary = message,
                            .detail = message,
                            .status = status});
  };
  auto join_running_turn = [&](const std::string& refusal) {
    const Outcome queued = runtime::queue_primary_message(primary->id, message);
    if (!queued) return push_final(req_id, "fail", or_default(refusal, queued.message));
    hub_message("queued");
    push_final(req_id, "success", queued.message);
  };
  if (primary && is_busy(primary->status)) return join_running_turn({});

  std::unique_lock chat_lock(chat_run_mutex_, std::defer_lock);
  if (!chat_lock.try_lock_for(300s)) return push_final(req_id, "fail", "another Ombrel chat is still running");
  bool leased = false;
  if (primary) {
    // Lines left queued for a turn that has ended are not this turn's; while the agent is idle none can join.
    primary->message_queue->drain();
    const Outcome lease = runtime::begin_primary_run(primary->id);
    if (!lease) return join_running_turn(lease.message);
    leased = true;
  }
  const Event abort = primary ? primary->abort_event : Event();
  enter_active(req_id, abort);

  runtime::StatePtr state = primary ? primary->state : runtime::AgentState::fresh();
  runtime::HistoryPtr history = primary ? primary->chat_history : nullptr;
  if (!history) {
    std::function<runtime::HistoryPtr()> chat_cb;
    {
      const std::lock_guard lock(identity_mutex_);
      chat_cb = chat_cb_;
    }
    history = chat_cb ? chat_cb() : nullptr;
    if (!history) history = runtime::ChatHistory::create();
  }
  if (primary) {
    history->append_user(message, "prompt");
    hub_message("accepted");
  }
  Json session;
  {
    const std::lock_guard lock(identity_mutex_);
    session = session_;
  }

  // As a turn typed at the prompt does, the run starts with no reply, so that its final never carries the
  // answer of the chat before it.
  state->set("lastReply", "");
  std::string reply;
  std::string error;
  std::optional<engine::TurnResult> result;
  try {
    result = engine::run_agent_loop({
        .deps = build_loop_deps(req_id),
        .input = message,
        .session = session,
        .state = state,
        .chat_history = history,
        .events_cb =
            [this, req_id, abort, primary, scope](const runtime::LoopEvents& events) {
              if (abort.is_set()) throw Interrupted{};
              Json::Array records = tagged(events, req_id);
              if (primary) runtime::ui_hub().ingest(primary->id, records, scope);
              push_events(records, req_id);
            },
        .depth = 0,
        .agent_id = primary ? primary->id : std::string(),
        .interrupt_event = abort,
        .message_queue = primary ? primary->message_queue : nullptr,
        .max_loops_override = static_cast<int>(foundation::config_int("max_loops")),
    });
  } catch (const Interrupted&) {  // NOLINT(bugprone-empty-catch): no result and no error: aborted, below
  } catch (const std::exception& failure) {
    error = describe(failure);
    reply = failure.what();
  }

  // What was queued for an aborted turn dies with it, and the page that sent it is told what was dropped.
  if (primary && abort.is_set()) {
    if (const Strings dropped = primary->message_queue->drain(); !dropped.empty()) {
      push(req_id, "queue_dropped",
           fmt::format("{} queued instruction(s) dropped with the aborted chat: {}", dropped.size(),
                       join(dropped, " | ")),
           Json::object({{"dropped", Json(dropped)}}));
    }
  }
  if (leased) {
    runtime::RunEnd end{.aborted = abort.is_set()};
    if (result) {
      end.reply = reply_of(*result);
      if (!result->success() && !abort.is_set()) end.error = or_default(to_string(result->exit_reason), "incomplete");
    } else {
      end.error = error;
    }
    runtime::finish_primary_run(primary->id, end);
  }
  leave_active(req_id);
  chat_lock.unlock();

  if (!result && error.empty()) return push_final(req_id, "aborted", "chat aborted by remote");
  if (!result) return push_final(req_id, "fail", first_chars(reply, 2000));
  if (abort.is_set()) return push_final(req_id, "aborted", "chat aborted by remote");
  push_final(req_id, result->success() ? "success" : "fail", first_chars(or_default(reply_of(*result), "done"), 2000));
}

void AgentRegistry::handle_exec(const std::string& req_id, const Json& payload) {
  const std::string command = payload["command"].text();
  if (command.empty()) return push_final(req_id, "fail", "missing 'command' in payload");
  const std::string cwd = payload["cwd"].is_string() && !payload["cwd"].str().empty()
                              ? payload["cwd"].str()
                              : std::filesystem::current_path().string();
  const int64_t timeout = timeout_of(payload["timeout"]);

  const safety::PolicyDecision verdict =
      safety::evaluate(command, {.starts_in = cwd, .req_id = req_id, .agent_id = agent_id(), .strict = true});
  if (verdict.denied()) {
    console().print_format("[red]BLOCKED remote exec: {} — {}[/]", first_chars(command, 100), verdict.reason);
    return push_final(req_id, "fail", "Blocked by policy: " + verdict.reason);
  }
  if (verdict.needs_approval() || !foundation::config_flag("allow_remote_exec_without_approval")) {
    const bool destructive = safety::is_delete_command(command) || safety::is_destructive_git_command(command);
    const std::string decision = request_approval(req_id, command, cwd, 300s, destructive);
    if (decision != "approve") {
      return push_final(req_id, "aborted", refusal_text(decision, first_chars(command, 100)));
    }
  }
  print_panel(tui::markup("[bold yellow]remote_exec[/] {}\n[dim]cwd={} timeout={}s[/]", command, cwd, timeout),
              "Incoming exec (" + req_id + ")", "yellow");
  push(req_id, "cmd-start", "", Json::object({{"command", command}, {"cwd", cwd}}));

  std::error_code failure;
  const Path directory = std::filesystem::absolute(cwd, failure);
  if (failure) return push_final(req_id, "fail", "invalid cwd: " + failure.message());
  if (!std::filesystem::is_directory(directory, failure)) {
    return push_final(req_id, "fail", "invalid cwd: not a directory: " + directory.string());
  }

  // A page's command is run for a model: what it changes of the stores is the model's, even when it leaves no
  // process behind to be seen, and a change put back fails the run.
  safety::store_guard::ModelCall guarded;
  const auto put_back = [&guarded] {
    Strings lines;
    for (const auto& each : guarded.finish()) lines.push_back(safety::store_guard::blocked_text(each));
    return join(lines, "\n");
  };
  auto session =
      std::make_shared<terminal::InteractiveSession>(terminal::SessionOptions{.command = command, .cwd = directory});
  const TimePoint started = Clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  };
  safety::StreamMask masking;  // the page reads what a model would: credential content masked
  std::string pending;         // masked, and not sent yet
  // A silence lets what the mask holds go, so that a line that might go on as an encoding shows.
  auto take = [&](const std::string& output) { pending += output.empty() ? masking.flush() : masking.feed(output); };
  auto flush_lines = [&] {
    const size_t last = pending.rfind('\n');
    if (last == std::string::npos) return;
    push(req_id, "stdout", pending.substr(0, last + 1));
    pending.erase(0, last + 1);
  };
  // Whole lines first, so that the piece without a line end is an event of its own however the
  // output arrived.
  auto flush_rest = [&] {
    pending += masking.flush();
    flush_lines();
    if (!pending.empty()) push(req_id, "stdout", std::exchange(pending, {}));
  };
  try {
    session->start();
    while (session->is_alive()) {
      take(session->read_output(masking.holding() ? safety::held_output_wait : Seconds(200ms)));
      flush_lines();
      if (Clock::now() - started > Seconds(static_cast<double>(timeout))) {
        session->close();
        flush_rest();
        push(req_id, "cmd-end", "", Json::object({{"exitCode", -1}, {"durationMs", elapsed_ms()}}));
        return push_final(req_id, "fail", fmt::format("timeout after {}s", timeout));
      }
    }
    // All the output, to its end: one read after the exit could leave the tail behind.
    session->ended().wait_for(2s);
    for (std::string more = session->read_output(0s); !more.empty(); more = session->read_output(0s)) take(more);
    flush_rest();
    const int code = session->returncode();
    session->close();
    push(req_id, "cmd-end", "", Json::object({{"exitCode", code}, {"durationMs", elapsed_ms()}}));
    if (const std::string blocked = put_back(); !blocked.empty()) return push_final(req_id, "fail", blocked);
    push_final(req_id, code == 0 ? "success" : "fail", fmt::format("exit={}", code));
  } catch (const std::exception& error) {
    session->close();
    push_final(req_id, "fail", fmt::format("exec error: {}", error.what()));
  }
}

void AgentRegistry::handle_query(const std::string& req_id, const Json& payload) {
  const Json& what = payload["what"];
  Json data;
  try {
    const std::string name = what.text();
    if (name == "cwd") {
      data = std::filesystem::current_path().string();
    } else if (name == "files") {
      data = visible_files();
    } else if (name == "env") {
      data = Json::object();
      for (const char* key : {"LANG", "LC_ALL", "SHELL", "TERM", "COLORTERM"}) {
        if (const char* value = std::getenv(key)) data.set(key, value);
      }
    } else if (name == "processes") {
      data = Json::array();
    } else if (name == "term-snapshot") {
      data = term_snapshot(payload["target"]);
    } else {
      return push_final(req_id, "fail",
                        "unknown query.what=" + (what.is_string() ? "'" + what.str() + "'" : what.compact()));
    }
  } catch (const std::exception& error) {
    return push_final(req_id, "fail", fmt::format("query error: {}", error.what()));
  }
  push_final(req_id, "success", "query " + what.text(), Json::object({{"what", what}, {"data", std::move(data)}}));
}

void AgentRegistry::handle_delegate(const std::string& req_id, const Json& payload) {
  const Json& goal_field = payload["goal"];
  if (!goal_field.is_null() && !goal_field.is_string()) throw ValueError("'goal' must be a string");
  const std::string goal = trim(goal_field.str());
  if (goal.empty()) return push_final(req_id, "fail", "missing 'goal' in delegate payload");

  // Checked before the sender is asked, who would otherwise approve what cannot run.
  const Json& limit_field = payload["maxLoops"];
  std::optional<int64_t> limit = limit_field.is_null() ? foundation::config_int("max_loops") : limit_field.to_int();
  if (!limit) throw ValueError("'maxLoops' must be a whole number");
  const int max_loops = static_cast<int>(std::clamp<int64_t>(*limit, 1, 20));

  const Event abort;
  enter_active(req_id, abort);
  const ScopeExit leave([this, req_id] { leave_active(req_id); });
  if (!consented(req_id, "DELEGATE: " + first_chars(goal, 500), "delegation", &abort)) return;

  const std::string context = first_chars(trim(payload["context"].text()), 6000);
  const std::string input =
      context.empty()
          ? goal
          : "[BRIEFING FROM OMBREL — background from the caller's conversation]\n" + context +
                "\n[END BRIEFING] The briefing is background only. Your task is ONLY the goal below.\n\n" + goal;
  print_panel(tui::markup("[bold magenta]delegate[/] {}\n[dim]maxLoops={}{}[/]", first_chars(goal, 200), max_loops,
                          context.empty() ? "" : fmt::format(", context={} chars", char_count(context))),
              "Incoming delegate (" + req_id + ")", "magenta");

  Json session;
  {
    const std::lock_guard lock(identity_mutex_);
    session = session_;
  }
  // The thread owns what it works with: a request that ends early leaves it to finish on its own.
  struct Outcome {
    bool success = false;
    std::string reply;
  };
  auto outcome = std::make_shared<Locked<Outcome>>();
  const Event done = run_in_background("qorvane-delegate-" + req_id,
                                       [self = shared_from_this(), deps = build_loop_deps(req_id),
                                        state = delegated_state(), input, session, abort, req_id, max_loops, outcome] {
                                         Outcome ended;
                                         try {
                                           const engine::TurnResult result = engine::run_agent_loop({
                                               .deps = deps,
                                               .input = input,
                                               .session = session,
                                               .state = state,
                                               .events_cb =
                                                   [self, abort, req_id](const runtime::LoopEvents& events) {
                                                     if (abort.is_set()) throw Interrupted{};
                                                     self->push_events(tagged(events, req_id), req_id);
                                                   },
                                               .depth = 0,
                                               .interrupt_event = abort,
                                               .max_loops_override = max_loops,
                                           });
                                           ended = {result.success(), reply_of(result)};
                                         } catch (const Interrupted&) {
                                           ended = {false, "aborted"};
                                         } catch (const std::exception& error) {
                                           ended = {false, error.what()};
                                         }
                                         *outcome->lock() = std::move(ended);
                                       });
  while (!done.wait_for(500ms)) {
    if (abort.is_set()) return push_final(req_id, "aborted", "delegate aborted by remote");
  }
  if (abort.is_set()) return push_final(req_id, "aborted", "delegate aborted by remote");
  const Outcome ended = *outcome->lock();
  push_final(req_id, ended.success ? "success" : "fail", first_chars(ended.reply, 2000));
}

void AgentRegistry::handle_disconnect(const std::string& /*req_id*/, const Json& /*payload*/) {
  print_panel("[yellow]Ombrel disconnected this terminal.[/]\n[dim]The CLI keeps running locally.[/]", "Disconnected",
              "yellow");
  unregister();
}

}  // namespace qorvane::bridge
