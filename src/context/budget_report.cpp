/*
 * Turns the rows that budget fitting left in the state into a Markdown report and a one-line
 * console notice. Publishing reduces the rows to a map of compressed paths with their sizes and
 * hashes it; an unchanged hash ends the call, so neither file nor console is touched while the
 * same blocks are cut to the same sizes. The hash and the path list are kept in the state for the
 * next call to compare with.
 */
#include "context/budget_report.hpp"

#include <fmt/format.h>

#include <map>

#include "base/hash.hpp"
#include "base/regex.hpp"
#include "foundation/project.hpp"

namespace qorvane::context {
namespace {

// The pointers lead into `rows`, which must outlive the result.
std::vector<const Json*> fitted_rows(const Json& rows) {
  std::vector<const Json*> found;
  for (const char* section : {"system", "tools", "live"}) {
    for (const Json& row : rows[section].items()) found.push_back(&row);
  }
  return found;
}

/// A block over its share that still went out whole, as a tool set of core tools alone does, was not compressed.
bool was_compressed(const Json& row) {
  return row["triggered"].truthy() && row["delivered"].as_int() < row["natural"].as_int();
}

/// Natural and delivered size by path.
Json compressed_blocks(const Json& state) {
  // Sorting by path keeps the order of the rows out of the result, so that the hash taken of it
  // follows the paths and sizes alone. A path that occurs twice keeps its last sizes.
  std::map<std::string, Json> sorted;
  for (const Json* row : fitted_rows(state["_budget_rows"])) {
    if (was_compressed(*row)) sorted[(*row)["path"].str()] = Json::array({(*row)["natural"], (*row)["delivered"]});
  }
  return Json::from_members({sorted.begin(), sorted.end()});
}

void update_report_file(const runtime::AgentState& state, bool wanted) {
  static const Regex unsafe(R"([^A-Za-z0-9_.-])");
  const Path file =
      foundation::project_file("budget") / (unsafe.replace(state.text("_agent_id", "primary"), "_") + ".md");
  if (!wanted) {
    remove_file(file);
    return;
  }
  make_dirs(file.parent_path(), 0700);
  // The report quotes the original text of blocks, hence a file that only its owner can read.
  write_atomic(file, budget_report(state.get("_budget_rows")), {.mode = 0600, .sync = false});
}

}  // namespace

std::string budget_report(const Json& rows) {
  std::string table =
      "# Context budget\n\n"
      "Blocks over their share were compressed in proportion to it. Edit `/config budget …`, cli.prop or budget.json "
      "to change it.\n\n"
      "| block | original | allotted | sent | state |\n|---|---:|---:|---:|---|\n";
  std::string details;
  for (const Json* entry : fitted_rows(rows)) {
    const Json& row = *entry;
    const auto size = [&](std::string_view key) { return with_thousands(row[key].as_int()); };
    const bool compressed = was_compressed(row);
    // Depth 1 gets no indent and depth 3 gets two steps. The clamp keeps depth 0 from turning into
    // a huge unsigned count.
    table += fmt::format("| {}{} | {} | {} | {} | {} |\n",
                         repeat("  ", static_cast<size_t>(std::max<int64_t>(0, row["depth"].as_int() - 1))),
                         row["path"].str(), size("natural"), size("allotted"), size("delivered"),
                         compressed ? "compressed" : "as is");
    // A compressed row that carries no original text still has its line in the table, but no
    // section of its own.
    if (!compressed || row["original"].str().empty()) continue;
    details +=
        fmt::format("\n## {} — sent {} of {} tokens\n\n### sent\n\n{}\n\n### original\n\n{}\n", row["path"].str(),
                    size("delivered"), size("natural"), row["compressed"].str_or("(nothing)"), row["original"].str());
  }
  return table + details;
}

void publish_budget_report(runtime::AgentState& state, tui::Console& console) {
  const Json blocks = state.read(compressed_blocks);
  const std::string signature = sha256_hex(blocks.dump()).substr(0, 16);
  if (signature == state.text("_budget_report_sig")) return;

  // Must be read before the new list overwrites it below. Since the list holds just the blocks
  // compressed now, one that drops out and later returns is announced again, while one that merely
  // changes size is not.
  const Strings announced = state.get("_budget_compressed_paths").strings();
  Strings paths = blocks.keys();
  state.set("_budget_report_sig", signature);
  state.set("_budget_compressed_paths", paths);
  best_effort("update the budget report", [&] { update_report_file(state, !paths.empty()); });

  std::erase_if(paths, [&](const std::string& path) { return has_item(announced, path); });
  if (paths.empty()) return;
  console.print_format(
      "[dim]Context budget: {} over its share — compressed in proportion. .qorvane/budget/ shows what was sent.[/dim]",
      join(paths, ", "));
}

}  // namespace qorvane::context
