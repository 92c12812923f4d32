#include "bridge/local_exec.hpp"

#include <poll.h>
#include <signal.h>

#include "base/event.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"
#include "safety/classifiers.hpp"
#include "safety/credential_stream.hpp"
#include "safety/policy.hpp"
#include "safety/store_guard.hpp"
#include "terminal/child_registry.hpp"

namespace qorvane::bridge {

namespace {
constexpr int default_timeout = 120;
constexpr int max_timeout = 1800;
constexpr Seconds approval_timeout = 3600s;

/// What the guard of the stores put back, as the page reads it: the run failed.
std::string put_backs_text(const std::vector<safety::store_guard::PutBack>& put_backs) {
  Strings lines;
  for (const auto& put_back : put_backs) lines.push_back(safety::store_guard::blocked_text(put_back));
  return join(lines, "\n");
}
}  // namespace

struct LocalExec::Request {
  Event approval;
  Event aborted;
  std::mutex mutex;
  std::string decision = "reject";
  std::optional<Child> process;
};

bool EventWriter::event(const Json& frame) {
  const std::lock_guard lock(mutex_);
  if (broken_) return false;
  if (!stream_->write("data: " + frame.dump({.compact = true, .ascii = true}) + "\n\n")) broken_ = true;
  return !broken_;
}

bool EventWriter::broken() const {
  const std::lock_guard lock(mutex_);
  return broken_;
}

LocalExec::LocalExec() = default;
LocalExec::~LocalExec() { shutdown(); }

int LocalExec::running() const {
  const std::lock_guard lock(mutex_);
  return static_cast<int>(requests_.size());
}

bool LocalExec::respond_approval(const std::string& req_id, const std::string& decision) {
  std::shared_ptr<Request> request;
  {
    const std::lock_guard lock(mutex_);
    if (auto found = requests_.find(req_id); found != requests_.end()) request = found->second;
  }
  if (!request) return false;
  {
    const std::lock_guard lock(request->mutex);
    request->decision = decision == "approve" ? "approve" : "reject";
  }
  request->approval.set();
  return true;
}

bool LocalExec::abort(const std::string& req_id) {
  std::shared_ptr<Request> request;
  {
    const std::lock_guard lock(mutex_);
    if (auto found = requests_.find(req_id); found != requests_.end()) request = found->second;
  }
  if (!request) return false;
  request->aborted.set();
  std::optional<Child> process;
  {
    const std::lock_guard lock(request->mutex);
    request->decision = "reject";
    process = request->process;
  }
  request->approval.set();
  if (process) process->signal(SIGKILL);
  return true;
}

void LocalExec::shutdown() {
  Strings ids;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, request] : requests_) ids.push_back(id);
  }
  for (const std::string& id : ids) abort(id);
}

