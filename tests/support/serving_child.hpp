#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/process.hpp"
#include "base/text.hpp"

namespace qorvane::test {

/// A server in a process of its own that names the port it listens on as the first line it prints.
/// Killed when this ends.
class ServingChild {
 public:
  /// Starts it, its standard output taken here, and waits for the port; 0 when none came.
  explicit ServingChild(SpawnOptions options);
  ServingChild(const ServingChild&) = delete;
  ServingChild& operator=(const ServingChild&) = delete;
  ~ServingChild();

  uint16_t port() const { return port_; }

 private:
  std::optional<Child> child_;
  uint16_t port_ = 0;
};

/// The command that runs a Python page server on a free loopback port and prints the port: `handlers` are the
/// methods (`do_GET` and the like) of its request handler, indented as in the class.
Strings python_page_server(std::string_view handlers);

}  // namespace qorvane::test
