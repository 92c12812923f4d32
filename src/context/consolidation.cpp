#include "context/consolidation.hpp"

#include <atomic>
#include <map>
#include <ranges>

#include "base/hash.hpp"
#include "base/lists.hpp"
#include "base/locked.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "context/evidence.hpp"
#include "foundation/runtime_config.hpp"
#include "memory/memories/extraction.hpp"
#include "memory/memories/review.hpp"
#include "runtime/aux_call.hpp"
#include "runtime/context_budget.hpp"

namespace qorvane::context {
namespace {

using foundation::config_flag;
using foundation::config_int;

constexpr const char* mark_key = "_mem_idle_mark";
/// The mark of a pass under way: `pass` and the mark `from` before it, to go back to should it fail.
constexpr const char* pending_key = "_mem_idle_pending";
constexpr const char* last_pass_key = "_mem_idle_at";
constexpr const char* stale_key = "_stale_memories";
constexpr const char* extract_task = "mem_extract";
constexpr size_t recent_messages = 8;
constexpr size_t outcome_chars = 6000;

std::atomic<bool> idle_pass_running = false;

/// Passes of this process that have not ended yet.
Locked<std::vector<Event>> passes_under_way;
/// How each idle pass of this process ended: whether the model answered.
Locked<std::map<std::string, bool>> idle_pass_outcomes;

Event track(Event ended) {
  const auto passes = passes_under_way.lock();
  std::erase_if(*passes, &Event::is_set);
  passes->push_back(ended);
  return ended;
}

/// All that a background pass needs of its turn.
class Pass {
 public:
  explicit Pass(const CompactionScope& scope)
      : deps_(scope.deps),
        call_{.session = scope.session,
              .trajectory_id = scope.state->text("_run_id"),
              .cwd = scope.state->text("cwd", current_dir().native())} {}

  /// Whether the model answered; a failed call or an empty reply wrote nothing.
  bool extract(std::string_view text) const {
    const ScopeExit in_project = project_.hold();
    if (is_blank(text)) return true;
    bool answered = false;
    const memory::AskModel ask = model(extract_task);
    memory::extract_and_store(
        text,
        [&](const std::string& system_prompt, const std::string& message) {
          std::string reply = ask(system_prompt, message);
          answered = answered || !is_blank(reply);
          return reply;
        },
        call_.session, call_.cwd);
    return answered;
  }
  void review(size_t limit) const {
    const ScopeExit in_project = project_.hold();
    memory::review_stale(model("mem_review"), limit);
  }

 private:
  memory::AskModel model(const char* task_kind) const {
    return [this, task_kind](const std::string& system_prompt, const std::string& message) {
      runtime::AuxCall call = call_;
      call.task_kind = task_kind;
      call.system_prompt = system_prompt;
      call.messages = Json::array({Message::user(message).json()});
      return runtime::aux_backend_reply(deps_->call_backend, std::move(call));
    };
  }

