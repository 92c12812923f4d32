#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// How much of the window is left for the thread, and the sizes that follow from it.
namespace qorvane::runtime {

class AgentState;

/// One request's window, in tokens.
struct ContextBudget {
  int64_t window = 0;
  int64_t output = 0;    ///< held back for the reply
  int64_t reserved = 0;  ///< the input budget: window - output
  int64_t overhead = 0;  ///< system prompt, tool schemas and live state
  int64_t usable = 0;    ///< the thread's budget: reserved - overhead, at least 0
};

/// The `model_key` that the agent's requests are budgeted on.
std::string budget_model(const AgentState& state);
/// Without a state: for the terminal's model, with an estimated overhead.
ContextBudget compaction_budget(const AgentState* state = nullptr);

/// A token budget as a cut in characters.
int64_t tokens_to_chars(int64_t tokens);

/// The tokens of a child of the budget tree's `thread` node, such as "recent_tail".
int64_t thread_share(std::string_view name, int64_t usable);
/// The characters one item may take: "tool_result", "read_page", "grep_line", "web_fetch", "pruned_output".
int64_t thread_chars(std::string_view name, const AgentState* state = nullptr);
/// The size of one result of that tool: a page for file reads. What the step published, if it has.
int64_t tool_result_chars(std::string_view tool_name, const AgentState* state = nullptr);

}  // namespace qorvane::runtime
