#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "runtime/thread.hpp"

/// Thread messages as the plain text that a summariser or a memory pass reads.
namespace qorvane::context {

/// The first line of the message that stands for the compacted part of a thread.
inline constexpr std::string_view summary_marker = "[CONVERSATION SUMMARY — earlier turns compacted]";
runtime::Message summary_message(std::string_view summary);

/// For each message, the name of the tool whose result it is; empty for the others.
Strings result_tool_names(std::span<const runtime::Message> messages);

/// One text per message, with tool outputs cut to `output_cap` characters. It is empty for a
/// message with nothing to tell, and for an earlier summary.
Strings serialize_thread(std::span<const runtime::Message> messages, int64_t output_cap);

/// The same texts packed into slices of at most `budget` tokens. A call stays with its results
/// where they fit, and nothing is dropped.
Strings summary_source_chunks(std::span<const runtime::Message> messages, int64_t output_cap, int64_t budget);
/// Texts packed in their order into slices of at most `budget` tokens; one that is too long alone is cut, at a line
/// break where one lies in the second half of the cut. Nothing is dropped.
Strings pack_slices(const Strings& texts, int64_t budget);

}  // namespace qorvane::context
