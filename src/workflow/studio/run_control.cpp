// The Studio's runs: the session written to a file of its own, run on a thread of its own, its events marking
// the outline, and its questions put while the screen is given back.
#include <cstdlib>

#include "base/files.hpp"
#include "base/thread.hpp"
#include "runtime/ui_hub.hpp"
#include "workflow/studio/run_link.hpp"
#include "workflow/studio/studio.hpp"

namespace qorvane::workflow::studio {
namespace {

constexpr Seconds tick_interval = 200ms;

/// A new file under the system's temporary directory whose name ends in ".zrt".
std::string temporary_run_file(std::string_view text) {
  // mkstemps fills in the XXXXXX in place, so `name` holds the real path afterwards. The 4 is the
  // length of the ".zrt" suffix, which it leaves alone.
  std::string name = (fs::temp_directory_path() / "qorvane-studio-XXXXXX.zrt").string();
  const int fd = mkstemps(name.data(), 4);
  if (fd < 0) throw OsError(errno, name);
  ::close(fd);
  write_bytes(name, text);
  return name;
}

}  // namespace

void Studio::start_run() {
  if (session_.nodes.empty()) {
    error_ = "Nothing to run";
    return;
  }
  // Only the first error is shown, and the run is refused before a file is written or a task is
  // touched.
  if (const Strings& errors = validation(); !errors.empty()) {
    error_ = "Validation failed: " + errors.front();
    return;
  }
  // Clears the status, step ids and times of an earlier run, so that the outline starts again with
  // every task pending.
  for (ZrtTask* task : session_.all_tasks()) task->reset_runtime();
  std::string file;
  try {
    file = temporary_run_file(session_to_zrt(session_));
  } catch (const Error& failure) {
    error_ = failure.what();
    return;
  }
  run_active_ = true;
  mode_ = return_mode_ = Mode::running;
  run_result_.reset();
  error_.clear();
  notice_.clear();
  try {
    // Ties the tasks to the step ids of the file just written. This has to be done before the
    // runner starts, since its events are matched through `bound_`.
    bound_ = bind_runtime_step_ids(session_, file);
  } catch (const std::exception& failure) {
    // back() returns to Mode::running while this flag is set, so it is cleared first. The error is
    // set after that, and the file is removed here because no runner will do it.
    run_active_ = false;
    back();
    error_ = fmt::format("Cannot map ZRT runtime steps: {}", failure.what());
    remove_file(file);
    return;
  }
  // The run gets its own copy, so turning off terminal output and wrapping the approvals leaves
  // the caller's object as it was.
  std::shared_ptr<runtime::LoopDeps> deps =
      options_.deps ? std::make_shared<runtime::LoopDeps>(*options_.deps) : nullptr;
  // The background work holds the link and copies of values, never `this`, because the screen may
  // be destroyed while the runner is still at work.
  const std::shared_ptr<RunLink> link = link_;
  if (deps) {
    deps->render_terminal = false;
    route_approvals(*deps, link, stop_);
  }
  const std::string parent = options_.parent_id;
  const std::string terminal = options_.terminal;
  zrt::RunOptions run{.deps = deps,
                      .session = options_.session_data.is_object() ? options_.session_data : Json::object(),
                      .parent_id = parent,
                      .abort_event = stop_,
                      .on_events = [link, parent, terminal](const Json::Array& events) {
                        // The runner's thread only hands over a copy of the events; they are
                        // applied to the tasks when the application runs the posted work. Once the
                        // screen is gone the link drops them, while the hub below is still fed
                        // directly.
                        link->post([events](Studio& studio) {
                          apply_runtime_events(studio.bound_, Json(events), unix_time());
                          studio.app_->invalidate();
                        });
                        best_effort("show run events in the Agents view",
                                    [&] { runtime::ui_hub().ingest(parent, events, terminal); });
                      }};
  runner_started_ = true;
  runner_done_ = run_in_background("zrt-runner", [runner = options_.runner, file, run = std::move(run), link] {
    zrt::WorkflowRunResult result;
    bool crashed = false;
    try {
      result = runner(file, run);
    } catch (const std::exception& failure) {
      result = {.ok = false, .msg = failure.what()};
      crashed = true;
    }
    // Done on success and on failure alike, before the result is posted, so the file goes even if
    // the screen has already closed.
    remove_file(file);
    link->post([result = std::move(result), crashed](Studio& studio) mutable {
      // Tasks that were under way when the runner threw would otherwise stay "running" in the
      // outline. Those that are done or pending keep their status.
      if (crashed) {
        for (ZrtTask* task : studio.session_.all_tasks())
          if (task->status == "running") task->status = "error";
      }
      studio.finish_run(std::move(result));
    });
  });
  schedule_tick();
}

// Wraps each approval callback so that the runner's thread blocks in RunLink::ask until the user
// answers or the stop event is set. A callback that is null stays null and is not replaced by a
// wrapper.
void Studio::route_approvals(runtime::LoopDeps& deps, const std::shared_ptr<RunLink>& link, const Event& stop) {
  using Command = runtime::LoopDeps::CommandApproval;
  using File = runtime::LoopDeps::FileApproval;
  const auto command = [&](const Command& ask) -> Command {
    if (!ask) return nullptr;
    return [ask, link, stop](const std::string& what, const std::string& reason) {
      // Copies the texts into the question, since a stop can end the wait, and this call with it,
      // while the question is still queued or open.
      return link->ask([=] { return ask(what, reason); }, stop);
    };
  };
  const auto file = [&](const File& ask) -> File {
    if (!ask) return nullptr;
    return [ask, link, stop](const std::string& path, const std::string& preview, const std::string& reason) {
      return link->ask([=] { return ask(path, preview, reason); }, stop);
    };
  };
  deps.request_command_approval = command(deps.request_command_approval);
  deps.request_confirmation = command(deps.request_confirmation);
  deps.request_file_write_approval = file(deps.request_file_write_approval);
  deps.request_file_delete_approval = file(deps.request_file_delete_approval);
}

// The result takes over the screen only from the running view or the cancel question. With help or
// the inspector open, just the mode to return to changes, so leaving the pane leads to the result.
void Studio::finish_run(zrt::WorkflowRunResult result) {
  run_active_ = false;
  run_result_ = std::move(result);
  notice_.clear();  // set while it ran ("Workflow continues"), so the result's own line shows
  if (in({Mode::running, Mode::confirm_cancel})) {
    mode_ = Mode::result;
    destructive_selected_ = false;
  }
  if (in({Mode::help, Mode::inspector}) && return_mode_ == Mode::running) return_mode_ = Mode::result;
  if (return_mode_ == Mode::running) return_mode_ = Mode::result;
  app_->invalidate();
}

// Each tick arms the next one, so the chain ends by itself at the first tick that finds the run
// over.
void Studio::schedule_tick() {
  app_->after(tick_interval, [this] {
    if (!run_active_) return;
    ++tick_;
    app_->invalidate();
    schedule_tick();
  });
}

}  // namespace qorvane::workflow::studio
