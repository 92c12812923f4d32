// The update of a binary install: the platform's tarball, checked against the release's checksum list, replaces
// the executable together with the data and the Python host that it needs.

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ranges>

#include "base/file_hash.hpp"
#include "base/hash.hpp"
#include "base/process.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "extensions/release/meter.hpp"
#include "extensions/release/tarball.hpp"
#include "extensions/release/verify.hpp"
#include "extensions/update/updater.hpp"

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
      best_effort([&] { as_root({"rm", "-rf", path.native()}, path); });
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
};

void undo(const Placer& placer, const std::vector<Swap>& swaps) {
  for (const Swap& swap : swaps | std::views::reverse) {
    best_effort([&] {
      placer.remove(swap.place);
      if (entry_exists(swap.aside)) placer.move(swap.aside, swap.place);
    });
  }
}

std::vector<Swap> swap_companions(const Placer& placer, const Path& root, const Path& prefix) {
  std::vector<Swap> swaps;
  try {
    for (const char* companion : companions) {
      if (!is_dir(root / companion)) continue;
      const Path place = prefix / companion;
      const Path fresh = place.parent_path() / fmt::format(".{}.new-{}", place.filename().native(), random_hex(8));
      const Swap swap{place, place.parent_path() / fmt::format(".{}.old-{}", place.filename().native(), random_hex(8))};
      placer.make_parent(place);
      placer.bring(root / companion, fresh);
      if (entry_exists(place)) placer.move(place, swap.aside);
      swaps.push_back(swap);
      placer.move(fresh, place);
    }
  } catch (...) {
    undo(placer, swaps);
    throw;
  }
  return swaps;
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

  // Unpacked inside the prefix where that can be written, so that every move into place is a rename.
  const Path staging = placer.elevated() ? make_temp_dir("qorvane-update-")
                                         : installed.prefix / fmt::format(".qorvane-update-{}", random_hex(8));
  const ScopeExit cleanup([&] { remove_tree(staging); });
  extract_tarball(data, staging);
  const auto root = tarball_root(staging);
  if (!root) {
    log("[red]Unexpected tarball layout; aborting.[/]");
    return std::nullopt;
  }
  try {
    const std::vector<Swap> swaps = swap_companions(placer, *root, installed.prefix);
    try {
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

}  // namespace qorvane::extensions::update
