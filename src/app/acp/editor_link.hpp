#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/locked.hpp"
#include "net/json_rpc.hpp"
#include "runtime/loop_events.hpp"

namespace qorvane::app::acp {

/// What the editor is asked to allow.
struct PermissionRequest {
  std::string_view kind;  ///< "execute", "edit" or "delete"; empty gives the kind that the title's first word names
  std::string title;
  std::string body;     ///< what is allowed and why, shown whole: an answer holds for all of it
  std::string preview;  ///< what a file would hold, cut to a length that an editor shows
};

/// What one session tells the editor and asks of it. Safe from any thread.
class EditorLink {
 public:
  EditorLink(std::shared_ptr<net::JsonRpcPeer> editor, std::string session_id)
      : editor_(std::move(editor)), session_id_(std::move(session_id)) {}

  void forward(const runtime::LoopEvent& event);
  /// Sends `reply` unless the turn has already said something, and fails the tool calls that it left open.
  void end_turn(const std::string& reply);
  /// True only when the editor chose to allow it; silence, an error and `cancel` all deny.
  bool ask_permission(const PermissionRequest& request, const Event& cancel);

 private:
  /// The engine numbers the calls of each turn afresh, while an editor needs ids that differ across the session.
  std::string wire_id(const std::string& call_id) const;
  void update(std::string_view kind, Json fields);
  void say(const std::string& text);
  /// Announces the call unless the editor knows it.
  void open_call(const runtime::LoopEvent& event);
  void close_call(const std::string& call_id, const std::string& output);

  const std::shared_ptr<net::JsonRpcPeer> editor_;
  const std::string session_id_;
  std::atomic<int> turn_ = 1;
  std::atomic<int> approvals_ = 0;
  std::atomic<bool> said_something_ = false;
  /// The announced calls that have no output yet, each with whether it is known to have succeeded.
  Locked<std::map<std::string, bool>> open_calls_;
};

}  // namespace qorvane::app::acp
