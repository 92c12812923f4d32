// The update of a source install: only the changed files, from the source bundle, each checked before any is
// written, and exchanged in one step: until the last is in place, the journal lets the next start put every one back.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <memory>

#include "base/clock.hpp"
#include "base/file_hash.hpp"
#include "base/hash.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "extensions/release/meter.hpp"
#include "extensions/update/exchange.hpp"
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
    best_effort("look for a Python module",
                [&] { found = !script::imported("importlib.util", "find_spec").call({name}).is_none(); });
    if (!found) missing.push_back(name);
  }
  return missing;
}

/// Where a file waits in the staging folder: the new copy, and the old one that the exchange may put back.
Path fresh_copy(const Path& staging, const std::string& path) { return staging / "bundle" / path; }
Path old_copy(const Path& staging, const std::string& path) { return staging / "old" / path; }

/// One file of the exchange, and whether it was there before.
struct Exchanged {
  std::string path;
  bool existed = false;
};

void write_file_journal(const Path& root, const Path& staging, const std::vector<Exchanged>& files) {
  Json listed = Json::array();
  for (const Exchanged& file : files) listed.push_back(Json::object({{"path", file.path}, {"existed", file.existed}}));
  write_atomic(journal_path(root), Json::object({{"files", listed}, {"staging", staging.native()}}).dump());
}

/// Puts each file back from its old copy, or removes one that was not there before; a file whose copy is gone was
/// never replaced. Throws when one could not be put back, so that its copy is kept.
void put_back(const Path& root, const Path& staging, const std::vector<Exchanged>& files) {
  bool all = true;
  for (const Exchanged& file : files) {
    all &= best_effort("put back a replaced file", [&] {
      if (entry_exists(old_copy(staging, file.path))) {
        rename_path(old_copy(staging, file.path), root / file.path);
      } else if (!file.existed && !entry_exists(fresh_copy(staging, file.path))) {
        remove_file(root / file.path);
      }
    });
  }
  if (!all) throw Error("some replaced files could not be put back");
}

/// Moves each file into place, its old copy kept beside the new one first.
void exchange_files(const Path& root, const Path& staging, const std::vector<Exchanged>& files) {
  for (const Exchanged& file : files) {
    if (file.existed) {
      make_dirs(old_copy(staging, file.path).parent_path());
      copy_with_times(root / file.path, old_copy(staging, file.path));
    }
  }
  write_file_journal(root, staging, files);
  for (const Exchanged& file : files) {
    make_dirs((root / file.path).parent_path());
    rename_path(fresh_copy(staging, file.path), root / file.path);
  }
}

/// Keeps the replaced files as a backup set, or drops them.
void keep_replaced(const Path& root, const Path& staging, const std::vector<Exchanged>& files, const Path& set,
                   bool kept, const Log& log) {
  const Path backups = root / backup_folder;
  if (!kept) {
    remove_tree(backups);
    return;
  }
  for (const Exchanged& file : files) {
    if (!file.existed) continue;
    make_dirs((set / file.path).parent_path());
    rename_path(old_copy(staging, file.path), set / file.path);
  }
  log(fmt::format("[dim]Your replaced files are in {}[/]", set.native()));
  prune_backups(backups, 3);
}

}  // namespace

void undo_file_exchange(const Path& root, const Json& journal) {
  std::vector<Exchanged> files;
  for (const Json& file : journal["files"].items()) {
    const std::string path = file["path"].text();
    if (!is_safe_relative(path)) continue;
    files.push_back({path, file["existed"].truthy()});
  }
  const Path staging = journal["staging"].text();
  if (staging.parent_path() != root || !staging.filename().native().starts_with(update_leftover)) return;
  put_back(root, staging, files);
}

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
  // Staged inside the root, so that every move into place is a rename.
  const ExchangeLock lock(root, true);
  const Path staging = root / fmt::format("{}-{}", update_leftover, random_hex(8));
  ScopeExit cleanup([&] { remove_tree(staging); });
  std::string bundle;
  try {
    bundle = download(asset_url("src_manifest.zip"), "src_manifest.zip");
  } catch (const std::exception& error) {
    log(fmt::format("[red]Could not download source bundle: {}[/]", error.what()));
    return false;
  }
  if (!unpack_bundle(bundle, staging / "bundle", log)) return false;
  std::vector<Exchanged> files;
  for (const auto& [path, digest] : changed) {
    const auto found = sha256_file_hex(fresh_copy(staging, path));
    if (!found) {
      log(fmt::format("[red]{} is missing from the source bundle. Aborting.[/]", path));
      return false;
    }
    if (*found != digest) {
      log(fmt::format("[red]Checksum mismatch for {}. Aborting.[/]", path));
      return false;
    }
    files.push_back({path, is_file(root / path)});
  }

  try {
    exchange_files(root, staging, files);
  } catch (const std::exception& error) {
    log(fmt::format("[red]Write failed ({}); rolling back…[/]", error.what()));
    // Without the journal nothing was replaced; with it, a file that cannot be put back keeps it for the next start.
    if (!entry_exists(journal_path(root)) ||
        best_effort("put back the replaced files", [&] { put_back(root, staging, files); })) {
      remove_file(journal_path(root));
    } else {
      cleanup.dismiss();
    }
    return false;
  }
  remove_file(journal_path(root));  // the moment the new files are kept
  const Path set =
      root / backup_folder /
      fmt::format("{}-{}", or_default(manifest["version"].text(), "unknown"), format_local("%Y%m%d-%H%M%S"));
  const bool kept = allow_checkout && std::ranges::any_of(files, &Exchanged::existed);
  best_effort("keep the replaced files", [&] { keep_replaced(root, staging, files, set, kept, log); });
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
