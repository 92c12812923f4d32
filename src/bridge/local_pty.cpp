#include "bridge/local_pty.hpp"

#include <signal.h>
#include <sys/ioctl.h>

#include "base/event.hpp"
#include "base/thread.hpp"
#include "safety/credential_stream.hpp"
#include "terminal/descendants.hpp"
#include "terminal/interactive_session.hpp"

namespace qorvane::bridge {

namespace {
constexpr Seconds grace = 120s;
}  // namespace

class LocalTerminal : public std::enable_shared_from_this<LocalTerminal> {
 public:
  LocalTerminal(std::string id, std::shared_ptr<terminal::InteractiveSession> session,
                std::weak_ptr<LocalTerminals> table)
      : id(std::move(id)), session_(std::move(session)), table_(std::move(table)) {}

  const std::string id;

  void start_reader() {
    run_in_background("local-pty-" + id.substr(0, 8), [self = shared_from_this()] { self->pump(); });
  }

  void resize(int cols, int rows) {
    const winsize size{.ws_row = static_cast<unsigned short>(std::max(1, rows)),
                       .ws_col = static_cast<unsigned short>(std::max(1, cols)),
                       .ws_xpixel = 0,
                       .ws_ypixel = 0};
    if (const int fd = session_->master_fd(); fd >= 0) ::ioctl(fd, TIOCSWINSZ, &size);
  }
  /// What a page types is typed for a model.
  void write(std::string_view bytes) {
    terminal::descendants::note_model_typed(session_->pid());
    session_->write_input(bytes, 2s);
  }
  bool closed() const { return closed_.is_set(); }
  bool attached() {
    const std::lock_guard lock(mutex_);
    return viewer_ != nullptr;
  }

  /// Under the lock, so no live output reaches the viewer before these.
  void attach(const std::shared_ptr<net::WebSocket>& viewer, bool resumed) {
    const std::lock_guard lock(mutex_);
    if (viewer_) viewer_->close();
    viewer_ = viewer;
    detached_at_.reset();
    viewer->send(Json::object({{"t", "open"}, {"id", id}, {"resumed", resumed}}).compact());
    if (!replay_.empty()) viewer->send_binary(std::exchange(replay_, {}));
  }
  void detach(const std::shared_ptr<net::WebSocket>& viewer) {
    const std::lock_guard lock(mutex_);
    if (viewer_ != viewer) return;
    viewer_.reset();
    detached_at_ = Clock::now();
  }

  void terminate() {
    if (closed_.is_set()) return;
    closed_.set();
    if (const pid_t pid = session_->pid(); pid > 0) ::kill(-pid, SIGHUP);
    if (const auto table = table_.lock()) table->forget(id, this);
  }

 private:
  void pump() {
    while (!closed_.is_set()) {
      const std::string output = session_->read_output(masking_.holding() ? safety::held_output_wait : 1s);
      // The page reads what a model would: credential content masked. A silence lets what is held go.
      deliver(output.empty() ? masking_.flush() : masking_.feed(output));
      if (!session_->is_alive() && output.empty()) break;
      bool abandoned = false;
      {
        const std::lock_guard lock(mutex_);
        abandoned = !viewer_ && detached_at_ && Clock::now() - *detached_at_ > grace;
      }
      if (abandoned) terminate();
    }
    deliver(masking_.flush());
    finish();
  }

  /// A viewer that has fallen too far behind is let go like one whose send failed: the bytes wait for
  /// the next viewer, which resumes the terminal.
  void deliver(const std::string& bytes) {
    if (bytes.empty()) return;
    const std::lock_guard lock(mutex_);
    if (viewer_) {
      if (viewer_->send_binary(bytes)) return;
      std::exchange(viewer_, nullptr)->close();
      detached_at_ = Clock::now();
    }
    replay_ += bytes;
    if (replay_.size() > terminal_replay_bytes) replay_.erase(0, replay_.size() - terminal_replay_bytes);
  }

  void finish() {
    session_->close();
    // The shell's own status; -1 when it did not exit by itself (a signal ended it).
    const int code = session_->exit_status().value_or(-1);
    closed_.set();
    std::shared_ptr<net::WebSocket> viewer;
    {
      const std::lock_guard lock(mutex_);
      viewer = std::exchange(viewer_, nullptr);
      if (viewer) {
        viewer->send(Json::object({{"t", "exit"}, {"code", code >= 0 ? code : -1}}).compact());
        viewer->close();
      }
    }
    if (const auto table = table_.lock()) table->forget(id, this);
  }

