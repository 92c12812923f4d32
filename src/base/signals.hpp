#pragma once

#include <functional>

#include "base/scope.hpp"

namespace qorvane {

/// Routes a signal to `handler` until the scope ends. The newest scope of a signal is the one that
/// acts; with none left, the earlier disposition returns. Handlers run one at a time on the router's
/// thread, so they may lock and print, but hand long work to another thread. One may still be running
/// when its scope ends, so it owns what it captures.
ScopeExit on_signal(int number, std::function<void()> handler);

/// As `on_signal`, but every watcher is told, beside the acting handler. For SIGWINCH and the like.
ScopeExit watch_signal(int number, std::function<void()> watcher);

}  // namespace qorvane
