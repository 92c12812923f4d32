#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/scope.hpp"
#include "base/text.hpp"

namespace qorvane::ui {

/// What of a chunk is worth keeping: nothing of one that moves the cursor or is a live status line, and of a line
/// that was overwritten only its last state. Colours stay.
std::string filter_for_mirror(std::string_view chunk);

enum class ScreenOwner { cli, agents };

/// Keeps each agent's scrollback of the console's output, and holds that output back while the Agents view has the
/// screen. Live displays draw past it. An empty agent id means "primary". Safe from any thread.
class MirrorHub {
 public:
  explicit MirrorHub(std::function<void(std::string_view)> to_screen) : to_screen_(std::move(to_screen)) {}

  /// Routes one console chunk: to the scrollback while recording, and to the screen now or when it comes back.
  void tee_write(std::string_view text, std::string_view agent_id);
  /// To the scrollback alone, recording or not.
  void write(std::string_view agent_id, std::string_view text);
  /// Records, while recording, what another writer has put on the screen.
  void mirror_only(std::string_view text, std::string_view agent_id);
  /// Records until the scope ends. Scopes nest.
  ScopeExit start_recording();

  bool is_agents() const;
  /// Giving the screen back to the CLI writes out what was held.
  void set_owner(ScreenOwner owner);

  void forget_agent(std::string_view agent_id);
  /// Oldest first, the unfinished line last. With a limit, the last that many (at least 1).
  Strings read_lines(std::string_view agent_id, std::optional<size_t> limit = {}) const;

 private:
  struct Scrollback {
    std::deque<std::string> lines;
    std::string partial;
  };
  void append(std::string_view agent_id, std::string_view text);

  std::function<void(std::string_view)> to_screen_;
  mutable std::mutex mutex_;
  std::map<std::string, Scrollback, std::less<>> buffers_;
  ScreenOwner owner_ = ScreenOwner::cli;
  Strings missed_;
  int recording_ = 0;
};

MirrorHub& mirror();
/// Sends the shared console's output through `mirror()`, attributed to the agent that `target_agent` names.
void install_mirror(std::function<std::string()> target_agent);

}  // namespace qorvane::ui
