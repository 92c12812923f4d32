#include "memory/guarded_files.hpp"

#include "base/utf8.hpp"

namespace qorvane::memory {

namespace private_files = safety::private_files;
using private_files::Operation;

ReadAccess::ReadAccess() {
  best_effort("take the private files snapshot", [&] { rules_.emplace(private_files::Snapshot::current()); });
}

bool ReadAccess::allows(const Path& path) const { return rules_ && rules_->allowed(path, Operation::read); }

bool ReadAccess::shows(const Path& path) const { return rules_ && rules_->allowed(path, Operation::visible); }

bool ReadAccess::allows_real(std::string_view path) const {
  return rules_ && rules_->allowed_real(path, Operation::read);
}

bool ReadAccess::same_rules(const ReadAccess& other) const {
  return rules_ && other.rules_ ? rules_->same_rules(*other.rules_) : rules_.has_value() == other.rules_.has_value();
}

std::optional<std::string> read_guarded(const Path& path) { return read_guarded(path, ReadAccess()); }

std::optional<std::string> read_guarded(const Path& path, const ReadAccess& access) {
  if (!access.allows(path)) return std::nullopt;
  auto bytes = try_read_bytes(path);
  return bytes && is_valid_utf8(*bytes) ? std::move(bytes) : std::nullopt;
}

void check_rewrite(const Path& path) {
  private_files::check(path, Operation::write);
  if (path_exists(path)) private_files::check(path, Operation::read);
}

void write_guarded(const Path& path, std::string_view text) {
  private_files::check(path, Operation::write);
  make_dirs(path.parent_path());
  write_atomic(path, text, {.sync = false});
}

}  // namespace qorvane::memory
