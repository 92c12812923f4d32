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
  out.write.reset();
  std::string line;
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

}  // namespace qorvane::test
