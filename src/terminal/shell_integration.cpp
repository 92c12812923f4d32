#include "terminal/shell_integration.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "base/data.hpp"
#include "base/error.hpp"
#include "base/exit.hpp"
#include "base/hash.hpp"
#include "base/shell_words.hpp"

namespace qorvane::terminal {
namespace {

constexpr Seconds ready_timeout = 3s;

}  // namespace

ShellIntegration::ShellIntegration(ShellKind kind)
    : kind_(kind), mark_(fmt::format("777;qorvane;{};", random_hex(16))), directory_(make_temp_dir("qorvane-term-")) {
  const auto remove = [directory = directory_] { remove_tree(directory); };
  remove_directory_ = ScopeExit(remove);
  at_exit(remove);
  // The shell sources a copy of its own of the bytes that were vouched for: a process left running could change the
  // shipped file between the look and the shell's read of it.
  const Path shipped = data_path(kind_ == ShellKind::bash ? "shell/integration.bash" : "shell/integration.zsh");
  const std::optional<std::string> script = read_vouched_data(shipped);
  if (!script) throw OsError(fmt::format("{} could not be read as the install holds it", shipped.native()), EIO);
  const Fd file = open_file(script_file(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!write_all(file.get(), *script)) throw OsError(fmt::format("could not write {}", script_file().native()), EIO);
}

std::unique_ptr<ShellIntegration> ShellIntegration::install(Session& shell) {
  const ShellKind kind = shell_kind(shell.command());
  std::unique_ptr<ShellIntegration> integration;
  if (kind == ShellKind::other ||
      !best_effort("set up the shell integration", [&] { integration = std::make_unique<ShellIntegration>(kind); })) {
    return nullptr;
  }
  if (!shell.ask(fmt::format("{} {}", kill_line, integration->installation()), integration->mark_prefix() + "ready;1\a",
                 ready_timeout))
    return nullptr;
  return integration;
}

std::string ShellIntegration::installation() const {
  // A failed assignment would drop the rest of the line: a variable that a command made read-only, and that already
  // holds the value, is left as it is.
  const std::string file = shell_quote(command_file().native());
  const std::string mark = shell_quote(mark_);
  return fmt::format(
      "[[ ${{__QORVANE_CMDFILE-}} == {0} ]] || __QORVANE_CMDFILE={0}; [[ ${{__QORVANE_MARK-}} == {1} ]] || "
      "__QORVANE_MARK={1}; \\builtin . {2}",
      file, mark, shell_quote(script_file().native()));
}

bool ShellIntegration::stage(const std::string& command) const {
  bool written = false;
  best_effort("write the shell's command file", [&] {
    const Fd file = open_file(command_file(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    written = write_all(file.get(), command + '\n');
  });
  return written;
}

std::string ShellIntegration::trigger(const std::string& token) const {
  // "&& :" exempts a step from errexit. The end is reported by the prompt that follows, once the shell has run
  // all it runs for the command. After Ctrl+C bash closes the command through its first prompt hook; zsh would
  // draw part of its prompt before that.
  const std::string_view run =
      kind_ == ShellKind::bash ? R"(eval "$__QORVANE_CMD" && :; __qorvane_closing exempt && :)"
                               : R"({ eval "$__QORVANE_CMD" && : } always { __qorvane_closing attached && : } && :)";
  // A command of the model's may have removed the hooks, or made them do nothing, and the start mark would then never
  // come: they are defined again first, and the command finds `$?` as the line found it. The status is kept under a
  // name of this line's own, which no command before it could have made read-only: a failed assignment would drop
  // the rest of the line. A restricted shell (`set -r`) cannot source the hooks again.
  const std::string_view restricted = kind_ == ShellKind::bash ? "[[ $- == *r* ]]" : "[[ -o restricted ]]";
  return fmt::format("{} __qorvane_kept_{}=$?; {} || {{ {}; }}; __qorvane_begin {} \"$__qorvane_kept_{}\" && :; {}\n",
                     kill_line, token, restricted, installation(), token, token, run);
}

}  // namespace qorvane::terminal
