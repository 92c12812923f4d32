#include "terminal/tools/subprocess.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/memory_file.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "terminal/child_registry.hpp"
#include "terminal/command_line.hpp"
#include "terminal/marker_exec.hpp"
#include "terminal/output_buffer.hpp"

namespace qorvane::terminal {
namespace {

constexpr Seconds exit_wait = 5s;
constexpr Seconds term_grace = 500ms;
constexpr Seconds kill_wait = 2s;

/// Keeps a child's process group in the registry, and ends it when it goes.
class ProcessGroupOwner {
 public:
  ProcessGroupOwner(Child child, const child_registry::Claim& claim) : child_(std::move(child)) {
    child_registry::register_group(child_.pid(), "shell", &claim);
  }
  ProcessGroupOwner(const ProcessGroupOwner&) = delete;
  ProcessGroupOwner& operator=(const ProcessGroupOwner&) = delete;

  ~ProcessGroupOwner() {
    child_.signal(SIGTERM);
    child_.wait(term_grace);
    child_.signal(SIGKILL);
    child_.wait(kill_wait);
    child_registry::unregister_group(child_.pid());
  }

  const Child& child() const { return child_; }

 private:
  Child child_;
};

enum class End { closed, exited, aborted, silent };

/// What the pipe holds already, without waiting for more: a job the command left running keeps it open.
void drain(int pipe, Utf8Decoder& decoder, OutputCapture& capture) {
  constexpr size_t most_bytes = size_t{1} << 20;
  for (size_t taken = 0; taken < most_bytes && wait_readable(pipe, 0s);) {
    const auto bytes = read_some(pipe);
    if (!bytes || bytes->empty()) return;
    taken += bytes->size();
    capture.add(decoder.feed(*bytes));
  }
}

/// Reads until the pipe closes or the shell has exited, whichever comes first.
End collect(int pipe, const Child& shell, const SubprocessOptions& options, OutputCapture& capture) {
  Utf8Decoder decoder;
  const ScopeExit flush([&] { capture.add(decoder.finish()); });
  while (true) {
    const Deadline silence(options.idle_budget);
    std::array<pollfd, 3> watched{{{pipe, POLLIN, 0}, {shell.exit_fd(), POLLIN, 0}, {options.abort.fd(), POLLIN, 0}}};
    TEMP_FAILURE_RETRY(poll(watched.data(), watched.size(), silence.poll_millis()));
    if (options.abort.is_set()) return End::aborted;
    if (watched[1].revents != 0) {
      drain(pipe, decoder, capture);
      return End::exited;
    }
    if (watched[0].revents == 0) return End::silent;
    const auto bytes = read_some(pipe);
    if (!bytes) return End::closed;
    capture.add(decoder.feed(*bytes));
  }
}

runtime::ToolResult run(const std::string& command, const SubprocessOptions& options) {
  const Fd input = options.input ? memory_file(*options.input) : Fd();
  // One pipe for both streams keeps their text in the order it was written.
  Pipe pipe = make_pipe();
  const child_registry::Claim claim("shell");
  const ProcessGroupOwner owner(spawn({.argv = {"/bin/sh", "-c", command},
                                       .cwd = options.cwd,
                                       .extra_env = {{child_registry::claim_variable, claim.token()}},
                                       .in = input.get(),
                                       .out = pipe.write.get(),
                                       .err = pipe.write.get(),
                                       .group = ProcessGroup::own_session}),
                                claim);
  pipe.write.reset();

  OutputCapture capture;
  const End end = collect(pipe.read.get(), owner.child(), options, capture);
  const std::string output = trim(capture.text());
  if (end == End::closed || end == End::exited) {
    const std::optional<int> status = owner.child().wait(exit_wait, options.abort);
    Json result =
        Json::object({{"ok", status == 0}, {"result", or_default(output, "(no output)")}, {"returncode", status}});
    if (const char* name = status < 0 ? sigabbrev_np(-*status) : nullptr)
      result.set("error", fmt::format("Command was ended by signal SIG{}", name));
    return result;
  }
  const std::string error = end == End::aborted
                                ? std::string(cancelled_by_user)
                                : fmt::format("Command produced no output for {}s and was stopped: {}.{}",
                                              static_cast<int64_t>(options.idle_budget.count()),
                                              first_chars(command, 120), buffered_pipeline_hint(command));
  return runtime::tool_error(error, {{"result", output}, {"returncode", -1}});
}

}  // namespace

runtime::ToolResult exec_in_subprocess(const std::string& command, const SubprocessOptions& options) {
  try {
    return run(command, options).set("via", "subprocess");
  } catch (const std::exception& error) {
    return runtime::tool_error(describe(error), {{"returncode", -1}});
  }
}

}  // namespace qorvane::terminal
