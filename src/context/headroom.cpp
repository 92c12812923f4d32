/*
 * Writes the thread's size and the limits derived from it into the state, and swaps outdated file
 * pages in the thread for stubs. `PageProjection` takes the messages from the newest to the oldest
 * and gathers, per file, the pages still to keep and the lines left verbatim. `visible_reads` is
 * meaningful once all messages have been projected. Both entry points write to the same state
 * record.
 */
#include "context/headroom.hpp"

#include <map>
#include <ranges>
#include <set>
#include <unordered_map>

#include "context/compaction.hpp"
#include "context/policy.hpp"
#include "foundation/budget_fit.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/model_window.hpp"
#include "tools/pager/pager.hpp"

namespace qorvane::context {
namespace {

/// Decides, from the newest delivery back, which reads go out verbatim.
class PageProjection {
 public:
  explicit PageProjection(const Json& state) : state_(state) {
    // Keys and pointers refer into `state`, which must outlive the projection and stay unchanged
    // while messages are projected.
    for (const auto& [call_id, reference] : state["_pager_msgs"].members()) references_[call_id] = &reference;
  }

  void project(Message& message) {
    const auto found = message.is_tool() ? references_.find(message.tool_call_id()) : references_.end();
    if (found == references_.end()) return;
    const Json& reference = *found->second;
    const std::string& path = reference["path"].str();
    const int64_t page = reference["page"].as_int();
    const auto [entry, first_met] = files_.try_emplace(path);
    File& file = entry->second;
    // The live pages are fetched once per file, at its newest read; after that the set shrinks as
    // pages are met.
    if (first_met) file.pages_to_keep = tools::live_pages(state_, path);

    // Erasing lets the newest copy of a live page use up its place. With pages 2 and 3 live and
    // reads of 3, 2, 3 from the newest back, the first two stay and the oldest becomes a stub.
    // Page 0 is kept however often it occurs.
    const bool keep = page == 0 || file.pages_to_keep.erase(page) > 0;
    const std::string stub = keep ? "" : tools::stub_for(state_, path, page);
    if (!stub.empty()) {
      message = message.with_content(stub);
    } else if (reference["lines"].items().size() == 2 && !is_pruned(message.content().str())) {
      note_visible(file, reference);
    }
  }

  Json visible_reads() const {
    Json ranges = Json::object();
    Json versions = Json::object();
    for (const auto& [path, file] : files_) {
      // A file without a noted read gets no entry, so nothing claims that its lines can be seen.
      if (!file.version) continue;
      ranges.set(path, tools::ranges_to_json(tools::merge_ranges(file.visible)));
      if (!file.version->is_null()) versions.set(path, *file.version);
    }
    return Json::object({{"_visible_reads", ranges}, {"_visible_reads_fp", versions}});
  }

 private:
  struct File {
    std::set<int64_t> pages_to_keep;
    std::optional<Json> version;  ///< of the newest verbatim read; lines of older versions do not count
    std::vector<tools::LineRange> visible;
  };

  static void note_visible(File& file, const Json& reference) {
    // The first read noted is the newest and fixes the version. With reads of versions B, A, B
    // from the newest back, the lines of both B reads count and those of A do not.
    if (!file.version) file.version.emplace(reference["fp"]);
    const tools::LineRange lines{reference["lines"][0].as_int(), reference["lines"][1].as_int()};
    if (*file.version == reference["fp"] && lines.first <= lines.last) file.visible.push_back(lines);
  }

  const Json& state_;
  std::unordered_map<std::string_view, const Json*> references_;
  std::map<std::string, File> files_;
};

}  // namespace

void publish_context_headroom(const Thread& thread, runtime::AgentState& state) {
  const runtime::ContextBudget budget = runtime::compaction_budget(&state);
  const int64_t tokens = runtime::thread_tokens(thread);
  const std::string model = runtime::budget_model(state);
  // Nothing is cut here, so `delivered` equals `natural`; `triggered` tells that the thread has
  // reached the size at which compaction starts.
  const foundation::budget::Row usage{.path = "thread",
                                      .natural = tokens,
                                      .allotted = budget.usable,
                                      .delivered = tokens,
                                      .triggered = tokens >= compaction_thresholds(budget.usable).trigger};
  const Json row = usage.to_json().set("shrink", "compact");
  state.update([&](Json& record) { record.slot("_budget_rows").set("thread", Json::array({row})); });
  state.merge(Json::object({
      {"_context_live_tokens", tokens},
      {"_context_live_messages", thread.size()},
      {"_budget_window", Json::object({{"model", model},
                                       {"window", budget.window},
                                       {"output", budget.output},
                                       {"input", budget.reserved},
                                       {"overhead", budget.overhead},
                                       {"max_output", runtime::model_capability(model).max_output},
                                       {"max_tokens", foundation::config_int("max_tokens")}})},
      {"_ctx_page_chars", runtime::tokens_to_chars(runtime::thread_share("read_page", budget.usable))},
      {"_ctx_result_chars", runtime::tokens_to_chars(runtime::thread_share("tool_result", budget.usable))},
  }));
}

Thread project_paged_reads(Thread thread, runtime::AgentState& state) {
  state.update([&](Json& record) {
    if (record["_pager_msgs"].members().empty()) return;
    PageProjection projection(record);
    // The order matters: from the oldest on, outdated copies would take the places of the live
    // pages and fix the version.
    for (Message& message : thread | std::views::reverse) projection.project(message);
    // The merge comes last because the projection still points into `record`.
    record.merge(projection.visible_reads());
  });
  return thread;
}

}  // namespace qorvane::context
