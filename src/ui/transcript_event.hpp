#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

/// A tool call as it enters the chat history: a flat record with everything that its row needs, so that a replay
/// draws what the live turn drew.
namespace qorvane::ui {

/// The tools whose diff the event carries.
inline constexpr std::array<std::string_view, 3> DIFF_TOOLS = {"fs.write", "fs.edit", "fs.multi_edit"};

struct FinishedCall {
  std::string name;
  std::string display_name;  ///< empty: the name
  std::string summary;       ///< the salient argument
  std::string output;        ///< as the model received it
  double elapsed = 0;
  std::string call_id;
  std::optional<int64_t> returncode;
  size_t diff_cap = 4000;
};

/// `result` is the tool's result record; missing or oddly typed fields do no harm.
Json build_tool_event(const FinishedCall& call, const Json& result);

/// A stored message in its present form: a tool call that an older version wrote as prose becomes a tool event.
/// No value for anything but an object.
std::optional<Json> normalize_event(const Json& message);

}  // namespace qorvane::ui
