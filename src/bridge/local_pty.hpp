#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "net/http_server.hpp"

/// Interactive terminals that a page opens on this machine: a shell on a pseudo-terminal that outlives
/// its viewer for a grace time, keeping what it printed meanwhile for the next viewer.
namespace qorvane::bridge {

inline constexpr size_t max_terminals = 8;
inline constexpr size_t terminal_replay_bytes = 262'144;

class LocalTerminal;

class LocalTerminals : public std::enable_shared_from_this<LocalTerminals> {
 public:
  struct Opened {
    std::shared_ptr<LocalTerminal> terminal;
    bool resumed = false;
    std::string error;
  };
  Opened open(const std::string& id, const Path& cwd, int cols, int rows);
  /// Serves one viewer on the upgraded connection until it goes away; the terminal lives on.
  static void serve(const std::shared_ptr<LocalTerminal>& terminal, net::Exchange& exchange, bool resumed);
  bool close(const std::string& id);
  /// [{"id", "attached", "closed"}]
  Json status();
  void shutdown();

 private:
  friend class LocalTerminal;
  void forget(const std::string& id, const LocalTerminal* terminal);

  std::recursive_mutex mutex_;
  std::map<std::string, std::shared_ptr<LocalTerminal>> terminals_;
};

}  // namespace qorvane::bridge
