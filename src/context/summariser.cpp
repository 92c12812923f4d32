/*
 * Folds the head of a thread into one running summary, slice by slice. Slices are cut to a token
 * budget that leaves room for the prompts, the carried summary and the replies. Each goes to the
 * generator with the summary so far, then to the reviewer with the candidate, and the outcome is
 * carried into the next slice. Finished folds lie in a process-wide cache under a hash chained
 * over the earlier input, so a repeated attempt passes over them without a model call. An
 * interrupt, an unusable candidate or an exception ends the run with no value.
 */
#include "context/summariser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "base/data.hpp"
#include "base/hash.hpp"
#include "base/locked.hpp"
#include "context/evidence.hpp"
#include "context/policy.hpp"
#include "foundation/budget_tree.hpp"
#include "foundation/runtime_config.hpp"
#include "gateway/tokens.hpp"
#include "runtime/aux_call.hpp"
#include "runtime/context_budget.hpp"
#include "runtime/model_window.hpp"

namespace qorvane::context {
namespace {

using gateway::count_tokens;
using runtime::summary_window;

/// Room for the tags around a slice and the instruction after them.
constexpr int64_t framing_tokens = 128;

/// The running summary after each recent fold, by a fingerprint of all that led to it.
class FoldCache {
 public:
  std::optional<std::string> recall(const std::string& fingerprint) {
    const auto folds = folds_.lock();
    const auto found = std::ranges::find(*folds, fingerprint, &Fold::first);
    if (found == folds->end()) return std::nullopt;
    // Moves the hit to the back, which makes it the last to be dropped: with A, B, C held,
    // recalling A leaves B, C, A.
    std::rotate(found, found + 1, folds->end());
    return folds->back().second;
  }

  void remember(const std::string& fingerprint, const std::string& summary) {
    const auto folds = folds_.lock();
    // Without this, a fingerprint remembered twice would take two places, and recall would find
    // the older summary first.
    std::erase_if(*folds, [&](const Fold& fold) { return fold.first == fingerprint; });
    folds->emplace_back(fingerprint, summary);
    if (folds->size() > capacity) folds->pop_front();
  }

 private:
  using Fold = std::pair<std::string, std::string>;
  static constexpr size_t capacity = 64;
  Locked<std::deque<Fold>> folds_;  ///< least recently used first
};

// One cache for the process, made on first use, so that folds outlive the Summariser that made
// them.
FoldCache& fold_cache() {
  static FoldCache cache;
  return cache;
}

// The NUL between the parts keeps {"ab", "c"} and {"a", "bc"} from giving the same hash.
std::string fold_fingerprint(const Strings& parts) { return sha256_hex(join(parts, std::string_view("\0", 1))); }

std::string tagged(std::string_view tag, std::string_view body) { return fmt::format("<{0}>\n{1}\n</{0}>", tag, body); }

/// What is left of a model's window once the slack for miscounting is set aside.
int64_t safe_window(const std::string& model) {
  const int64_t window = summary_window(model);
  return window - runtime::aux_share("summary", "margin", window);
}

// Serves one request, which it holds by reference: the request must outlive it.
class Summariser {
 public:
  explicit Summariser(const SummaryRequest& request) : request_(request), settings_(request.settings) {}

