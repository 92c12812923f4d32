#include "app/watchdog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/shutdown.hpp"
#include "base/thread.hpp"

namespace qorvane::app {
namespace {

constexpr Seconds interval = 30s;

/// Empty when standard input is no terminal.
Path terminal_device() {
  char name[256];
  return ttyname_r(STDIN_FILENO, name, sizeof name) == 0 ? name : "";
}

bool terminal_is_gone(const Path& device) {
  if (device.empty()) return false;
  return !path_exists(device) ||
         (tcgetpgrp(STDIN_FILENO) < 0 && has_item(std::array{EBADF, EIO, ENODEV, ENXIO}, errno));
}

}  // namespace

DirectoryIdentity::DirectoryIdentity(const Path& path) : path_(absolute_path(path)) {
  best_effort("hold the working directory", [this] { held_ = open_file(path_, O_RDONLY | O_DIRECTORY); });
}

bool DirectoryIdentity::is_lost() const {
  struct stat held{};
  struct stat named{};
  if (fstat(held_.get(), &held) != 0) return false;
  if (held.st_nlink == 0) return true;
  if (stat(path_.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

void install_terminal_watchdog(const Path& start_directory) {
  run_in_background("terminal-watchdog",
                    [directory = std::make_shared<DirectoryIdentity>(start_directory), device = terminal_device()] {
                      while (!shutdown_requested().wait_for(interval)) {
                        if (terminal_is_gone(device) || directory->is_lost()) request_shutdown();
                      }
                    });
}

}  // namespace qorvane::app
