#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/event.hpp"
#include "gateway/chat.hpp"
#include "runtime/thread.hpp"

/// Writes the summary that replaces the head of a thread. The head is folded into it slice by
/// slice, each sized for the models' windows: one call writes, a second checks it against the slice.
namespace qorvane::context {

/// Taken once per summary, so that a setting changed meanwhile does not reach it.
struct SummarySettings {
  std::string generator;  ///< empty: the main model
  std::string reviewer;
  std::string review_effort;  ///< "auto": the normal effort

  static SummarySettings current();
  /// Changes with every setting that would change a summary.
  std::string key() const;
};

/// It owns all that it needs, so it can go to a worker.
struct SummaryRequest {
  gateway::ChatFunction call_backend;
  Json session;
  SummarySettings settings = SummarySettings::current();
  std::string previous;  ///< the summary to continue
  std::string lang = "EN";
  std::string trajectory_id;
  std::string current_path;
  Event interrupt;
  std::function<void(const std::string& detail)> progress;
  /// Called after each fold that the models had to make.
  std::function<void()> fold_done;
  /// Called when the secret gate refused a call: the text holds what may not be sent, however often it is tried.
  std::function<void()> gate_refused;
};

/// No value when no sound summary could be made, or on an interrupt. Finished folds are cached, so
/// another attempt at the same head resumes after them.
std::optional<std::string> summarize_head_in_chunks(std::span<const runtime::Message> head,
                                                    const SummaryRequest& request);

/// Whether it has the required headings in their order, outside a code fence.
bool valid_structured_summary(std::string_view text);

}  // namespace qorvane::context