  std::optional<std::string> run(std::span<const runtime::Message> head) const {
    int64_t budget = slice_budget();
    if (budget <= 0) return std::nullopt;
    Strings slices = summary_source_chunks(head, runtime::thread_chars("pruned_output"), budget);
    if (slices.empty()) return std::nullopt;

    std::string summary = request_.previous;
    // Language, path, budget, earlier summary and settings seed the chain, so a change in one of
    // them misses the folds cached before it.
    std::string chain =
        fold_fingerprint({request_.lang, request_.current_path, std::to_string(budget), summary, settings_.key()});
    for (size_t i = 0; i < slices.size(); ++i) {
      // An answer may have told a smaller window than the one assumed: the slices left are cut again to fit it.
      if (const int64_t learned = slice_budget(); learned < budget) {
        budget = learned;
        if (budget <= 0) return std::nullopt;
        // The slices before i are already folded and stay as they are. With 5 slices and i = 2,
        // the last three may become four, and the next position reads 3/6.
        Strings rest = pack_slices({slices.begin() + static_cast<ptrdiff_t>(i), slices.end()}, budget);
        slices.resize(i);
        slices.insert(slices.end(), rest.begin(), rest.end());
      }
      const std::string position = fmt::format("{}/{}", i + 1, slices.size());
      // Each link hashes the one before, so a hit means that this slice and those before it were
      // the same. It is computed for reused folds too, or the later links would differ.
      chain = fold_fingerprint({chain, slices[i]});
      if (auto known = fold_cache().recall(chain)) {
        summary = std::move(*known);
        report(fmt::format("Chunk {} · reusing completed fold", position));
        continue;
      }
      auto folded = fold(slices[i], summary, position);
      if (!folded) return std::nullopt;
      summary = std::move(*folded);
      // Stored before the interrupt is looked at, so that a fold finished just as the stop came is
      // not lost to the next attempt.
      fold_cache().remember(chain, summary);
      if (request_.fold_done) request_.fold_done();
      report("Chunks completed: " + position);
      if (interrupted()) return std::nullopt;
    }
    return summary;
  }

 private:
  bool interrupted() const { return request_.interrupt.is_set(); }

  void report(const std::string& detail) const {
    if (request_.progress) request_.progress(detail);
  }

  /// Both models must be able to write the summary.
  int64_t output_limit() const {
    const auto share = [](const std::string& model) {
      return runtime::aux_share("summary", "output", summary_window(model));
    };
    return std::max<int64_t>(1, std::min(share(settings_.generator), share(settings_.reviewer)));
  }

  /// The reviewer also reads the candidate, which may be as long as its own reply.
  int64_t slice_budget() const {
    const int64_t output = output_limit();
    // The carried summary is taken at its largest: an accepted reply has at most `output` tokens,
    // but the summary that the request brought may be longer. With safe windows of 10000, an
    // output of 1000, a shorter previous summary and prompts of 500 each, carried is 2128; the
    // generator leaves 7372 and the reviewer 6372, and the smaller one counts. A result of 0 or
    // less means that no slice fits.
    const int64_t carried = std::max(output, count_tokens(request_.previous)) + output + framing_tokens;
    return std::min(safe_window(settings_.generator) - carried - count_tokens(summary_prompt_),
                    safe_window(settings_.reviewer) - carried - output - count_tokens(review_prompt_));
  }

  std::optional<std::string> fold(const std::string& slice, const std::string& previous,
                                  const std::string& position) const {
    if (interrupted()) return std::nullopt;
    report(fmt::format("Chunk {} · generating summary", position));
    std::optional<std::string> candidate = generate(slice, previous);
    // One more try, but just for a reply that lacks the headings in order; a call that gave no
    // usable reply is not repeated.
    if (candidate && !valid_structured_summary(*candidate) && !interrupted()) candidate = generate(slice, previous);
    if (!candidate || !valid_structured_summary(*candidate) || interrupted()) return std::nullopt;

    report(fmt::format("Chunk {} · reviewing summary", position));
    std::optional<std::string> reviewed = review(slice, previous, *candidate);
    // The review can replace the candidate but not sink the fold: when it fails or loses the
    // headings, the candidate stands.
    if (reviewed && valid_structured_summary(*reviewed)) return reviewed;
    // A review that was stopped has not had its say, so the fold must not count as finished.
    return interrupted() ? std::nullopt : candidate;
  }

  std::optional<std::string> generate(const std::string& slice, const std::string& previous) const {
    const std::string message =
        join_present({is_blank(previous) ? "" : tagged("trusted-previous-summary", trim(previous)),
                      tagged("source-transcript", slice), data_prompt("prompts/compaction/source_tail.md")},
                     "\n\n");
    return ask({.message = message,
                .system_prompt = summary_prompt_,
                .model_override = settings_.generator,
                .task_kind = "compaction"});
  }

  std::optional<std::string> review(const std::string& slice, const std::string& previous,
                                    const std::string& candidate) const {
    const Strings blocks = {tagged("trusted-previous-summary", or_default(trim(previous), "(none)")),
                            tagged("source-transcript", trim(slice)), tagged("candidate-summary", candidate)};
    return ask({.message = join(blocks, "\n\n"),
                .system_prompt = review_prompt_,
                .model_override = settings_.reviewer,
                .effort_override = settings_.review_effort == "auto" ? "" : settings_.review_effort,
                .task_kind = "compaction_review"});
  }

