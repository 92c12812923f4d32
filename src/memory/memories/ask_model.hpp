#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace qorvane::memory {

/// One tool-less call to the auxiliary model. Its reply is empty when the call failed.
using AskModel = std::function<std::string(const std::string& system_prompt, const std::string& message)>;

/// The JSON value between a reply's first `open` and last `close`, which gets past prose and code
/// fences around it. Null when there is none.
inline Json json_between(std::string_view reply, char open, char close) {
  const size_t first = reply.find(open);
  const size_t last = reply.rfind(close);
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return {};
  return Json::try_parse(reply.substr(first, last - first + 1)).value_or(Json());
}

}  // namespace qorvane::memory
