/*
 * Decides from the tool history whether the agent needs reminding about tests. Without a code
 * change there is no reminder; otherwise the latest test run decides, and a missing or failed one
 * selects the prompt.
 */
#include "work/tools/test_gate.hpp"

#include "base/data.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace qorvane::work {
namespace {

constexpr size_t quoted_command_chars = 120;

Strings table(std::string_view name) { return data_json("work/test_gate.json")[name].strings(); }

// An "@" straight after a slash belongs to the path: "src/a.cpp@12" is cut to "src/a.cpp", but
// "pkg/@ui/b.ts" stays whole and keeps its extension.
bool changes_code(const Json& row) {
  // A row's command is the path, which a range ("@12") or further words may follow.
  static const Regex after_path(R"((?<=[^/])@.*|\s.*)", Regex::dotall);
  static const Strings extensions = table("code_extensions");
  return is_one_of(row["tool"].str(), {"fs.write", "fs.edit", "fs.multi_edit", "fs.diff"}) &&
         has_item(extensions, to_lower(Path(after_path.replace(row["command"].str(), "")).extension().native()));
}

bool runs_tests(const Json& row) {
  // Table entries are joined as regex alternatives, so special characters in them count. They must
  // be lower case, since the command is lowered first.
  static const Regex test_command(join(table("test_commands"), "|"));
  return is_one_of(row["tool"].str(), {"shell.exec", "terminal.exec", "session.start"}) &&
         test_command.test(to_lower(row["command"].str()));
}

bool has_failed(const Json& run) {
  static const Regex failure_marker(join(table("failure_markers"), "|"));
  // An integer return code settles it, whatever the output says; markers are searched only without
  // one.
  return run["returncode"].is_int() ? run["returncode"].as_int() != 0 : failure_marker.test(run["output"].str());
}

}  // namespace

std::optional<std::string> test_reminder(const Json::Array& history) {
  if (std::ranges::none_of(history, changes_code)) return std::nullopt;
  // Searching backwards finds the newest run, so a later pass cancels an earlier failure.
  const auto last_run = std::find_if(history.rbegin(), history.rend(), runs_tests);
  if (last_run == history.rend()) return data_prompt("prompts/work/tests_missing.md");
  if (!has_failed(*last_run)) return std::nullopt;
  return fill(data_prompt("prompts/work/tests_failed.md"),
              {{"command", first_chars(trim((*last_run)["command"].str()), quoted_command_chars)}});
}

}  // namespace qorvane::work