void LocalExec::run(const Json& body, EventWriter& writer, const Containment& contain, const std::string& agent_id,
                    bool auto_approve) {
  std::shared_ptr<Request> request;
  std::string req_id;
  // The id and the slot are free again before the page reads the end, so a command sent on the final frame is
  // never refused as a duplicate or as one too many.
  auto release = [&] {
    if (!request) return;
    const std::lock_guard lock(mutex_);
    if (const auto found = requests_.find(req_id); found != requests_.end() && found->second == request)
      requests_.erase(found);
  };
  auto final = [&](std::string status, Json fields) {
    release();
    Json frame = Json::object({{"t", "final"}, {"status", std::move(status)}});
    writer.event(frame.merge(fields));
  };
  auto fail = [&](std::string error) { final("fail", Json::object({{"error", std::move(error)}})); };
  req_id = trim(body["reqId"].is_null() ? body["id"].text() : body["reqId"].text());
  const std::string command = body["cmd"].is_null() ? body["command"].text() : body["cmd"].text();
  if (req_id.empty() || trim(command).empty()) return fail("missing reqId/cmd");
  const std::optional<int64_t> given = body["timeout"].to_int();
  const int budget =
      static_cast<int>(std::clamp<int64_t>(given && *given != 0 ? *given : default_timeout, 1, max_timeout));
  const std::string cwd_text = body["cwd"].text();
  const std::optional<Path> cwd = contain(cwd_text);
  if (!cwd || !is_dir(*cwd)) return fail("invalid cwd: " + or_default(cwd_text, "(root)"));

  {
    const std::lock_guard lock(mutex_);
    if (requests_.contains(req_id)) return fail("a command with that id is already running");
    if (static_cast<int>(requests_.size()) >= max_concurrent_exec) return fail("too many commands are already running");
    request = std::make_shared<Request>();
    requests_.emplace(req_id, request);
  }
  const ScopeExit leave(release);

  const safety::PolicyDecision verdict =
      safety::evaluate(command, {.starts_in = *cwd, .req_id = req_id, .agent_id = agent_id, .strict = true});
  if (verdict.denied()) return fail("Blocked by policy: " + verdict.reason);
  if ((verdict.needs_approval() || !foundation::config_flag("allow_remote_exec_without_approval")) && !auto_approve) {
    const bool destructive = safety::is_delete_command(command) || safety::is_destructive_git_command(command);
    if (!writer.event(Json::object({{"t", "approval"},
                                    {"reqId", req_id},
                                    {"cmd", command},
                                    {"cwd", cwd->string()},
                                    {"destructive", destructive},
                                    {"reason", verdict.needs_approval() ? verdict.reason : ""}}))) {
      return;
    }
    if (!request->approval.wait_for(approval_timeout)) {
      return final("aborted", Json::object({{"error",
                                             "No answer from the user — still unapproved, not refused; send it again "
                                             "if still needed"}}));
    }
    std::string decision;
    {
      const std::lock_guard lock(request->mutex);
      decision = request->decision;
    }
    if (decision != "approve" || request->aborted.is_set()) {
      return final("aborted", Json::object({{"error", "User denied: " + first_chars(command, 100)}}));
    }
  }
  if (request->aborted.is_set()) return final("aborted", Json::object({{"error", "aborted"}}));
  writer.event(Json::object({{"t", "start"}, {"reqId", req_id}, {"cwd", cwd->string()}}));

  // A page's command is run for a model: what it changes of the stores is the model's, even when it leaves no
  // process behind to be seen.
  safety::store_guard::ModelCall guarded;
  Pipe pipe = make_pipe();
  std::optional<Child> started;
  try {
    started = spawn({.argv = {"/bin/sh", "-c", command},
                     .cwd = *cwd,
                     .in = -1,  // never the bridge's own input
                     .out = pipe.write.get(),
                     .err = pipe.write.get(),
                     .group = ProcessGroup::own_session});
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  pipe.write.reset();
  const Child child = *started;
  {
    const std::lock_guard lock(request->mutex);
    request->process = child;
  }
  best_effort("register the command's process group",
              [&] { terminal::child_registry::register_group(child.pid(), "local-exec"); });
  const ScopeExit forget([&] {
    best_effort("unregister the command's process group",
                [&] { terminal::child_registry::unregister_group(child.pid()); });
  });
  auto kill_group = [&] {
    child.signal(SIGKILL);
    child.wait(2s);
  };

  set_nonblocking(pipe.read.get());
  Utf8Decoder decoder;         // a character split between two reads stays whole
  safety::StreamMask masking;  // the page reads what a model would: credential content masked
  size_t total = 0;
  bool marked = false;
  TimePoint last_output = Clock::now();
  auto emit = [&](const std::string& text) {
    if (!text.empty()) writer.event(Json::object({{"t", "out"}, {"data", text}}));
  };
  auto send_output = [&](const std::string& bytes) {
    if (total < max_exec_output) {
      const std::string kept = bytes.substr(0, max_exec_output - total);
      emit(masking.feed(decoder.feed(kept)));
      if (total + bytes.size() >= max_exec_output) {
        emit(masking.feed(decoder.finish()));
        emit(masking.flush());
      }
    } else if (!marked) {
      marked = true;
      writer.event(Json::object({{"t", "out"}, {"data", "\n…[output truncated]…\n"}}));
    }
    total += bytes.size();
  };
  while (true) {
    if (request->aborted.is_set()) {
      kill_group();
      return final("aborted", Json::object({{"error", "aborted"}}));
    }
    if (writer.broken()) return kill_group();
    const Seconds idle = Clock::now() - last_output;
    if (idle >= Seconds(budget)) {
      kill_group();
      return fail(fmt::format("no output for {}s; command stopped.", budget));
    }
    pollfd watched{.fd = pipe.read.get(), .events = POLLIN, .revents = 0};
    const Seconds most = masking.holding() ? safety::held_output_wait : 1s;
    const auto wait_ms = static_cast<int>(std::min(most, Seconds(budget) - idle).count() * 1000);
    if (::poll(&watched, 1, std::max(1, wait_ms)) <= 0) {
      if (child.poll()) {
        // Drain what is left: the end of the output may still be in the pipe.
        while (const std::optional<std::string> more = read_some(pipe.read.get(), 4096)) {
          if (more->empty()) break;
          send_output(*more);
        }
        break;
      }
      emit(masking.flush());  // a silence: what is held goes, so that a prompt or a progress line shows
      continue;
    }
    const std::optional<std::string> chunk = read_some(pipe.read.get(), 4096);
    if (!chunk) break;
    if (chunk->empty()) continue;
    last_output = Clock::now();
    send_output(*chunk);
  }
  if (total < max_exec_output) {
    emit(masking.feed(decoder.finish()));
    emit(masking.flush());
  }
  std::optional<int> status = child.wait(5s);
  if (!status) {
    kill_group();
    status = -1;
  }
  if (const std::string blocked = put_backs_text(guarded.finish()); !blocked.empty()) {
    return final("fail", Json::object({{"exitCode", *status}, {"error", blocked}}));
  }
  if (request->aborted.is_set()) return final("aborted", Json::object({{"error", "aborted"}}));
  final(*status == 0 ? "success" : "fail", Json::object({{"exitCode", *status}}));
}

}  // namespace qorvane::bridge
