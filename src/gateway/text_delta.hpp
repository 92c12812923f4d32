#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::gateway {

/// The few fields of a streamed chunk that carries only text, which is nearly every chunk of a reply.
struct TextDelta {
  std::string model;
  std::string finish_reason;
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
};

/// Reads a chunk in one pass, without building it as a document. None when the chunk is anything but
/// text in the usual fields (tool calls, reasoning details, usage, errors, fields of a gateway's own,
/// a value of an unexpected type, bad JSON): such a chunk is to be parsed whole.
std::optional<TextDelta> scan_text_delta(std::string_view chunk);

}  // namespace qorvane::gateway