  /// The trimmed reply, when the request fits the model and the reply is whole.
  std::optional<std::string> ask(gateway::ChatRequest call) const {
    const std::string& model = call.model_override;
    const int64_t limit = output_limit();
    // Checked before the call, with room for a reply of full length: a safe window of 8000, a
    // limit of 1000 and a prompt of 500 leave 6500 for the message.
    if (count_tokens(call.system_prompt) + count_tokens(call.message) + limit > safe_window(model)) return std::nullopt;
    call.session = request_.session;
    call.current_path = request_.current_path;
    call.history = Json::array();
    call.lang = request_.lang;
    call.interrupt_event = request_.interrupt;
    call.tools_enabled = false;
    call.trajectory_id = request_.trajectory_id;
    call.max_tokens_override = limit;

    gateway::ChatResult result;
    if (!best_effort("ask for a summary", [&] { result = request_.call_backend(call); })) return std::nullopt;
    if (result.error && result.error_code == "sensitive_input" && request_.gate_refused) request_.gate_refused();
    // Noted before the reply is judged, so that an answer which is then rejected can still tell
    // the window. The run asks for the slice budget again before the next slice.
    const int64_t window = result.budget["contextWindow"].as_int();
    const int64_t max_output = result.budget["providerMax"].as_int();
    // The main model's window is what its summaries are sized for, too.
    model.empty() ? runtime::note_provider_context_window(runtime::model_key(), window, max_output)
                  : runtime::note_model_capability(model, window, max_output);
    if (!is_complete(result) || is_blank(result.reply)) return std::nullopt;
    return trim(result.reply);
  }

  /// Having every heading is not enough: a cut stream can carry them all.
  bool is_complete(const gateway::ChatResult& result) const {
    // An empty finish reason passes, but one other than the two named does not. The length is
    // checked as well, because slice_budget sets aside just output_limit tokens for a summary made
    // here.
    return !result.error && !result.interrupted && !result.truncated() && result.tool_calls.empty() &&
           is_one_of(result.finish_reason, {"", "stop", "end_turn"}) && count_tokens(result.reply) <= output_limit();
  }

  const SummaryRequest& request_;
  const SummarySettings& settings_;
  const std::string summary_prompt_ = data_prompt("prompts/compaction/summary.md");
  const std::string review_prompt_ = data_prompt("prompts/compaction/review.md");
};

}  // namespace

SummarySettings SummarySettings::current() {
  return {.generator = runtime::aux_model_override(),
          .reviewer = context_policy().summary_review_model,
          .review_effort = or_default(to_lower(trim(foundation::config_text("compact_review_effort"))), "none")};
}

std::string SummarySettings::key() const {
  // The provider and the budget nodes below are not among the fields, but a change in them must
  // miss the cached folds too.
  Strings parts = {generator, foundation::config_text("aux_provider"), reviewer, review_effort};
  const auto trees = foundation::budget::budget_trees();
  for (const auto* node : trees->at("aux.summary").walk())
    parts.push_back(fmt::format("{} {}", node->share, node->min_tokens));
  return join(parts, "\n");
}

std::optional<std::string> summarize_head_in_chunks(std::span<const runtime::Message> head,
                                                    const SummaryRequest& request) {
  std::optional<std::string> summary;
  best_effort("summarise the conversation", [&] { summary = Summariser(request).run(head); });
  return summary;
}

bool valid_structured_summary(std::string_view text) {
  if (trim_view(text).starts_with("```")) return false;
  size_t last = 0;
  // Takes the first place of each heading in turn: "## Progress" at 40 with "## Goal" at 60 fails,
  // since 40 < 60. Other headings in between do no harm.
  for (const std::string_view heading : {"## Goal", "## Progress", "## Next Steps", "## Critical Context"}) {
    const size_t at = text.find(heading);
    if (at == text.npos || at < last) return false;
    last = at;
  }
  return true;
}

}  // namespace qorvane::context
