#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/text.hpp"

/// What this area needs from those above it.
namespace qorvane::terminal {

struct Seams {
  // For commands on the real terminal.
  std::function<bool()> agents_view_open = [] { return false; };
  /// Shows plain text at the next prompt.
  std::function<void(const std::string& text)> queue_notice = [](const std::string&) {};
  /// Gets what an attached command puts on the screen, on the shell's reading thread.
  std::function<void(const std::string& agent_id, std::string_view text)> mirror = [](auto&&...) {};

  /// Asked after every shell command for the files that this instance had read and that have changed.
  std::function<Strings(const std::string& command)> files_changed_by = [](const std::string&) { return Strings(); };
};

/// Filled at start-up, before another thread runs.
inline Seams& seams() {
  static Seams instance;
  return instance;
}

}  // namespace qorvane::terminal
