/*
 * Creates, compares and deletes the project files listed in foundation::all_cwd_files. Creation,
 * the trust record and the template comparison all take their text from default_content, so they
 * agree on what an unedited file holds. Deletion passes may_delete before the first file goes, so
 * a refusal leaves them all in place.
 */
#include "commands/project_files.hpp"

#include <unistd.h>

#include "base/data.hpp"
#include "engine/prompt_blocks.hpp"
#include "foundation/project.hpp"
#include "safety/policy.hpp"
#include "safety/trust_store.hpp"
#include "tui/console.hpp"
#include "ui/approval.hpp"

namespace qorvane::commands {
namespace {

using tui::console;

// The memory file starts empty and the prompt template is generated; other names need an entry
// under templates/.
std::string default_content(std::string_view name) {
  if (name == foundation::cwd_cli_prop) return engine::generate_cli_prop_template();
  return name == foundation::cwd_memory ? "" : data_text(fmt::format("templates/{}", name));
}

// The policy judges the directory once; the files appear only in the approval preview.
bool may_delete(const std::vector<Path>& files) {
  const Path directory = foundation::project_dir();
  const safety::PolicyDecision decision = safety::evaluate_file_delete(directory);
  if (decision.denied()) console().print_format("[red]Blocked by policy: {}[/]", decision.reason);
  if (!decision.needs_approval()) return decision.allowed();

  std::string preview = "DELETE generated project files";
  for (const Path& file : files) preview += "\n  " + file.native();
  if (ui::request_file_delete_approval(directory, preview, decision.reason)) return true;
  console().print("[yellow]Reload cancelled; no files were deleted.[/]");
  return false;
}

}  // namespace

void ensure_files_exist() {
  const Path directory = foundation::ensure_project_dir();
  for (const std::string_view name : foundation::all_cwd_files) {
    // Existing entries are skipped, so user edits survive repeated calls.
    if (entry_exists(directory / name)) continue;
    write_atomic(directory / name, default_content(name), {.sync = false});
    console().print_format("[dim]Created {}[/]", directory / name);
  }
  std::vector<safety::trust::GeneratedFile> generated;
  for (const std::string_view name : {foundation::cwd_commands, foundation::cwd_loop})
    generated.push_back({directory / name, default_content(name)});
  // Records the default text, not what is on disk.
  safety::trust::record_generated_files(generated);
}

bool prompt_template_differs() {
  const auto text = read_text(foundation::project_file(foundation::cwd_cli_prop));
  // A file that yields no text counts as not differing.
  return text && *text != default_content(foundation::cwd_cli_prop);
}

bool delete_default_files() {
  std::vector<Path> files;
  for (const std::string_view name : foundation::all_cwd_files) {
    if (entry_exists(foundation::project_file(name))) files.push_back(foundation::project_file(name));
  }
  if (!files.empty() && !may_delete(files)) return false;
  for (const Path& file : files) {
    // Files deleted before a failure stay deleted.
    if (!remove_file(file)) throw OsError(errno, file.native());
    console().print_format("[dim]Deleted {}[/]", file);
  }
  rmdir(foundation::project_dir().c_str());  // only when nothing else is in it
  return true;
}

}  // namespace qorvane::commands
