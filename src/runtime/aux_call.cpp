/*
 * Turns a side call into a single chat request without tools and works out how much such a call
 * may carry. The sizing goes from a model's window, through a share of the budget tree, to
 * characters, so a caller can cut its source text before it builds the call.
 */
#include "runtime/aux_call.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/model_window.hpp"

namespace qorvane::runtime {

namespace budget = foundation::budget;

std::string aux_model_override() { return trim(foundation::config_text("aux_model")); }

std::string aux_backend_reply(const gateway::ChatFunction& call_backend, AuxCall call) {
  gateway::ChatRequest request{.session = std::move(call.session),
                               .system_prompt = std::move(call.system_prompt),
                               .current_path = or_default(call.cwd, current_dir().native()),
                               .interrupt_event = call.interrupt_event,
                               .tools_enabled = false,
                               .model_override = std::move(call.model),
                               .provider_override = std::move(call.provider),
                               .task_kind = std::move(call.task_kind),
                               .trajectory_id = std::move(call.trajectory_id)};
  for (Json& message : call.messages.mutable_items()) request.messages.push_back(gateway::share(std::move(message)));
  gateway::ChatResult result = call_backend(request);
  // A reply that came with an error or an interrupt is dropped whole, so no caller works on half a
  // summary.
  return result.error || result.interrupted ? std::string() : std::move(result.reply);
}

int64_t summary_window(const std::string& model) {
  const int64_t assumed = budget::budget_trees()->assumed_summary_window;
  // The main model's window is capped at the assumed one, a named model's isn't. If 100000 is
  // assumed, a main model of 200000 gives 100000, a named model known to have 200000 gives 200000,
  // and one of unknown size gives 100000.
  if (model.empty()) return std::min(assumed, effective_context_window(model_key()));
  const int64_t known = model_capability(model).window;
  return known > 0 ? known : assumed;
}

int64_t aux_share(std::string_view task, std::string_view part, std::optional<int64_t> window) {
  return budget::allot(budget::budget_trees()->at(fmt::format("aux.{}.{}", task, part)),
                       window ? *window : summary_window(aux_model_override()));
}

int64_t aux_source_chars(std::string_view task) { return tokens_to_chars(aux_share(task, "source")); }

}  // namespace qorvane::runtime
