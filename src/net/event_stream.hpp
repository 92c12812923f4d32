#pragma once

#include <optional>
#include <string_view>

#include "net/line_buffer.hpp"

namespace qorvane::net {

/// Reads server-sent events as chat services send them: each "data:" line is a whole event.
/// Comments and all other fields are skipped.
class EventStreamParser {
 public:
  void feed(std::string_view bytes) { lines_.feed(bytes); }
  void finish() { lines_.finish(); }
  /// The next event's data, trimmed. It is valid until the next `feed`.
  std::optional<std::string_view> next();

 private:
  LineBuffer lines_;
};

}  // namespace qorvane::net
