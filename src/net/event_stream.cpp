#include "net/event_stream.hpp"

#include "base/text.hpp"

namespace qorvane::net {

std::optional<std::string_view> EventStreamParser::next() {
  // The blank after the colon is optional: some servers write "data:{...}".
  constexpr std::string_view prefix = "data:";
  while (const auto line = lines_.next()) {
    if (line->starts_with(prefix)) return trim_view(line->substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace qorvane::net
