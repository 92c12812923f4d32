#pragma once

#include <memory>
#include <string>

#include "base/files.hpp"
#include "base/scope.hpp"
#include "terminal/session.hpp"
#include "terminal/shell_payload.hpp"

namespace qorvane::terminal {

/// What has been installed in one bash or zsh so that it can run attached commands; the shell's side
/// is in `data/shell/`.
class ShellIntegration {
 public:
  /// Null for another shell, or one that does not answer. Hold the shell's command lock.
  static std::unique_ptr<ShellIntegration> install(Session& shell);
  explicit ShellIntegration(ShellKind kind);

  /// What every mark of this shell begins with.
  std::string mark_prefix() const { return "\x1b]" + mark_; }
  /// Puts the command where the trigger will find it. False when the file cannot be written.
  bool stage(const std::string& command) const;
  /// The one line that the line editor gets: it runs the staged command at the shell's top level.
  std::string trigger(const std::string& token) const;

 private:
  Path command_file() const { return directory_ / "command"; }
  Path script_file() const { return directory_ / "integration"; }
  /// The line that installs the hooks.
  std::string installation() const;

  ShellKind kind_;
  std::string mark_;
  Path directory_;
  ScopeExit remove_directory_;
};

}  // namespace qorvane::terminal
