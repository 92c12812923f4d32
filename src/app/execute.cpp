#include "app/execute.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <mutex>

#include "app/host.hpp"
#include "app/interactive.hpp"
#include "app/launch_options.hpp"
#include "app/startup.hpp"
#include "base/exit.hpp"
#include "base/scope.hpp"
#include "base/signals.hpp"
#include "base/thread.hpp"
#include "context/consolidation.hpp"
#include "context/fitting.hpp"
#include "engine/agent_loop.hpp"
#include "foundation/paths.hpp"
#include "foundation/runtime_config.hpp"
#include "foundation/settings.hpp"
#include "gateway/chat_body.hpp"
#include "gateway/profiles.hpp"
#include "gateway/routes.hpp"
#include "gateway/tokens.hpp"
#include "memory/skills/catalogue.hpp"
#include "memory/skills/routing.hpp"
#include "net/http.hpp"
#include "runtime/session_id.hpp"
#include "safety/policy_config.hpp"
#include "safety/secret_guard.hpp"
#include "safety/store_guard.hpp"
#include "sessions/catalog.hpp"
#include "sessions/lease.hpp"
#include "sessions/resume_store.hpp"
#include "sessions/switching.hpp"
#include "tools/catalog/routing.hpp"
#include "tools/catalog/wire.hpp"
#include "tui/fit.hpp"
#include "web/tools.hpp"
#include "work/modes.hpp"
#include "work/plan_mode.hpp"

