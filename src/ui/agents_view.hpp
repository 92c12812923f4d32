#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qorvane::ui {

/// The full-screen view of all agents, as the rest of the interface needs it. The default never opens.
class AgentsView {
 public:
  virtual ~AgentsView() = default;
  virtual bool is_open() { return false; }
  /// Opens it beside a running turn. False when it did not; `on_close` is then never called.
  virtual bool open(const std::function<void()>& /*on_close*/) { return false; }
  virtual void close() {}
  /// Puts a question to the user inside the open view.
  virtual bool request_approval(const std::string& /*agent_id*/, const std::string& /*summary*/,
                                const std::string& /*detail*/) {
    return false;
  }
};

/// Replaced at start-up only.
inline std::shared_ptr<AgentsView>& agents_view() {
  static auto view = std::make_shared<AgentsView>();
  return view;
}

}  // namespace qorvane::ui