  std::shared_ptr<terminal::InteractiveSession> session_;
  const std::weak_ptr<LocalTerminals> table_;
  safety::StreamMask masking_;  ///< the reading thread's own
  std::mutex mutex_;
  std::shared_ptr<net::WebSocket> viewer_;
  std::string replay_;
  std::optional<TimePoint> detached_at_ = Clock::now();  // a terminal nobody attaches ends after its grace
  Event closed_;
};

LocalTerminals::Opened LocalTerminals::open(const std::string& id, const Path& cwd, int cols, int rows) {
  const std::lock_guard lock(mutex_);
  if (const auto found = terminals_.find(id); found != terminals_.end() && !found->second->closed()) {
    found->second->resize(cols, rows);
    return {found->second, true, {}};
  }
  if (terminals_.size() >= max_terminals) return {nullptr, false, "too many terminals are open"};
  const char* shell = std::getenv("SHELL");
  auto session = std::make_shared<terminal::InteractiveSession>(terminal::SessionOptions{
      .command = shell && *shell ? shell : "/bin/bash",
      .persistent = true,
      .cwd = cwd,
      .extra_env = {{"TERM", "xterm-256color"}},
      .keeps_descendants = true,  // what a page left running there ends with it
  });
  try {
    session->start();
  } catch (const std::exception& error) {
    return {nullptr, false, error.what()};
  }
  auto terminal = std::make_shared<LocalTerminal>(id, session, weak_from_this());
  terminal->resize(cols, rows);
  terminals_.insert_or_assign(id, terminal);
  terminal->start_reader();
  return {terminal, false, {}};
}

void LocalTerminals::serve(const std::shared_ptr<LocalTerminal>& terminal, net::Exchange& exchange, bool resumed) {
  std::shared_ptr<net::WebSocket> viewer;
  exchange.accept_websocket({
      .on_open =
          [&](const std::shared_ptr<net::WebSocket>& socket) {
            viewer = socket;
            terminal->attach(socket, resumed);
          },
      .on_message =
          [&](std::string_view text) {
            const Json frame = Json::parse_or_null(text);
            const std::string kind = frame["t"].text();
            if (kind == "resize") {
              const auto cols = frame["cols"].to_int();
              const auto rows = frame["rows"].to_int();
              if ((frame.has("cols") && !cols) || (frame.has("rows") && !rows)) return;
              terminal->resize(static_cast<int>(cols.value_or(0) ? *cols : 80),
                               static_cast<int>(rows.value_or(0) ? *rows : 24));
            } else if (kind == "terminate") {
              // The reader ends the shell, sends this viewer its exit frame and closes it.
              terminal->terminate();
            } else if (kind == "detach") {
              // Output from now on waits for the next viewer, even while this one takes its time to close.
              if (viewer) terminal->detach(viewer);
              if (viewer) viewer->close();
            }
          },
      .on_binary = [&](std::string_view bytes) { terminal->write(bytes); },
      .ping_after = 30s,
  });
  if (viewer) terminal->detach(viewer);
}

bool LocalTerminals::close(const std::string& id) {
  std::shared_ptr<LocalTerminal> terminal;
  {
    const std::lock_guard lock(mutex_);
    const auto found = terminals_.find(id);
    if (found == terminals_.end()) return false;
    terminal = found->second;
  }
  terminal->terminate();
  return true;
}

Json LocalTerminals::status() {
  std::vector<std::shared_ptr<LocalTerminal>> all;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, terminal] : terminals_) all.push_back(terminal);
  }
  Json rows = Json::array();
  for (const auto& terminal : all) {
    rows.push_back(
        Json::object({{"id", terminal->id}, {"attached", terminal->attached()}, {"closed", terminal->closed()}}));
  }
  return rows;
}

void LocalTerminals::shutdown() {
  std::vector<std::shared_ptr<LocalTerminal>> all;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, terminal] : terminals_) all.push_back(terminal);
  }
  for (const auto& terminal : all) terminal->terminate();
}

void LocalTerminals::forget(const std::string& id, const LocalTerminal* terminal) {
  const std::lock_guard lock(mutex_);
  if (const auto found = terminals_.find(id); found != terminals_.end() && found->second.get() == terminal) {
    terminals_.erase(found);
  }
}

}  // namespace qorvane::bridge
