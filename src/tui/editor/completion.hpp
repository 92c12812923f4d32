#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qorvane::tui {

/// One entry of a completion menu.
struct Completion {
  std::string text;     ///< what choosing it inserts
  size_t replaces = 0;  ///< the bytes before the cursor that it takes the place of
  std::string display;
  std::string description;

  bool operator==(const Completion&) const = default;
};
using Completions = std::vector<Completion>;

enum class CompletionTrigger { typing, tab };

/// Gets the text before the cursor. It runs on a worker thread, one call at a time, and may be slow.
using Completer = std::function<Completions(const std::string& text, CompletionTrigger trigger)>;

}  // namespace qorvane::tui
