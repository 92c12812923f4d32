#include <malloc.h>
#include <unistd.h>

#include <csignal>

#include "app/acp/server.hpp"
#include "app/execute.hpp"
#include "app/interactive.hpp"
#include "app/launch_options.hpp"
#include "app/startup.hpp"
#include "app/user_code.hpp"
#include "app/wiring.hpp"
#include "base/data.hpp"
#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/heap.hpp"
#include "base/process.hpp"
#include "base/thread.hpp"
#include "commands/restart.hpp"
#include "extensions/update/updater.hpp"
#include "fleet/adoption.hpp"
#include "foundation/accounts.hpp"
#include "foundation/paths.hpp"
#include "foundation/setting_table.hpp"
#include "foundation/version.hpp"
#include "labs/evolution/runner.hpp"
#include "runtime/debug_log.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/runtime_state.hpp"
#include "terminal/arbiter.hpp"
#include "terminal/descendants.hpp"
#include "terminal/driven_instance.hpp"
#include "tui/left_modes.hpp"
#include "ui/background.hpp"

namespace qorvane::app {
namespace {

int answer(int fd, const std::string& text, int status) {
  write_all(fd, text);
  return status;
}

int run(const Strings& arguments) {
  runtime::record_failures_in_debug_log();
  fleet::take_launch_variables();
  const std::string first = arguments.empty() ? "" : arguments.front();
  if (is_one_of(first, {"--version", "-V"}))
    return answer(STDOUT_FILENO, fmt::format("qorvane-cli {}\n", foundation::VERSION), 0);
  if (is_one_of(first, {"--help", "-h"})) return answer(STDOUT_FILENO, help_text(), 0);
  // Before anything reads the program's data: an update that was killed midway is finished or undone first.
  extensions::update::recover_interrupted_updates();
  if (first == labs::evolution::harness_flag)
    return labs::evolution::harness_main({arguments.begin() + 1, arguments.end()});
  terminal::mark_descendants();
  terminal::descendants::become_subreaper();
  choose_account(arguments);
  if (first == "zelk") return run_zelk_command({arguments.begin() + 1, arguments.end()});
  // Parsed on threads while start-up goes on, and waited for where each is first needed.
  runtime::read_tool_records_ahead();
  run_in_background("settings-table", [] { foundation::setting_table(); });
  // The shells' and the login's start places, which the store guard's start holds: made once for the process, from
  // the start files and PATH as they are now, so that the guard's start finds them made.
  run_in_background("start-places", [] { best_effort("list the start places", safety::start_places); });
  commands::remember_launch_arguments(arguments);

  Options options = parse_options(arguments);
  if (options.help) return answer(STDOUT_FILENO, help_text(), 0);
  if (options.version) return answer(STDOUT_FILENO, fmt::format("{}\n", foundation::RELEASE_NAME), 0);
  apply_early_startup_options(options);

  terminal::get_arbiter();  // records the terminal's modes before anything changes them
  // A screen that a killed instance left open is closed before anything is drawn.
  tui::keep_mode_notes_in(foundation::root_home() / "screens");
  tui::put_right_left_modes(STDOUT_FILENO);
  // Asked before the agent is wired, so that the terminal's answer is in by the time the theme needs it.
  if (!options.acp && options.execute.empty()) ui::detect_background_ahead();
  wire_agent();
  if (options.acp) return acp::serve(options);
  return options.execute.empty() ? run_interactive(options) : run_execute_mode(options);
}

int exit_status(const Strings& arguments) {
  try {
    return run(arguments);
  } catch (const ExitRequest& request) {
    return request.status;
  } catch (const Interrupted&) {
    return announce_cancellation();
  } catch (const UsageError& error) {
    return answer(STDERR_FILENO, fmt::format("{}qorvane-cli: error: {}\n", usage_text(), error.what()), 2);
  } catch (const foundation::accounts::AccountError& error) {
    return answer(STDERR_FILENO, fmt::format("{}\n", error.what()), 2);
  } catch (const std::exception& error) {
    return answer(STDERR_FILENO, fmt::format("qorvane-cli: {}\n", describe(error)), 1);
  }
}

}  // namespace
}  // namespace qorvane::app

int main(int argc, char** argv) {
  qorvane::keep_descendants_if_asked(argc, argv);
  // Every block of a megabyte or more gets pages of its own, which go back to the system when it is
  // freed. Left to itself the allocator raises that bar to the largest block freed so far, and a
  // session record or a snapshot manifest of several megabytes then stays behind in each thread's
  // heap after its save.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A heap gives its free top back only past a megabyte too: a step frees about as much as the next one takes
  // again, and at the default of 128 KiB every step gave it back and took it again as fresh zeroed pages.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // About what the start fills before the first request or the first prompt.
  qorvane::warm_main_heap(1536 << 10);
  std::signal(SIGPIPE, SIG_IGN);
  qorvane::exit_process(qorvane::app::exit_status({argv + 1, argv + argc}));
}
