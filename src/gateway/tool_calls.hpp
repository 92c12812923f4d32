#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/chat.hpp"
#include "gateway/text_delta.hpp"

/// Making whole tool calls of what a model streamed.
namespace qorvane::gateway {

/// Wire name to registry name.
using NameMap = std::map<std::string, std::string>;

/// Collects the fragments of a reply's native tool calls, in whatever order they come.
class ToolCallSlots {
 public:
  struct Assembled {
    std::vector<ToolCall> intact;  ///< in index order
    Strings damaged;               ///< names of the calls whose arguments do not parse, even when repaired
  };

  void add(const Json& fragment);
  /// The same for a piece that was scanned, not parsed.
  void add(const CallFragment& fragment);
  bool empty() const { return slots_.empty(); }
  /// The bytes of arguments received so far.
  size_t argument_bytes() const { return argument_bytes_; }
  /// "fs.read (+2 more)"; "" while the first call has no name.
  std::string label(const NameMap& names) const;
  Assembled assemble(const NameMap& names) const;

 private:
  struct Slot {
    std::string id;
    std::string name;
    std::string arguments;
    Json extra_content;
  };
  int64_t slot_of(std::optional<int64_t> index, const std::string& id) const;

  std::map<int64_t, Slot> slots_;
  size_t argument_bytes_ = 0;
};

/// Mends two common slips of models: raw line ends and tabs in strings, and, outside strings, a comma
/// before a closing bracket.
std::string repair_json_candidate(std::string_view text);
/// The calls of the first `<tool_calls>` block in a reply's text.
std::vector<ToolCall> extract_tagged_tool_calls(std::string_view text);

}  // namespace qorvane::gateway
