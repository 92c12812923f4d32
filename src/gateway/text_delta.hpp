#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::gateway {

/// A piece of a streamed tool call, in the plain form that nearly every provider sends.
struct CallFragment {
  std::optional<int64_t> index;
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const CallFragment&) const = default;
};

/// The few fields of a streamed chunk that carries text or pieces of tool calls, which is nearly every chunk of
/// a reply.
struct TextDelta {
  std::string model;
  std::string finish_reason;
  std::string content;
  std::string reasoning_content;
  std::string reasoning;
  std::vector<CallFragment> calls;
  /// The names of the chunk's other fields, which say nothing the reply needs, in order.
  std::vector<std::string> other_fields;
};

/// Reads chunks in one pass each, without building them as documents. A chunk it does not take is anything but
/// text and plain call pieces in the usual fields (reasoning details, usage that is not null, errors, fields of a
/// gateway's own, a call piece with more than an index, an id, a type and a function's name and arguments, a value
/// of an unexpected type, bad JSON): such a chunk is to be parsed whole. One scanner keeps its buffers from chunk
/// to chunk.
class DeltaScanner {
 public:
  DeltaScanner();
  ~DeltaScanner();
  DeltaScanner(const DeltaScanner&) = delete;
  DeltaScanner& operator=(const DeltaScanner&) = delete;

  /// Fills `delta`, reusing what it holds. False when the chunk is to be parsed whole; `delta` is then unspecified.
  bool scan(std::string_view chunk, TextDelta& delta);

  struct State;  ///< the buffers

 private:
  std::unique_ptr<State> state_;
};

/// The same with a scanner of its own.
std::optional<TextDelta> scan_text_delta(std::string_view chunk);

}  // namespace qorvane::gateway
