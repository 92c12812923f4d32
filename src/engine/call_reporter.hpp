#pragma once

#include "engine/turn.hpp"
#include "tools/trace.hpp"
#include "ui/transcript_renderer.hpp"

namespace qorvane::engine {

/// Tells everybody of a step's tool calls: the model through the step's rows, and the journal, the
/// hooks, the extensions, the chat history, the screen and the host.
class CallReporter {
 public:
  CallReporter(Turn& turn, Step& step);

  /// Before the gates.
  void announce(const PreparedCall& call);
  /// A call that the gates refused gets a row and nothing else.
  void refused(const PreparedCall& call, const runtime::ToolResult& result, bool repeat_blocked);
  void finished(const PreparedCall& call, runtime::ToolResult result, Seconds elapsed);

  /// Draws what the transcript still holds back.
  void flush();
  /// After the last call: the step's joined output, and a result record for each row.
  void close_step();

 private:
  std::string format(const PreparedCall& call, const runtime::ToolResult& result);
  void run_post_hooks(const PreparedCall& call, bool ok, const CallRow& row) const;
  void remember_failure(const PreparedCall& call, const runtime::ToolResult& result, const CallRow& row) const;
  void show(const PreparedCall& call, const runtime::ToolResult& result, const CallRow& row);

  Turn& turn_;
  Step& step_;
  ui::TranscriptRenderer transcript_;
  Strings outputs_;
  /// The file as the announced call found it; a value only while calls are traced.
  std::optional<tools::FileCapture> before_;
};

}  // namespace qorvane::engine
