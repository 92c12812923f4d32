// The update of a source install: only the changed files, from the source bundle, each checked before any is
// written, with the replaced ones kept until all went well.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <memory>

#include "base/clock.hpp"
#include "base/file_hash.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "extensions/release/meter.hpp"
#include "extensions/update/updater.hpp"
#include "script/host.hpp"

namespace qorvane::extensions::update {
namespace {

using Changed = std::vector<std::pair<std::string, std::string>>;

/// Unpacks the bundle, or logs why not and gives false.
bool unpack_bundle(std::string_view data, const Path& target, const Log& log) {
  const std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(reader.get());
  const auto invalid = [&] {
    log("[red]Source bundle is not a valid zip. Aborting.[/]");
    return false;
  };
  if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) return invalid();
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return true;
    if (status < ARCHIVE_WARN) return invalid();
    const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const std::string bare = trim_right(name, "/");
    if (!is_safe_relative(bare)) {
      log(fmt::format("[red]Source bundle contains an unsafe path: '{}'. Aborting.[/]", name));
      return false;
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      make_dirs(target / bare);
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string content;
    char buffer[64 * 1024];
    la_ssize_t got = 0;
    while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) content.append(buffer, got);
    if (got < 0) return invalid();
    make_dirs((target / bare).parent_path());
    write_bytes(target / bare, content, (archive_entry_perm(entry) & S_IXUSR) != 0 ? 0777 : 0666);
  }
}

void copy_with_times(const Path& from, const Path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::last_write_time(to, fs::last_write_time(from));
}

/// Keeps the newest `keep` sets, by name, and deletes the others; the root too once it is empty.
void prune_backups(const Path& backups, size_t keep) {
  std::vector<Path> sets = list_dir(backups);
  std::ranges::sort(sets, std::greater{});
  for (size_t index = keep; index < sets.size(); ++index) remove_tree(sets[index]);
  if (list_dir(backups).empty()) remove_tree(backups);
}

/// The packages that `requirements.txt` names and that the interpreter cannot find.
Strings missing_requirements(const Path& file) {
  Strings missing;
  for (const std::string& raw : split_lines(read_text(file).value_or(""))) {
    const std::string line = trim(raw);
    if (line.empty() || line.starts_with("#") || line.starts_with("-") || contains(line, " #")) continue;
    const std::string name = line.substr(0, line.find_first_of("><=!;[ "));
    bool found = true;
    best_effort([&] { found = !script::imported("importlib.util", "find_spec").call({name}).is_none(); });
    if (!found) missing.push_back(name);
  }
  return missing;
}

}  // namespace

bool apply_source_update(const Json& manifest, const Changed& changed, const Path& root, const Log& log,
                         bool allow_checkout) {
  if (entry_exists(root / ".git") && !allow_checkout) {
    log(fmt::format("[yellow]{} is a git checkout — refusing to overwrite it. Update it with `git pull`.[/]",
                    root.native()));
    return false;
  }
  if (::access(root.c_str(), W_OK) != 0) {
    log(fmt::format("[red]No write permission for {}.[/]", root.native()));
    log("[yellow]Re-run with sudo to replace the binary in place.[/]");
    return false;
  }
  const Path temporary = make_temp_dir("qorvane-update-");
  const ScopeExit cleanup([&] { remove_tree(temporary); });
  std::string bundle;
  try {
    bundle = download(asset_url("src_manifest.zip"), "src_manifest.zip");
  } catch (const std::exception& error) {
    log(fmt::format("[red]Could not download source bundle: {}[/]", error.what()));
    return false;
  }
  if (!unpack_bundle(bundle, temporary / "bundle", log)) return false;
  for (const auto& [path, digest] : changed) {
    const auto found = sha256_file_hex(temporary / "bundle" / path);
    if (!found) {
      log(fmt::format("[red]{} is missing from the source bundle. Aborting.[/]", path));
      return false;
    }
    if (*found != digest) {
      log(fmt::format("[red]Checksum mismatch for {}. Aborting.[/]", path));
      return false;
    }
  }

  const Path backups = root / ".qorvane-update-backup";
  const Path set =
      backups / fmt::format("{}-{}", or_default(manifest["version"].text(), "unknown"), format_local("%Y%m%d-%H%M%S"));
  std::vector<std::pair<std::string, bool>> touched;  // path, and whether it had a backup
  try {
    for (const auto& [path, digest] : changed) {
      const Path destination = root / path;
      make_dirs(destination.parent_path());
      const bool existed = is_file(destination);
      touched.emplace_back(path, existed);
      if (existed) {
        make_dirs((set / path).parent_path());
        copy_with_times(destination, set / path);
      }
      copy_with_times(temporary / "bundle" / path, destination);
    }
  } catch (const std::exception& error) {
    log(fmt::format("[red]Write failed ({}); rolling back…[/]", error.what()));
    for (const auto& [path, had_backup] : touched) {
      best_effort([&] {
        if (had_backup) {
          rename_path(set / path, root / path);
        } else {
          remove_file(root / path);
        }
      });
    }
    remove_tree(set);
    prune_backups(backups, SIZE_MAX);
    return false;
  }
  const bool kept = allow_checkout && std::ranges::any_of(touched, [](const auto& each) { return each.second; });
  if (kept) {
    log(fmt::format("[dim]Your replaced files are in {}[/]", set.native()));
    prune_backups(backups, 3);
  } else {
    remove_tree(backups);
  }
  if (std::ranges::any_of(changed, [](const auto& each) { return each.first == "requirements.txt"; })) {
    if (const Strings missing = missing_requirements(root / "requirements.txt"); !missing.empty()) {
      log(
          fmt::format("[yellow]This update added Python dependencies that are not installed in this environment: "
                      "{}.[/]",
                      join(missing, ", ")));
      log("[yellow]Install them with:[/] pip install " + join(missing, " "));
    }
  }
  return true;
}

}  // namespace qorvane::extensions::update
