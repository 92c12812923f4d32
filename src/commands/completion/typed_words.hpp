#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace qorvane::commands {

/// The text before the cursor, split at white space.
struct TypedWords {
  Strings complete;
  std::string fragment;  ///< the word being typed; empty after a blank

  static TypedWords of(std::string_view text) {
    TypedWords typed{.complete = split_words(text)};
    if (!typed.complete.empty() && text.ends_with(typed.complete.back())) {
      typed.fragment = std::move(typed.complete.back());
      typed.complete.pop_back();
    }
    return typed;
  }
};

}  // namespace qorvane::commands