namespace qorvane::app {
namespace {

constexpr int interrupted_status = 130;
/// How long a task has to wind down after a signal. One that waits at a question never would.
constexpr Seconds patience = 2s;
constexpr const char* not_signed_in = "not signed in";
/// How long the process stays for the memory passes that its turn started.
constexpr Seconds memory_pass_patience = 30s;

struct Report {
  int exit_code = 1;
  std::string result;
  std::string error;
};

bool print_line(int fd, const std::string& text) {
  return write_all(fd, (isatty(fd) ? tui::sanitize(text) : text) + "\n");
}

/// A result that could not be written is a failed run: the script would otherwise take silence for an answer.
/// A reader that went away on purpose (`| head`) is not told why.
int lost_result() {
  const int cause = errno;
  if (cause != EPIPE)
    print_line(STDERR_FILENO, fmt::format("qorvane-cli: cannot write the result: {}", errno_text(cause)));
  return 1;
}

/// What the turn learned would be lost with the process, which would end while the model is still answering.
void wait_for_memory_passes(const Event& interrupt) {
  const size_t running = context::memory_passes_under_way();
  if (running == 0) return;
  print_line(STDERR_FILENO, fmt::format("Waiting up to {}s for {} memory pass(es) to finish…",
                                        static_cast<int>(memory_pass_patience.count()), running));
  if (!context::wait_for_memory_passes(memory_pass_patience, interrupt) && !interrupt.is_set())
    print_line(STDERR_FILENO, "The memory pass did not finish in time; what it would have written is lost.");
}

/// The saved conversation of that id, or a new one that will be saved under it.
sessions::Conversation conversation_for(const std::string& session_id, const sessions::Place& place) {
  if (session_id.empty()) return {};
  if (const auto saved = sessions::load_resume_state(place, session_id)) return sessions::restore_resume_blob(*saved);
  const sessions::Conversation fresh;
  fresh.state->set("_session_id", runtime::safe_id(session_id));
  return fresh;
}

/// The lease lasts until the process ends.
bool claim_session(const std::string& session_id) {
  return sessions::acquire_resume_lease(sessions::SavedSession(
      Json::object({{"session_id", runtime::safe_id(session_id)}, {"owner_user_id", foundation::account_user_id()}})));
}

/// Standard output carries the result alone, so what the user must hear meanwhile goes to standard error.
runtime::DepsPtr headless_deps() {
  runtime::LoopDeps deps = *get_loop_deps();
  deps.tell_user = [](const std::string& text) { print_line(STDERR_FILENO, text); };
  deps.takes_commands = false;
  return std::make_shared<const runtime::LoopDeps>(std::move(deps));
}

/// The final message, then the last output, unless that is what the message already ends with (the summary of a
/// completed task is both).
std::string with_last_output(const std::string& message, const std::string& last_output) {
  const std::string_view output = trim_view(last_output);
  if (output.empty() || trim_view(message).ends_with(output)) return message;
  return message + "\n" + last_output;
}

/// What the first request needs none of begins as it goes out, and so takes nothing from the start: the store
/// guard's listings (the schedulers' queues, the folders that PATH searches, the install's files), which the model's
/// first call begins in any case and waits for, and the reaper of the browsers that ended instances left. A task
/// that sends no request begins them as it ends.
void begin_what_the_first_request_needs_none_of() {
  static std::once_flag begun;
  std::call_once(begun, [] {
    best_effort("begin the store guard's listings", safety::store_guard::begin_listings);
    best_effort("begin reaping the browsers left behind", web::begin_browser_reaping);
  });
}

Report run_turn(const Options& options, const Json& sign_in, const Event& interrupt) {
  const sessions::Place place{current_dir()};
  const auto [state, history] = conversation_for(options.session_id, place);
  const engine::TurnOptions turn{.deps = headless_deps(),
                                 .input = options.execute,
                                 .session = sign_in,
                                 .state = state,
                                 .chat_history = history,
                                 .depth = options.depth,
                                 .interrupt_event = interrupt,
                                 .progress_cb = [](const runtime::StatePtr&, engine::TurnPhase phase) {
                                   if (phase == engine::TurnPhase::thinking)
                                     begin_what_the_first_request_needs_none_of();
                                 }};
  turn.chat_history->append_user(options.execute);
  if (work::plan_mode::is_pending_task())
    work::plan_mode::enter_plan_mode(options.execute, turn.state->text("_session_id"));
  const engine::TurnResult result = engine::run_agent_loop(turn);
  wait_for_memory_passes(interrupt);
  context::settle_idle_mark(*result.state);
  result.record_reply(*history);
  if (!options.session_id.empty()) sessions::save_resume_state({result.state, history}, place);
  if (interrupt.is_set()) throw Interrupted();

  std::string error = result.success() ? "" : trim(result.state->text("_last_error"));
  const bool out_of_steps =
      result.exit_reason == engine::ExitReason::max_loops || result.exit_reason == engine::ExitReason::max_loops_wrapup;
  if (out_of_steps && !error.empty()) error += "; --max-loops raises it";
  return {.exit_code = result.success() ? 0 : 1,
          .result = with_last_output(result.msg, result.state->text("lastOutput")),
          .error = std::move(error)};
}

/// What the first step needs, each on a thread of its own from the moment the settings are in: the size of the
/// whole offer, which the turn's budget needs first, then every tool's entry as sent, with the count of each and
/// whether any holds what the credential mask masks, which the fit of the tools shown and the request ask; the index by
/// which the tools shown are chosen, and the choice for the task itself, which the first step takes when it asks with
/// the same text; the skill catalogue and its skills' words, which the first step's prompt takes, or waits for, and
/// checks against the folders as they are then, as at a terminal; the command policy, by which the route to the model
/// is judged, and the patterns by which the task is checked for a secret before it is sent. Each is kept for the state
/// that it was made of (the registry's, the skill folders' and the extensions' roots, the policy's file and its
/// contributors), so a tool, a root or a policy that an extension adds later makes it again.
void prepare_first_step(const std::string& task) {
  run_in_background("tool-offer", [] {
    const bool unified = foundation::config_flag("use_unified_catalog");
    best_effort("size the tool offer ahead", [&] { tools::offered_chars(unified); });
    best_effort("render, count and judge the tools ahead", [&] {
      const auto judge = gateway::credential_judge();
      std::map<std::string, int64_t> tokens;
      const uint64_t edition = tools::render_each_ahead(unified, [&](const Json& entry, const std::string& tool) {
        tokens[tool] = gateway::count_tokens(entry.dump());
        return judge(entry);
      });
      context::keep_tool_costs_ahead(std::move(tokens), edition, unified);
    });
  });
  run_in_background("tool-index", [task] {
    best_effort("index the tools ahead", tools::index_tools_ahead);
    best_effort("choose the task's tools ahead", [&] { tools::select_tool_names(task); });
  });
  run_in_background("skill-scan", [] {
    best_effort("read the memory metadata ahead",
                [] { memory::skill_router::read_words_ahead(memory::get_all_metadata()); });
  });
  run_in_background("policy", [task] {
    best_effort("read the command policy ahead", [] { safety::get_config(); });
    best_effort("read the secret patterns ahead", [&] { safety::input_error(task); });
  });
}

Report run_task(const Options& options, const Event& interrupt) {
  const Json sign_in = start_up(options, [&] { prepare_first_step(options.execute); });
  const ScopeExit ended(begin_what_the_first_request_needs_none_of);
  warn_unmatched_tool_entries();
  // TLS loads while the turn is prepared, when the model is reached over https: a direct route's provider, or
  // the gateway. A thread that starts meanwhile would wait for the load, so this comes after start-up's own threads.
  // A route on plain http (a model server on this machine, most often) maps no TLS library at all.
  best_effort("name the model's route", [] {
    const std::string route = gateway::routes::active_base_url();
    const std::string road = route.empty() ? gateway::get_backend_profile().base_url : route;
    if (road.starts_with("https:")) net::warm_up_tls();
  });
  if (lacks_sign_in(sign_in)) {
    print_line(STDERR_FILENO, "Not signed in. Start qorvane-cli once at a terminal and sign in, then run this again.");
    return {.error = not_signed_in};
  }
  // Before the output turns to standard output, so that the store's own warning stays off it.
  if (!options.session_id.empty() && !claim_session(options.session_id)) {
    const std::string busy = fmt::format("session {} is in use by another process", options.session_id);
    if (!options.json_output) print_line(STDERR_FILENO, busy);
    return {.error = busy};
  }
  if (!options.json_output) tui::screen().redirect(STDOUT_FILENO);
  if (const std::string refusal = safety::input_error(options.execute); !refusal.empty()) {
    tui::console().print_text(refusal, "yellow");
    return {.error = refusal};
  }
  Report report = run_turn(options, sign_in, interrupt);
  if (!options.json_output) {
    if (!print_line(STDOUT_FILENO, report.result)) report.exit_code = lost_result();
    if (!report.error.empty()) print_line(STDERR_FILENO, report.error);
  }
  return report;
}

Report cancelled() { return {.exit_code = interrupted_status, .error = "interrupted"}; }

/// As `run_task`, with every failure but a refused command line turned into a report.
Report try_task(const Options& options, const Event& interrupt) {
  try {
    return run_task(options, interrupt);
  } catch (const Interrupted&) {
    return cancelled();
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& error) {
    print_line(STDERR_FILENO, describe(error));
    return {.error = describe(error)};
  }
}

/// Returns whether the object was written whole.
bool emit_execute_json(const Options& options, const Report& report, Seconds duration) {
  std::string model;
  std::string mode;
  best_effort("name the model", [&] {
    // A direct route serves the chat with its own model, as the status line says.
    model = or_default(gateway::routes::active_model(), foundation::get_selected_model());
    mode = work::modes::get_active_mode().name;
  });
  Json object = Json::object({{"success", report.exit_code == 0},
                              {"result", report.result},
                              {"error", report.error},
                              {"session_id", options.session_id},
                              {"duration_ms", static_cast<int64_t>(duration / 1ms)},
                              {"exit_code", report.exit_code},
                              {"model", model},
                              {"mode", mode},
                              {"cwd", current_dir().native()}});
  if (report.error == not_signed_in) object.erase("duration_ms");  // nothing was run
  return write_all(STDOUT_FILENO, object.dump() + "\n");
}

/// Whether the caller is the one to print the outcome: only the first to ask is.
bool claim_conclusion() {
  static std::atomic<bool> claimed = false;
  return !claimed.exchange(true);
}

/// Prints the report and returns the exit status. A second thread that comes here waits for the end.
int conclude(const Options& options, const Report& report, TimePoint started) {
  if (!claim_conclusion()) Event().wait();
  if (report.exit_code == interrupted_status) announce_cancellation();
  if (options.json_output && !emit_execute_json(options, report, elapsed_since(started))) return lost_result();
  return report.exit_code;
}

}  // namespace

int run_execute_mode(const Options& options) {
  const TimePoint started = Clock::now();
  tui::screen().redirect(STDERR_FILENO);
  const Event interrupt;
  const auto stop = [=] {
    if (interrupt.is_set()) {
      // A second signal does not wait for the task, but a script still gets its one whole object.
      if (!claim_conclusion()) {
        sleep_for(patience);  // the outcome is being printed, and the process ends after it
      } else if (options.json_output) {
        emit_execute_json(options, cancelled(), elapsed_since(started));
      }
      force_exit(interrupted_status);
    }
    interrupt.set();
    run_in_background("execute-limit", [=] {
      sleep_for(patience);
      const ScopeExit plain_screen = tui::screen().suspend();
      exit_process(conclude(options, cancelled(), started));
    });
  };
  // Ctrl+\ too ends the task as an interrupt, with its result, rather than dumping core.
  const std::array handlers{on_signal(SIGINT, stop), on_signal(SIGTERM, stop), on_signal(SIGQUIT, stop),
                            on_signal(SIGHUP, stop)};
  return conclude(options, try_task(options, interrupt), started);
}

}  // namespace qorvane::app
