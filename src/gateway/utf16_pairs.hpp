#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qorvane::gateway {

/// Joins the halves of a UTF-16 surrogate pair that a provider sent in two events, as `"\ud83d"` at the end of one
/// delta's text and `"\udc69…"` at the start of the next one of the same field. Works on the events' JSON text,
/// since a parsed half is already a replacement character.
class SurrogatePairs {
 public:
  /// The event with a trailing high half held back, and a held one put in front of its low half. The view is of
  /// the event itself when there is nothing to join, and valid until the next call.
  std::string_view join(std::string_view event);

 private:
  std::string joined_;
  std::map<std::string, std::string, std::less<>> held_;  ///< by field name: the escape of a high half
};

}  // namespace qorvane::gateway
