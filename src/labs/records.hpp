#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"

/// What the labs share: their ids and times, and their records, which are whole JSON files.
namespace qorvane::labs {

/// 1 to 128 ASCII letters, digits, ".", "_" or "-", starting with a letter or digit: safe as a file name.
bool is_safe_id(std::string_view id);
/// "<prefix>-YYYYMMDD-HHMMSS-<8 hex>".
std::string new_id(std::string_view prefix);
/// ISO 8601 in UTC with microseconds.
std::string now_iso();

/// Null for a missing, unreadable or damaged file, and for one that holds no object.
Json read_record(const Path& path);
/// Indented, with a final line end, replaced whole; a file there that is no object is first set aside.
void write_record(const Path& path, const Json& record, const AtomicWrite& options = {});

struct StoredRecord {
  Path file;
  Json record;
};
/// The records of the directory's `.json` files that are not hidden, in no set order; one that cannot be read is
/// left out, and so is a missing directory.
std::vector<StoredRecord> read_records(const Path& directory);

/// What a lab keeps of what it captured, to hand to a worker or publish later: every credential value masked, as
/// the display redaction masks it and wherever the outbound gate would refuse it (its patterns and detectors), so
/// that nothing in a branch is what the gate stops or lets out unseen. A text that cannot be searched goes whole.
std::string lab_masked(std::string_view text);
/// The same for every string of the value; a field whose key names a secret goes whole.
Json lab_masked_value(const Json& value);

/// Binds a lab's root (`slot`, a thread-local of that lab) for this thread until the scope ends. No root keeps the
/// binding in force.
class RootScope {
 public:
  RootScope(std::optional<Path>& slot, std::optional<Path> root);
  ~RootScope();
  RootScope(const RootScope&) = delete;
  RootScope& operator=(const RootScope&) = delete;

 private:
  std::optional<Path>* slot_ = nullptr;
  std::optional<Path> previous_;
};

}  // namespace qorvane::labs
