/*
 * Starts a child with its output on a pipe, reads the port from the first line, and kills the
 * child at destruction.
 */
#include "support/serving_child.hpp"

#include <signal.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/fd.hpp"
#include "base/text.hpp"

namespace qorvane::test {

using namespace std::chrono_literals;

ServingChild::ServingChild(SpawnOptions options) {
  Pipe out = make_pipe();
  options.out = out.write.get();
  child_ = spawn(std::move(options));
  // With our copy of the write end closed, a child that exits early ends the read at once instead
  // of after the timeout.
  out.write.reset();
  std::string line;
  // The line may come in pieces; the ten seconds apply to each wait, not to the whole.
  while (line.find('\n') == std::string::npos && wait_readable(out.read.get(), 10s)) {
    const auto chunk = read_some(out.read.get());
    if (!chunk) break;
    line += *chunk;
  }
  port_ = static_cast<uint16_t>(parse_int(trim(line)).value_or(0));
}

ServingChild::~ServingChild() {
  child_->signal(SIGKILL);
  child_->wait(5s);
}

Strings python_page_server(std::string_view handlers) {
  std::string script = "import http.server\nclass Page(http.server.BaseHTTPRequestHandler):\n";
  script += handlers;
  // Python buffers output to a pipe, so without `flush=True` the port would not arrive while the
  // server runs.
  script += R"(    def log_message(self, *_):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Page)
print(server.server_port, flush=True)
server.serve_forever()
)";
  return {"/usr/bin/python3", "-c", script};
}

}  // namespace qorvane::test
