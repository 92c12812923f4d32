/*
 * Works out how many tokens of a model's window remain for the conversation, and from that the
 * cuts for single items. compaction_budget takes off the reply's part and then the overhead of a
 * request; the thread functions look up named shares in the budget tree and apply them to the
 * rest.
 */
#include "runtime/context_budget.hpp"

#include <algorithm>

#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/seams.hpp"
#include "runtime/model_window.hpp"
#include "runtime/state.hpp"

namespace qorvane::runtime {
namespace {

namespace budget = foundation::budget;

constexpr int64_t assumed_schema_tokens = 16000;
constexpr int64_t assumed_prompt_tokens = 5000;

int64_t estimated_schema_tokens() {
  // Stays at -1 when no counter is installed, which selects the assumed figure. A count of 0 is a
  // real answer and gives 0 tokens.
  int64_t chars = -1;
  best_effort("count the offered schemas", [&] {
    if (const auto& count = gateway::seams().offered_schema_chars)
      chars = count(foundation::config_flag("use_unified_catalog"));
  });
  return chars >= 0 ? chars / 4 : assumed_schema_tokens;
}

/// The estimate serves until a step has measured its request.
int64_t per_request_overhead_tokens(const AgentState* state) {
  const int64_t measured = state ? state->integer("_request_overhead_tokens") : 0;
  if (measured > 0) return measured;
  const int64_t prompt_chars = state ? state->integer("_system_prompt_chars") : 0;
  // Four characters are taken as one token: 40000 of schemas and 8000 of prompt give 10000 + 2000
  // = 12000.
  return estimated_schema_tokens() + (prompt_chars > 0 ? prompt_chars / 4 : assumed_prompt_tokens);
}

}  // namespace

std::string budget_model(const AgentState& state) {
  // A published value wins even when it is empty, as the test is for presence.
  return state.has("_budget_model") ? state.text("_budget_model") : model_key(state.text("_model_override"));
}

ContextBudget compaction_budget(const AgentState* state) {
  const std::string key = state ? budget_model(*state) : model_key();
  const WindowShare share = window_share(key);
  ContextBudget result{.window = share.window, .output = share.output};
  // Both differences stop at 0, so an overhead larger than the input budget leaves nothing instead
  // of a negative size. A window of 100000 with 20000 for output and 30000 of overhead has 80000
  // reserved and 50000 usable.
  result.reserved = std::max<int64_t>(0, result.window - result.output);
  result.overhead = per_request_overhead_tokens(state) + (state ? state->integer("_transient_prompt_tokens") : 0);
  result.usable = std::max<int64_t>(0, result.reserved - result.overhead);
  return result;
}

int64_t tokens_to_chars(int64_t tokens) {
  return static_cast<int64_t>(static_cast<double>(tokens) * budget::budget_trees()->chars_per_token);
}

int64_t thread_share(std::string_view name, int64_t usable) {
  return budget::allot(budget::budget_trees()->at("thread." + std::string(name)), usable);
}

int64_t thread_chars(std::string_view name, const AgentState* state) {
  return tokens_to_chars(thread_share(name, compaction_budget(state).usable));
}

int64_t tool_result_chars(std::string_view tool_name, const AgentState* state) {
  const bool is_read = is_one_of(tool_name, {"fs.read", "read"});
  // Without a state, or with no positive published size, 0 leads to the size computed from the
  // budget.
  const int64_t published = state ? state->integer(is_read ? "_ctx_page_chars" : "_ctx_result_chars") : 0;
  return published > 0 ? published : thread_chars(is_read ? "read_page" : "tool_result", state);
}

}  // namespace qorvane::runtime
