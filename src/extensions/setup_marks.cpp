#include "extensions/setup_marks.hpp"

#include <unistd.h>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "foundation/paths.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::extensions {
namespace {

/// Innermost last: one extension's setup may load another.
Locked<Strings> running;

Path marks_folder() { return foundation::account_path(foundation::AccountPath::home) / "extension-setup"; }

std::string prefix_of(const Path& folder) { return sha256_hex(absolute_path(folder).native()).substr(0, 32) + "."; }

/// The same process as the one that wrote `mark`: a number alone may have been given to another one since.
bool writer_runs(const Json& mark) {
  const int64_t number = mark["pid"].to_int().value_or(0);
  if (number <= 1 || !std::in_range<pid_t>(number)) return false;
  const auto pid = static_cast<pid_t>(number);
  if (mark["boot"].to_int().value_or(0) != terminal::boot_id()) return false;
  const auto started = terminal::start_ticks(pid);
  return started && *started == mark["start"].to_int().value_or(-1);
}

}  // namespace

SetupMark::SetupMark(const Path& folder, std::string name) {
  running.lock()->push_back(name);
  best_effort("write a setup mark", [&] {
    make_dirs(marks_folder(), 0700);
    const Path file = marks_folder() / (prefix_of(folder) + std::to_string(getpid()) + ".json");
    const Json mark = Json::object({{"folder", absolute_path(folder).native()},
                                    {"name", name},
                                    {"pid", getpid()},
                                    {"boot", terminal::boot_id()},
                                    {"start", terminal::start_ticks(getpid()).value_or(0)}});
    write_atomic(file, mark.dump(), {.mode = 0600, .sync = false});
    file_ = file;
  });
}

SetupMark::~SetupMark() {
  running.lock()->pop_back();
  if (!file_.empty()) remove_file(file_);
}

bool stopped_a_start(const Path& folder) {
  bool stopped = false;
  best_effort("read the setup marks", [&] {
    const std::string prefix = prefix_of(folder);
    for (const Path& entry : list_dir(marks_folder())) {
      if (!entry.filename().native().starts_with(prefix) || entry.extension() != ".json") continue;
      const auto bytes = try_read_bytes(entry, 1 << 16);
      if (!bytes) continue;
      const Json mark = Json::parse(*bytes);
      if (mark["folder"].text() == absolute_path(folder).native() && !writer_runs(mark)) stopped = true;
    }
  });
  return stopped;
}

void clear_setup_marks(const Path& folder) {
  best_effort("remove the setup marks", [&] {
    const std::string prefix = prefix_of(folder);
    for (const Path& entry : list_dir(marks_folder())) {
      if (entry.filename().native().starts_with(prefix)) remove_file(entry);
    }
  });
}

std::optional<std::string> setup_running() {
  const auto names = running.lock();
  return names->empty() ? std::nullopt : std::optional(names->back());
}

std::string skipped_setup_message(const std::string& name) {
  return fmt::format(
      "It stopped the last start while loading and was skipped. /extensions info {}; install or trust it again to "
      "load it.",
      name);
}

}  // namespace qorvane::extensions