  runtime::DepsPtr deps_;
  runtime::AuxCall call_;
  memory::Viewpoint project_;  ///< the user may have left it by the time the model answers
};

void extract_in_background(const CompactionScope& scope, std::string text) {
  track(run_in_background("mem-extract", [pass = Pass(scope), text = std::move(text)] { pass.extract(text); }));
}

/// A mark beyond the end belongs to a thread that has been shortened since.
std::span<const Message> unread_messages(const Thread& thread, const runtime::AgentState& state) {
  const int64_t mark = state.integer(mark_key);
  return std::span(thread).subspan(mark < 0 || mark > std::ssize(thread) ? 0 : static_cast<size_t>(mark));
}

/// As many of the newest messages as one call can carry.
std::string idle_material(std::span<const Message> messages) {
  const Strings texts = serialize_thread(messages, runtime::thread_chars("pruned_output"));
  int64_t room = runtime::aux_share(extract_task, "source");
  size_t first = messages.size();
  for (; first > 0; --first) {
    if (!is_blank(texts[first - 1])) room -= messages[first - 1].tokens();
    if (room < 0) break;
  }
  return join_present({texts.begin() + static_cast<ptrdiff_t>(first), texts.end()}, "\n");
}

}  // namespace

void settle_idle_mark(runtime::AgentState& state) {
  const Json pending = state.get(pending_key);
  if (!pending.is_object()) return;
  const auto outcomes = idle_pass_outcomes.lock();
  const auto outcome = outcomes->find(pending["pass"].str());
  if (outcome == outcomes->end() && idle_pass_running) return;  // may be the one under way
  if (outcome == outcomes->end() || !outcome->second) state.set(mark_key, pending["from"].as_int(0));
  state.erase(pending_key);
}

size_t memory_passes_under_way() {
  const auto passes = passes_under_way.lock();
  return std::ranges::count_if(*passes, [](const Event& ended) { return !ended.is_set(); });
}

bool wait_for_memory_passes(Seconds limit, const Event& cancel) {
  const Deadline deadline(limit);
  for (const Event& ended : passes_under_way.get()) {
    Event::any_of({ended, cancel}).wait_for(deadline.remaining());
    if (!ended.is_set()) return false;
  }
  return true;
}

std::optional<Event> consolidate_memories_when_idle(const CompactionScope& scope) {
  if (!config_flag("mem_extract_on_idle")) return std::nullopt;
  runtime::AgentState& state = *scope.state;
  settle_idle_mark(state);
  const Thread thread = state.thread();
  const auto unread = unread_messages(thread, state);
  const bool stale_waiting = state.flag(stale_key);
  const int64_t min_turns = std::max<int64_t>(config_int("mem_idle_min_turns"), 1);
  if (std::ranges::count_if(unread, &Message::is_user) < min_turns && !stale_waiting) return std::nullopt;
  const double min_seconds = foundation::config_number("mem_idle_min_seconds");
  if (min_seconds > 0 && unix_time() - state.get(last_pass_key).as_double() < min_seconds) return std::nullopt;

  const std::string text = idle_material(unread);
  const int64_t review_limit = config_int("mem_idle_review_limit");
  if (is_blank(text) && !(review_limit > 0 && stale_waiting)) return std::nullopt;
  if (idle_pass_running.exchange(true)) return std::nullopt;
  ScopeExit not_started([] { idle_pass_running = false; });

  // The mark moves now, so that the next turn does not mine these messages again meanwhile, and goes back
  // should the pass fail: only a pass that has written has consumed them.
  const std::string pass_id = random_hex(12);
  state.set(pending_key, Json::object({{"pass", pass_id}, {"from", state.integer(mark_key)}}));
  state.set(mark_key, thread.size());
  state.set(last_pass_key, unix_time());
  state.erase(stale_key);
  Event ended = run_in_background("mem-idle-consolidation", [pass = Pass(scope), text, review_limit, pass_id] {
    bool answered = false;
    const ScopeExit release([&] {
      idle_pass_outcomes.lock()->insert_or_assign(pass_id, answered);
      idle_pass_running = false;
    });
    answered = pass.extract(text);
    if (review_limit > 0) pass.review(static_cast<size_t>(review_limit));
  });
  not_started.dismiss();
  return track(ended);
}

void consolidate_memories_on_compact(const CompactionScope& scope, const Thread& thread) {
  scope.state->set(mark_key, 0);
  scope.state->erase(pending_key);
  if (!config_flag("mem_extract_on_compact")) return;
  Strings turns;
  for (const Message& message : last_items(thread, recent_messages)) {
    if ((message.is_user() || message.is_assistant()) && !is_blank(message.text())) {
      turns.push_back(message.role() + ": " + message.text());
    }
  }
  extract_in_background(scope, fmt::format("Conversation summary:\n{}\n\nRecent turns:\n{}",
                                           scope.state->text("_thread_summary"), join(turns, "\n")));
}

void consolidate_memories_on_complete(const CompactionScope& scope, std::string_view task, std::string_view reply) {
  if (!config_flag("mem_extract_on_complete")) return;
  extract_in_background(
      scope, fmt::format("Task: {}\n\nFinal answer / outcome:\n{}", task, first_chars(reply, outcome_chars)));
}

}  // namespace qorvane::context
