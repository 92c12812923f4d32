// The update of a binary install: the platform's tarball, checked against the release's checksum list, replaces
// the executable together with the data and the Python host that it needs.

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ranges>

#include "base/fd.hpp"
#include "base/file_hash.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "extensions/release/meter.hpp"
#include "extensions/release/tarball.hpp"
#include "extensions/release/verify.hpp"
#include "extensions/update/exchange.hpp"
#include "extensions/update/updater.hpp"
#include "safety/install_updates.hpp"

namespace qorvane::extensions::update {
namespace {

/// What travels with the executable, below the prefix.
constexpr const char* companions[] = {"share/qorvane", "lib/qorvane"};

std::optional<std::string> architecture() {
  utsname machine{};
  const std::string name = ::uname(&machine) == 0 ? to_lower(machine.machine) : "";
  if (is_one_of(name, {"x86_64", "amd64"})) return "amd64";
  if (is_one_of(name, {"aarch64", "arm64"})) return "arm64";
  return std::nullopt;
}

std::string machine_name() {
  utsname machine{};
  return ::uname(&machine) == 0 && machine.machine[0] ? machine.machine : "unknown";
}

/// The folder of the tarball that holds `qorvane-cli`; nothing for another layout.
std::optional<Path> tarball_root(const Path& unpacked) {
  if (is_file(unpacked / "qorvane-cli") && !is_link(unpacked / "qorvane-cli")) return unpacked;
  if (is_file(unpacked / "qorvane-cli/qorvane-cli")) return unpacked / "qorvane-cli";
  return std::nullopt;
}

mode_t new_mode(const Path& executable) {
  struct stat status{};
  const mode_t bits = ::stat(executable.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0755;
  return bits | S_IXUSR | S_IXGRP | S_IXOTH;
}

/// Writes the new executable beside the target and renames it over, so that the target is always whole.
void replace_executable(const Path& source, const Path& target) {
  const Path fresh = target.parent_path() / "qorvane-cli.new";
  write_atomic(fresh, read_bytes(source), {.mode = new_mode(target), .sync = true});
  ::chmod(fresh.c_str(), new_mode(target));
  rename_path(fresh, target);
  if (!is_file(target)) throw OsError("updated executable is missing after atomic replace: " + target.native(), ENOENT);
}

/// Puts files into place: by itself, or through `sudo -n` where this user may not write. Throws Error.
class Placer {
 public:
  explicit Placer(bool elevated) : elevated_(elevated) {}

  bool elevated() const { return elevated_; }
  /// A staged folder into a place, whatever file system each is on.
  void bring(const Path& from, const Path& to) const {
    if (!elevated_) return rename_path(from, to);
    as_root({"cp", "-R", from.native(), to.native()}, to);
  }
  void move(const Path& from, const Path& to) const {
    if (!elevated_) return rename_path(from, to);
    as_root({"mv", from.native(), to.native()}, to);
  }
  void remove(const Path& path) const {
    if (!elevated_) {
      remove_tree(path);
    } else if (entry_exists(path)) {
      best_effort("remove a staged path as root", [&] { as_root({"rm", "-rf", path.native()}, path); });
    }
  }
  void make_parent(const Path& path) const {
    if (!elevated_) return make_dirs(path.parent_path());
    if (!is_dir(path.parent_path())) as_root({"mkdir", "-p", path.parent_path().native()}, path);
  }
  void install_executable(const Path& source, const Path& target) const {
    if (!elevated_) return replace_executable(source, target);
    const std::string install = which("install").value_or("/usr/bin/install").native();
    as_root({install, "-m", fmt::format("{:04o}", new_mode(target)), source.native(), target.native()}, target);
    if (!is_file(target))
      throw Error(fmt::format("Updated executable is missing after replacing {}.", target.native()));
  }

 private:
  void as_root(Strings argv, const Path& target) const {
    argv.insert(argv.begin(), {"sudo", "-n"});
    const RunResult done = run_process(argv, {.timeout = 120s, .merge_stderr = true});
    if (done.end == RunResult::End::not_started) {
      throw Error(fmt::format("Could not replace {} through sudo: {}", target.native(), done.err));
    }
    if (!done.ok()) {
      const std::string output = trim(done.out);
      throw Error(
          fmt::format("Could not replace {} through sudo{}.", target.native(), output.empty() ? "" : ": " + output));
    }
  }

  bool elevated_;
};

/// A new companion folder in its place, and where the old one waits until the executable is in place too.
struct Swap {
  Path place;
  Path aside;
  Path fresh;  ///< where the new one waits to be moved into place
  bool existed = true;
};

// While the folders and the executable are exchanged, the journal says how to undo or finish the exchange: once
// every folder is in place (`placed`, written again just before the executable goes in) and the executable is the
// new one, the new folders stay; before, the old ones come back. The digest alone cannot tell, since an update may
// bring the very executable it replaces (a forced one, or one of data alone).

void write_journal(const Path& prefix, const std::vector<Swap>& swaps, const Path& staging, const Path& executable,
                   const std::string& new_digest, bool placed) {
  Json planned = Json::array();
  for (const Swap& swap : swaps) {
    planned.push_back(Json::object({{"place", swap.place.native()},
                                    {"aside", swap.aside.native()},
                                    {"fresh", swap.fresh.native()},
                                    {"existed", swap.existed}}));
  }
  write_atomic(journal_path(prefix), Json::object({{"swaps", planned},
                                                   {"staging", staging.native()},
                                                   {"executable", executable.native()},
                                                   {"executable_sha256", new_digest},
                                                   {"placed", placed}})
                                         .dump());
}

/// Brings the old folder back, or takes away a new one that had none before it. A folder that was never moved
/// aside is still the old one.
void put_back(const Placer& placer, const Swap& swap) {
  if (entry_exists(swap.aside)) {
    placer.remove(swap.place);
    placer.move(swap.aside, swap.place);
  } else if (!swap.existed) {
    placer.remove(swap.place);
    ::rmdir(swap.place.parent_path().c_str());  // only when the exchange made it and it is empty
  }
}

void undo(const Placer& placer, const std::vector<Swap>& swaps) {
  for (const Swap& swap : swaps | std::views::reverse)
    best_effort("put back a replaced file", [&] { put_back(placer, swap); });
}

/// The companions that the tarball brings, and the names their exchange will use.
std::vector<Swap> plan_companions(const Path& root, const Path& prefix) {
  std::vector<Swap> swaps;
  for (const char* companion : companions) {
    if (!is_dir(root / companion)) continue;
    const Path place = prefix / companion;
    const auto beside = [&](std::string_view kind) {
      return place.parent_path() / fmt::format(".{}.{}-{}", place.filename().native(), kind, random_hex(8));
    };
    swaps.push_back({place, beside("old"), beside("new"), entry_exists(place)});
  }
  return swaps;
}

std::vector<Swap> swap_companions(const Placer& placer, const Path& root, const Path& prefix,
                                  const std::vector<Swap>& planned) {
  std::vector<Swap> swaps;
  try {
    for (const Swap& swap : planned) {
      placer.make_parent(swap.place);
      placer.bring(root / relative_path(swap.place, prefix), swap.fresh);
      if (entry_exists(swap.place)) placer.move(swap.place, swap.aside);
      swaps.push_back(swap);
      placer.move(swap.fresh, swap.place);
    }
  } catch (...) {
    undo(placer, swaps);
    throw;
  }
  return swaps;
}

/// What the exchange writes, from the tarball's bytes as they were checked: each of its companions whole, and the
/// executable. Nothing unpacked on disk is read for it, since a process may change the staging folder meanwhile.
safety::store_guard::UpdateRecord record_of(const HeldPackage& package, const Installation& installed) {
  safety::store_guard::UpdateRecord record;
  const HeldEntry* top = package.find("qorvane-cli");
  const std::string root = top && top->kind == HeldEntry::Kind::file ? "" : "qorvane-cli/";
  const auto below = [&](const std::string& name) { return name.substr(root.size()); };
  for (const char* companion : companions) {
    const HeldEntry* folder = package.find(root + companion);
    if (!folder || folder->kind != HeldEntry::Kind::folder) continue;
    record.replaced.emplace_back(companion);
    for (const HeldEntry& entry : package.entries) {
      if (entry.path != root + companion && !entry.path.starts_with(root + companion + "/")) continue;
      record.entries[below(entry.path)] =
          entry.kind == HeldEntry::Kind::file ? std::optional(sha256_hex(entry.bytes)) : std::nullopt;
    }
  }
  if (const HeldEntry* executable = package.find(root + "qorvane-cli")) {
    const std::string name =
        relative_path(real_path(installed.executable), real_path(installed.prefix)).generic_string();
    record.replaced.push_back(name);
    record.entries[name] = sha256_hex(executable->bytes);
  }
  return record;
}

/// Whether `sudo -n` works without asking for a password.
bool can_elevate() {
  if (!which("sudo")) return false;
  return run_process({"sudo", "-n", "true"}, {.timeout = 10s}).ok();
}

}  // namespace

std::optional<Path> apply_frozen_update(const Installation& installed, const Log& log) {
  const Path directory = installed.executable.parent_path();
  const Placer placer(!installed.writable);
  if (placer.elevated() && !can_elevate()) {
    log(fmt::format("[red]No write permission for {}.[/]", directory.native()));
    log("[yellow]Re-run with sudo to replace the binary in place.[/]");
    return std::nullopt;
  }
  const auto arch = architecture();
  if (!arch) {
    log(fmt::format("[red]Unsupported architecture: {}[/]", machine_name()));
    return std::nullopt;
  }
  const std::string asset = fmt::format("qorvane-cli_linux_{}.tar.gz", *arch);
  std::string data;
  std::string expected;
  try {
    const auto sums = parse_checksums(download(asset_url("SHA256SUMS.txt"), "SHA256SUMS.txt"));
    const auto found = sums.find(asset);
    if (found == sums.end()) {
      log(fmt::format("[red]SHA256SUMS.txt does not cover {}. Aborting.[/]", asset));
      return std::nullopt;
    }
    expected = found->second;
    data = download(asset_url(asset), asset);
  } catch (const std::exception& error) {
    log(fmt::format("[red]Could not download or parse release checksums: {}[/]", error.what()));
    return std::nullopt;
  }
  if (sha256_hex(data) != expected) {
    log(fmt::format("[red]Checksum mismatch for {}; the download may be corrupted. Aborting.[/]", asset));
    return std::nullopt;
  }

  // Published before the lock is taken and given up only after it, so that whoever holds the lock has said what it
  // writes: every instance of this install then tells what another process wrote into it meanwhile.
  const safety::store_guard::UpdateRecord record = record_of(read_tarball_package(data), installed);
  const Fd published = safety::store_guard::publish_update_record(record);
  const ExchangeLock exchange(installed.prefix, true);
  // Unpacked inside the prefix where that can be written, so that every move into place is a rename.
  const Path staging = placer.elevated() ? make_temp_dir("qorvane-update-")
                                         : installed.prefix / fmt::format("{}-{}", update_leftover, random_hex(8));
  const ScopeExit cleanup([&] { remove_tree(staging); });
  extract_tarball(data, staging);
  const auto root = tarball_root(staging);
  if (!root) {
    log("[red]Unexpected tarball layout; aborting.[/]");
    return std::nullopt;
  }
  const std::vector<Swap> planned = plan_companions(*root, installed.prefix);
  // Through sudo the next start could not replay the exchange, so only a plain one keeps a journal.
  const bool journaled = !placer.elevated();
  const std::string new_digest = sha256_file_hex(*root / "qorvane-cli").value_or("");
  if (journaled) write_journal(installed.prefix, planned, staging, installed.executable, new_digest, false);
  const ScopeExit decided([&] {
    if (journaled) remove_file(journal_path(installed.prefix));
  });
  // What another process slipped into the staging folder meanwhile came into place with it: the exchange is
  // undone rather than kept, with the executable still the old one.
  const auto slipped_in = [&] {
    const Path prefix = real_path(installed.prefix);
    const std::string executable = relative_path(real_path(installed.executable), prefix).generic_string();
    safety::store_guard::UpdateRecord companions_only = record;
    std::erase(companions_only.replaced, executable);
    if (const auto departed = safety::store_guard::departs_from(companions_only, prefix))
      return std::optional(prefix / *departed);
    const auto recorded = record.entries.find(executable);
    if (recorded == record.entries.end() || sha256_file_hex(*root / "qorvane-cli") != recorded->second)
      return std::optional(*root / "qorvane-cli");
    return std::optional<Path>();
  };
  try {
    const std::vector<Swap> swaps = swap_companions(placer, *root, installed.prefix, planned);
    if (const auto departed = slipped_in()) {
      undo(placer, swaps);
      log(fmt::format("[red]{} changed while the update ran; the update was undone.[/]", departed->native()));
      return std::nullopt;
    }
    try {
      if (journaled) write_journal(installed.prefix, planned, staging, installed.executable, new_digest, true);
      placer.install_executable(*root / "qorvane-cli", installed.executable);
    } catch (...) {
      undo(placer, swaps);
      throw;
    }
    for (const Swap& swap : swaps) placer.remove(swap.aside);
  } catch (const std::exception& error) {
    if (!placer.elevated()) throw;
    log(fmt::format("[red]{}[/]", error.what()));
    return std::nullopt;
  }
  return installed.executable;
}

void recover_interrupted_update(const Path& prefix) {
  std::vector<Path> leftovers;
  best_effort("sweep the update's debris", [&] {
    const Path journal = journal_path(prefix);
    for (const std::string& name : list_names(prefix)) {
      // The staging folders and the journal, and the temporary file of a cut-off write of the journal: all of
      // them hidden, as little else in an installation's folder is.
      if (!name.starts_with('.') || name == backup_folder) continue;
      const Path entry = prefix / name;
      if (name.starts_with(update_leftover) || is_write_debris(entry, journal)) leftovers.push_back(entry);
    }
  });
  if (leftovers.empty()) return;
  // The lock is held by an update that runs in another process, and by one that was killed until its process has
  // ended: a start in that moment waits, so that it never runs one version's program on the other's data.
  ExchangeLock exchange(prefix, false);
  if (!exchange.take_within(std::chrono::seconds(15))) {
    write_all(STDERR_FILENO, fmt::format("An update of {} is still under way in another process; this start did not "
                                         "wait for it to end.\n",
                                         prefix.native()));
    return;
  }
  const Path journal = journal_path(prefix);
  bool keep_copies = false;  // the only copies of files that could not be put back
  bool undone = false;
  best_effort("recover an interrupted update", [&] {
    if (!entry_exists(journal)) return;
    const Json record = Json::parse(read_bytes(journal));
    if (record.has("files")) {
      keep_copies = !best_effort("undo an interrupted file exchange", [&] { undo_file_exchange(prefix, record); });
      undone = !keep_copies;
      return;
    }
    const Path executable = record["executable"].text();
    const std::string digest = record["executable_sha256"].text();
    const Placer placer(false);
    std::vector<Swap> swaps;
    for (const Json& swap : record["swaps"].items()) {
      swaps.push_back({swap["place"].text(), swap["aside"].text(), swap["fresh"].text(), swap["existed"].truthy()});
    }
    // A journal of an earlier version says nothing of the folders: there the digest alone decides, as it did.
    bool finished = !record.has("placed") || record["placed"].as_bool();
    best_effort("check the new executable's digest",
                [&] { finished = finished && !digest.empty() && sha256_file_hex(executable) == digest; });
    undone = !finished;
    for (const Swap& swap : swaps | std::views::reverse) {
      best_effort("settle a swapped file", [&] {
        remove_tree(swap.fresh);
        finished ? void(remove_tree(swap.aside)) : put_back(placer, swap);
      });
    }
    for (const Path& entry : list_dir(executable.parent_path())) {
      if (entry.filename().native().starts_with("qorvane-cli.new") ||
          entry.filename().native().starts_with(".qorvane-cli.new.")) {
        remove_tree(entry);
      }
    }
  });
  if (undone) {
    write_all(STDERR_FILENO,
              fmt::format("An update of {} that a stopped process left unfinished was undone.\n", prefix.native()));
  }
  if (keep_copies) return;
  for (const Path& entry : leftovers) remove_tree(entry);
}

}  // namespace qorvane::extensions::update
