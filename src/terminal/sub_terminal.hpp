#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "terminal/session.hpp"

/// Named terminals beside the user's shell, each running one command.
namespace qorvane::terminal {

/// Starts `command` in a new tmux window, where the user can switch to it, when we run inside tmux
/// (or as `use_tmux` says) and tmux obliges; else on a background pseudo-terminal. Throws OsError.
std::shared_ptr<Session> start_sub_terminal(const std::string& command, std::optional<bool> use_tmux = {});

/// A command in a window of the tmux server we run in. Its output is pieced together from snapshots
/// of the pane, taken whenever somebody reads.
class SubTerminalSession final : public Session {
 public:
  explicit SubTerminalSession(std::string command);

  std::string command() const override { return command_; }
  /// When tmux refuses, no window is left and `opened` is false.
  void start() override;
  bool opened() const { return opened_; }
  void send_keys(std::string_view text) override;
  bool write_input(std::string_view bytes, Seconds timeout) override;
  std::string read_output(Seconds timeout) override;
  bool is_alive() override;
  int returncode() override;
  void close() override;
  runtime::OutputSlice output_slice(size_t offset) override;
  void wait_for_end(Seconds timeout, const Event& cancel) override;

 private:
  std::string synchronise();
  /// Looks up the pane's first process, while it waits at the gate before the command.
  void note_first_process();
  bool send(const Strings& keys);
  bool send_literal(std::string_view text);

  const std::string command_;
  const std::string window_;
  const std::string exit_marker_;
  std::atomic<bool> opened_ = false;
  std::atomic<bool> alive_ = false;
  std::atomic<int> returncode_ = -1;
  std::mutex snapshot_mutex_;
  std::string snapshot_;
  /// The pane's first process, and its start in clock ticks since boot; set by `start`, under `snapshot_mutex_`.
  std::pair<pid_t, int64_t> pane_{0, 0};
};

/// How to start another instance of this program as a sub-terminal.
struct NestedInstance {
  std::string terminal_name;
  std::string remote_parent_id;
  bool auto_connect = false;
  std::string parent_terminal;  ///< empty: the root terminal
  std::string terminal_id;      ///< empty: derived from the name and the parent
  Strings extra_args;
  int depth = 1;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;
};
/// Its shell command line. Throws ValueError for a bad name in `env`.
std::string build_connected_subterminal_cmd(const NestedInstance& instance);

}  // namespace qorvane::terminal
