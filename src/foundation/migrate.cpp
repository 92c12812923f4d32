/*
 * Pairs each old file or directory in the user's home and working directory with its new place,
 * then moves over those that exist and whose new place is free. migrate_all prepares the home and
 * takes the pairs one by one; migrate copies a source beside its destination, renames the copy
 * into place and then renames the source. An exception from one item becomes an error line in the
 * report, and the loop goes on.
 */
#include "foundation/migrate.hpp"

#include "base/hash.hpp"
#include "base/scope.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "tui/console.hpp"

namespace qorvane::foundation {
namespace {

struct HomeItem {
  const char* old_name;
  const char* new_name;
  const char* description;
};

constexpr HomeItem home_items[] = {
    {".qorvane_cli_session.json", "session.json", "session credentials"},
    {".qorvane_cli_config.json", "config.json", "global config"},
    {".qorvane_cli_history", "history", "command history"},
    {".qorvane_cli_policy.json", "policy.json", "security policy"},
    {".qorvane_cli_audit.log", "audit.log", "audit log"},
    {".qorvane_cli_hooks.json", "hooks.json", "hooks config"},
    {".qorvane_cli_hooks.py", "hooks.py", "Python hooks"},
    {".qorvane_cli_mcp.json", "mcp.json", "MCP config"},
    {".qorvane_cli_tasks.json", "tasks.json", "task list"},
    {".qorvane_cli_memory", "memory", "memory directory"},
    {".qorvane_cli_plans", "plans", "plans directory"},
    {".qorvane_cli_agents", "agents", "agents directory"},
    {".qorvane_cli_skills", "skills", "skills directory"},
};

struct Migration {
  Path from;
  Path to;
  std::string description;
};

/// Old data belongs to no account, so it goes to the root home whoever is signed in.
std::vector<Migration> migrations() {
  std::vector<Migration> all;
  for (const HomeItem& item : home_items) {
    all.push_back({user_home() / item.old_name, root_home() / item.new_name, item.description});
  }
  const Path cwd = live_cwd();
  for (const auto& [old_name, new_name] : old_cwd_files) {
    // For example, ".cli.prop" in the working directory goes to ".qorvane/cli.prop" below that
    // same directory.
    all.push_back({cwd / old_name, cwd / project_dir_name / new_name, fmt::format("project file {}", old_name)});
  }
  return all;
}

/// An empty directory does not count: a new home is made with some.
bool is_taken(const Path& path) {
  // The link test comes before the directory tests, so a link counts as taken whatever it points
  // to.
  return entry_exists(path) && (is_link(path) || !is_dir(path) || !list_dir(path).empty());
}

/// Follows links, and keeps times and permissions.
void copy_tree(const Path& from, const Path& to) {
  if (is_dir(from)) {
    make_dirs(to, 0700);
    for (const auto& entry : fs::directory_iterator(from)) copy_tree(entry.path(), to / entry.path().filename());
  } else {
    fs::copy_file(from, to);
  }
  // Mode and time come after the children: a read-only mode set earlier would block creating them,
  // and each new entry would move the directory's time again. A failure to set either is ignored.
  std::error_code ignored;
  fs::permissions(to, fs::status(from).permissions(), ignored);
  fs::last_write_time(to, fs::last_write_time(from), ignored);
}

/// The copy gets its name only when it is whole: half of one would pass as migrated at every later start.
void migrate(const Migration& item) {
  make_dirs(item.to.parent_path(), 0700);
  const Path partial =
      item.to.parent_path() / fmt::format(".{}.{}.partial", item.to.filename().string(), random_hex(8));
  // Matters when a step throws before the rename below; after that rename nothing is left under
  // the partial name.
  const ScopeExit discard([&] { remove_tree(partial); });
  copy_tree(item.from, partial);
  // is_taken let this directory through as empty, and a file cannot be renamed onto a directory.
  // fs::remove fails on a directory that has been filled since, so its contents survive.
  if (is_dir(item.to)) fs::remove(item.to);
  rename_path(partial, item.to);
  // Comes last, so the source keeps its name until the new copy is in place.
  rename_path(item.from, item.from.string() + ".bak");
}

}  // namespace

std::vector<Path> legacy_home_items() {
  std::vector<Path> items;
  for (const HomeItem& item : home_items) items.push_back(user_home() / item.old_name);
  return items;
}

bool needs_migration() {
  // Looks at the sources alone: true does not promise that migrate_all will move something, since
  // a destination may be taken.
  return std::ranges::any_of(migrations(), [](const Migration& item) { return path_exists(item.from); });
}

MigrationReport migrate_all(bool verbose) {
  const auto tell = [verbose](const std::string& line) {
    if (verbose) tui::console().print(tui::escape("  [migrate] " + line), {.wrap = false});
  };
  // Outside the try block, so a home that cannot be used ends the whole run instead of becoming
  // one error per item.
  ensure_home();
  MigrationReport report;
  for (const Migration& item : migrations()) {
    if (!path_exists(item.from) || is_taken(item.to)) {
      report.skipped.push_back(item.description);
      continue;
    }
    try {
      migrate(item);
      report.migrated.push_back(item.description);
      tell(fmt::format("{}: {} → {}", item.description, item.from.filename().string(), item.to.string()));
    } catch (const std::exception& error) {
      report.errors.push_back(fmt::format("{}: error: {}", item.description, error.what()));
      tell("ERROR " + report.errors.back());
    }
  }
  if (!report.migrated.empty()) {
    tell(fmt::format("Done — {} item(s) migrated to {}", report.migrated.size(), active_home().string()));
  }
  return report;
}

}  // namespace qorvane::foundation
