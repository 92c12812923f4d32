/*
 * Keeps lab records as JSON files and masks secrets in what goes into them. Writing and reading
 * agree that a record is an object, and anything else counts as no record. RootScope swaps a lab's
 * root for the length of a scope, and the two masking functions share one chain of maskers.
 */
#include "labs/records.hpp"

#include <cmath>
#include <utility>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "foundation/json_store.hpp"
#include "safety/credential_content.hpp"
#include "safety/display_redaction.hpp"
#include "safety/secret_guard.hpp"

namespace qorvane::labs {

bool is_safe_id(std::string_view id) {
  // The first character may not be a dot or dash, which rules out "..", hidden names and anything
  // like an option.
  static const Regex rule(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$)");
  return !id.empty() && id.size() <= 128 && rule.test(id);
}

std::string new_id(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, format_utc("%Y%m%d-%H%M%S"), random_hex(8));
}

std::string now_iso() {
  const double now = unix_time();
  const double whole = std::floor(now);
  // Both parts come from one clock reading: 12.25 gives second 12 and 250000 microseconds. The cap
  // keeps the fraction at six digits.
  const int micros = std::min(999999, static_cast<int>((now - whole) * 1e6));
  return fmt::format("{}.{:06d}+00:00", format_utc("%Y-%m-%dT%H:%M:%S", whole), micros);
}

Json read_record(const Path& path) {
  const auto text = read_text(path);
  if (!text) return nullptr;
  Json value = Json::parse_or_null(*text);
  return value.is_object() ? value : Json();
}

void write_record(const Path& path, const Json& record, const AtomicWrite& options) {
  make_dirs(path.parent_path());
  // Must come before the write, which replaces the file.
  foundation::keep_damaged(path, record);
  write_atomic(path, record.pretty() + "\n", options);
}

std::vector<StoredRecord> read_records(const Path& directory) {
  std::vector<StoredRecord> records;
  if (!is_dir(directory)) return records;
  for (Path& file : list_dir(directory)) {
    if (file.extension() != ".json" || file.filename().native().starts_with('.')) continue;
    if (Json record = read_record(file); !record.is_null()) records.push_back({std::move(file), std::move(record)});
  }
  return records;
}

RootScope::RootScope(std::optional<Path>& slot, std::optional<Path> root) {
  if (!root) return;
  slot_ = &slot;
  // The old value is kept for the destructor, so nested scopes must end in reverse order.
  previous_ = std::exchange(slot, std::move(root));
}

RootScope::~RootScope() {
  if (slot_) *slot_ = std::move(previous_);
}

std::string lab_masked(std::string_view text) {
  try {
    // The credential stores' own values first: a key whose form no pattern knows is still one.
    return safety::mask_secrets(safety::redact_sensitive_text(safety::mask_credential_content(text)));
  } catch (const std::exception&) {
    // If a masker fails, the text is dropped rather than kept unmasked.
    return "[REDACTED]";
  }
}

namespace {

// Rebuilds arrays and objects recursively; keys, numbers and other plain values stay as they are.
Json mask_strings(const Json& value) {
  if (value.is_string()) return lab_masked(value.str());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value.items()) out.push_back(mask_strings(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.members()) out.set(key, mask_strings(item));
  return out;
}

}  // namespace

Json lab_masked_value(const Json& value) {
  Json masked = value;
  safety::mask_credential_content(masked);
  // Fields are judged by key first, while the structure is intact; then each remaining string goes
  // through lab_masked.
  return mask_strings(safety::redact_sensitive_json(masked));
}

}  // namespace qorvane::labs
