#pragma once

#include <functional>
#include <string_view>

#include "base/files.hpp"

/// Every test runs in a process of its own, inside a fresh directory:
///   <sandbox>/home (HOME), <sandbox>/home/.qorvane (QORVANE_HOME), <sandbox>/project (the working directory).
namespace qorvane::test {

/// Makes the sandbox and moves the process into it. It is removed by the exit handlers.
void enter_sandbox();
const Path& sandbox();

/// Writes a file, with its parent directories, and returns its absolute path.
Path put_file(const Path& path, std::string_view content);
/// Waits until the condition holds. False after ten seconds.
bool eventually(const std::function<bool()>& condition);

}  // namespace qorvane::test
