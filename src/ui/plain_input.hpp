#pragma once

#include <optional>
#include <string>

#include "base/event.hpp"

namespace qorvane::ui {

struct PlainLine {
  enum class End { line, cancelled, closed };
  End end = End::line;
  std::string text;  ///< trimmed
};

/// The next line of standard input, without any editing. It reads no further than the line, and the
/// start of a line that was cancelled is kept for the next call. One thread at a time.
PlainLine read_plain_line(const Event& cancel);

}  // namespace qorvane::ui
