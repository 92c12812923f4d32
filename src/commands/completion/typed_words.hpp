#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"

namespace qorvane::commands {

/// The text before the cursor, split at white space.
struct TypedWords {
  Strings complete;
  std::string fragment;  ///< the word being typed, as typed; empty after a blank
  std::string value;     ///< for a shell line: what the fragment means once its quotes and escapes are taken off
  char quote = 0;        ///< for a shell line: the quote that the fragment opens, when it begins with one

  static TypedWords of(std::string_view text) {
    TypedWords typed{.complete = split_words(text)};
    if (!typed.complete.empty() && text.ends_with(typed.complete.back())) {
      typed.fragment = std::move(typed.complete.back());
      typed.complete.pop_back();
    }
    typed.value = typed.fragment;
    return typed;
  }

  /// As a shell splits it: at blanks that are neither quoted nor escaped. The complete words are their values.
  static TypedWords of_shell(std::string_view text);
};

/// The value as one word of a shell line, in the way the fragment began it: within its quotes, else with each
/// character that the shell would take for more than itself escaped.
std::string quoted_like(const TypedWords& typed, std::string_view value);

}  // namespace qorvane::commands
