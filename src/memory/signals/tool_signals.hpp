#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "memory/signals/run_ids.hpp"

/// The two opt-in logs that tool calls feed.
namespace qorvane::memory {

/// A view of one call, valid while it is being recorded.
struct FinishedCall {
  std::string_view tool;
  const Json& arguments;
  const Json& result;
  std::string_view output;  ///< as the model reads it
  std::optional<int64_t> returncode;
  Seconds elapsed{};
  RunIds run;
  int step = 0;  ///< from 1
};

/// Each call as a labelled sample, from which a classifier can learn to spot a doomed call before it runs.
namespace precheck {

inline constexpr std::string_view log_filename = "precheck_samples.jsonl";
/// The classes of outcome. A label's position is its number.
inline constexpr std::array<std::string_view, 8> labels{"ok",       "not_found", "bad_args",      "permission",
                                                        "conflict", "timeout",   "runtime_error", "other"};

/// With secrets, e-mail addresses and the home directory masked.
std::string redact(std::string text);
std::string_view classify_outcome(const Json& result, std::optional<int64_t> returncode);
void record_sample(const FinishedCall& call);

}  // namespace precheck

/// Which files the agent opens after a search: weak labels for a reranker.
namespace rag_signals {

inline constexpr std::string_view log_filename = "rag_signals.jsonl";
inline constexpr size_t max_candidates = 60;

/// Logs a search with the files it named, or the choice of a file. Other calls are ignored.
void on_tool(const FinishedCall& call);

}  // namespace rag_signals

}  // namespace qorvane::memory
