/*
 * Follows one shell command through a listener that passes each chunk of shell output to `take`.
 * The scanner's text goes to the connected target or, with none, into `missed_`, which the next
 * `connect` replays. A single mutex covers scanner, target and backlog, so chunks cannot slip in
 * while either side is switching.
 */
#include "terminal/attached_job.hpp"

#include "base/fd.hpp"

namespace qorvane::terminal {
namespace {

constexpr size_t replay_limit = InteractiveSession::max_retained_output;
constexpr Seconds screen_timeout = 5s;

void put(const AttachTarget& target, std::string_view bytes) {
  write_all(target.screen_fd, bytes, Deadline(screen_timeout));
}

}  // namespace

// `listening_` comes last in the initialisation as well, because its callback uses the scanner and
// the mutex.
AttachedJob::AttachedJob(Session& shell, std::string command, MarkScanner scanner, std::optional<BlockedSpot> prompt,
                         std::optional<uint64_t> image)
    : command_(std::move(command)),
      prompt_(prompt),
      image_(image),
      scanner_(std::move(scanner)),
      listening_(shell.listen([this](std::string_view bytes, std::string_view) { take(bytes); })) {}

void AttachedJob::take(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  const bool was_started = scanner_.started();
  const std::string shown = scanner_.feed(bytes);
  if (target_) {
    show(shown);
  } else {
    // Trimming waits for twice the limit, so that not every chunk moves the whole backlog: with a
    // limit of 100, 201 bytes shrink to the last 100 before the new chunk is added.
    if (missed_.size() > 2 * replay_limit) missed_.erase(0, missed_.size() - replay_limit);
    missed_ += shown;
  }
  // Set after the output was passed on, so a waiter that wakes finds it already shown or saved.
  if (scanner_.started() && !was_started) started_.set();
  if (scanner_.finished()) finished_.set();
}

// Call with `mutex_` held and a target connected.
void AttachedJob::show(std::string_view bytes) {
  if (bytes.empty()) return;
  put(*target_, bytes);
  if (target_->mirror) best_effort("mirror a job's output", [&] { target_->mirror(mirror_decoder_.feed(bytes)); });
}

// Keeps only the address of `target`, which must outlive the returned scope.
ScopeExit AttachedJob::connect(const AttachTarget& target) {
  const std::lock_guard lock(mutex_);
  target_ = &target;
  // The modes as they were at the detach, not the present ones, since the backlog replays any
  // later switches itself.
  put(target, modes_at_detach_);
  show(std::exchange(missed_, {}));
  return ScopeExit([this] { disconnect(); });
}

void AttachedJob::disconnect() {
  const std::lock_guard lock(mutex_);
  const bool ends_mid_line = !scanner_.at_line_start() && !scanner_.fullscreen();
  put(*target_, scanner_.mode_switches(false) + (ends_mid_line ? "\r\n" : ""));
  modes_at_detach_ = scanner_.mode_switches(true);
  target_ = nullptr;
}

void AttachedJob::drop_prompt_line() {
  const std::lock_guard lock(mutex_);
  if (scanner_.at_line_start()) return;
  scanner_.drop_partial_line();
  if (target_) {
    put(*target_, "\r\x1b[K");
  } else {
    const size_t line_end = missed_.rfind('\n');
    // "a\n$ " becomes "a\n"; without a newline the whole backlog goes.
    missed_.erase(line_end == missed_.npos ? 0 : line_end + 1);
  }
}

AttachResult AttachedJob::result(AttachStatus status) const {
  const std::lock_guard lock(mutex_);
  const bool done = status == AttachStatus::done;
  return {.status = status,
          .command = command_,
          .returncode = done ? scanner_.returncode() : -1,
          .cwd = done ? scanner_.cwd() : "",
          .output = scanner_.text(),
          .fullscreen = scanner_.fullscreen(),
          .started = scanner_.started()};
}

}  // namespace qorvane::terminal
