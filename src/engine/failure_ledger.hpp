#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>

#include "engine/tool_call.hpp"

namespace qorvane::engine {

/// Counts, for one turn, how often each exact call has failed since it last succeeded. Shell commands
/// are left out: running one again can give another result.
class FailureLedger {
 public:
  FailureLedger();

  void record(std::span<const CallRow> rows);

  /// Under the repetition policy "warn": the advice against a call that keeps failing, once per run of failures.
  std::optional<std::string> take_warning(const PreparedCall& call);

  struct Block {
    int failures = 0;
    std::string refusal;
  };
  /// Under any other policy: the refusal of such a call.
  std::optional<Block> block(const PreparedCall& call) const;

 private:
  struct Entry {
    int failures = 0;
    std::string last_error;
    bool warned = false;
  };
  /// The tool and its salient argument.
  using Fingerprint = std::pair<std::string, std::string>;

  /// Null unless the call has failed up to the limit.
  const Entry* stuck(const PreparedCall& call) const;

  int limit_;
  std::map<Fingerprint, Entry> entries_;
};

}  // namespace qorvane::engine
