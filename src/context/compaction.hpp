#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/event.hpp"
#include "base/json.hpp"
#include "context/summariser.hpp"
#include "runtime/loop_deps.hpp"
#include "runtime/state.hpp"

/// Shrinking a thread: old tool outputs are cut first, then the oldest exchanges become one summary.
namespace qorvane::context {

using runtime::Message;
using runtime::Thread;

/// Whose thread is compacted, and by what means.
struct CompactionScope {
  runtime::DepsPtr deps;
  Json session;
  runtime::StatePtr state;
  std::string lang = "EN";  ///< from `detect_lang`
  Event interrupt;
};

/// Takes one line on how far a summary has come.
using Progress = std::function<void(const std::string& detail)>;

/// The thread sizes, in tokens, at which compaction acts.
struct Thresholds {
  int64_t target = 0;      ///< what it aims for
  int64_t background = 0;  ///< a summary is prepared from here on
  int64_t trigger = 0;     ///< the turn waits from here on
};
Thresholds compaction_thresholds(int64_t usable);

struct Boundaries {
  size_t protect_from = 0;  ///< messages from here on are neither pruned nor lose their reasoning
  size_t tail_start = 0;    ///< a summary replaces what comes before; never parts a call from its result
};
Boundaries compaction_boundaries(const Thread& thread, int64_t usable);

struct CompactOptions {
  bool force = false;     ///< whatever the thread's size
  bool announce = false;  ///< shows a status while it works and the result after; replaces `progress`
  Progress progress;
};
/// True when the thread changed. A failure leaves at most pruned outputs and shed reasoning.
bool compact_thread_messages(Thread& thread, const CompactionScope& scope, const CompactOptions& options = {});
/// What a summary of the scope's thread is made with, as things stand now.
SummaryRequest summary_request(const CompactionScope& scope);
/// Whether the last summary of the state's thread failed because the secret gate refused what it would send.
bool summary_refused_by_gate(const runtime::AgentState& state);
inline constexpr std::string_view gate_refusal_reason = "the history holds text the secret gate refuses";

/// Puts the summary in place of the first `count` messages and notes it in the state.
void commit_summary(Thread& thread, size_t count, const std::string& summary, const CompactionScope& scope);

/// The thread as a request carries it. Past the usable budget, the arguments of calls that already ran go out cut
/// to the size of a pruned output: they sit in the newest messages, which nothing else sheds. The thread keeps them
/// whole. Compaction measures this, so a thread that fits once they are cut asks for no summary.
Thread sent_thread(const Thread& thread, const runtime::AgentState& state);
int64_t sent_tokens(const Thread& thread, const runtime::AgentState& state);

/// Whether a provider's error says that the request was too long.
bool is_context_overflow(std::string_view error_text);

}  // namespace qorvane::context
