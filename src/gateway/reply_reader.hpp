#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "gateway/chat.hpp"
#include "gateway/text_delta.hpp"
#include "gateway/tool_calls.hpp"
#include "gateway/utf16_pairs.hpp"
#include "net/event_stream.hpp"

namespace qorvane::gateway {

struct ReplyOptions {
  ChunkCallback on_chunk;
  std::optional<Event> interrupt;
  NameMap name_map;
  int64_t max_tokens = 0;  ///< the cap that was asked for; 0 is none
  /// What a `_billing` event is stamped with.
  std::string billing_domain;
  bool official = false;
  /// Set on a direct route: its context window, or 0 when that is unknown.
  std::optional<int64_t> direct_window;
};

/// Turns the event stream of one reply into its result. It does no input or output of its own.
class ReplyReader {
 public:
  explicit ReplyReader(ReplyOptions options) : options_(std::move(options)) {}

  /// Takes the next bytes of the stream. False once no more are wanted. Throws Interrupted.
  bool feed(std::string_view bytes);
  /// The result of a stream that ended. `served_model` is as the stream named it. Throws Interrupted.
  ChatResult finish();
  /// The result of a stream that broke: a truncated turn when it had delivered something, else an error.
  ChatResult salvage(Truncation kind, const std::string& message) const;

  /// The answer so far, untrimmed.
  const std::string& text() const { return received_.reply; }
  const Json& gateway_receipt() const { return gateway_receipt_; }
  /// Tells the callback, if there is one and something to tell.
  void report(ChunkField field, std::string_view text) const;

 private:
  void read_events();
  void take_unframed();
  void take_event(const Json& event);
  void take_error(const Json& event);
  void take_chunk(const Json& chunk);
  void take_delta(const Json& delta);
  /// The same for the usual chunk, read without parsing it whole.
  void take_text(const TextDelta& delta);
  /// Tells the callback what the calls are, when that changed.
  void report_calls();
  Truncation classify(bool any_damaged) const;
  /// What arrived instead of a reply, for a stream that held none.
  std::string no_reply_cause() const;

  ReplyOptions options_;
  net::EventStreamParser events_;
  SurrogatePairs pairs_;
  DeltaScanner scanner_;
  TextDelta delta_;       ///< the last chunk scanned, kept for its buffers
  std::string unframed_;  ///< the start of the body, while it holds no event
  size_t bytes_ = 0;
  std::optional<TimePoint> first_bytes_;
  std::string bad_event_;  ///< the first event that was no JSON
  bool oversized_ = false;
  /// The text, reasoning, records and diagnostics that have arrived.
  ChatResult received_;
  ToolCallSlots slots_;
  std::string last_label_;
  Json gateway_receipt_;
  std::string upstream_cut_;
  std::optional<ChatResult> server_error_;
  bool any_event_ = false;
  bool ended_ = false;
};

}  // namespace qorvane::gateway
