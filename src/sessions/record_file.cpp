#include "sessions/record_file.hpp"

#include <algorithm>
#include <map>

#include "base/locked.hpp"
#include "base/text.hpp"
#include "foundation/json_store.hpp"
#include "sessions/lifecycle.hpp"

namespace qorvane::sessions {
namespace {

constexpr size_t header_bytes = 65536;

/// What this process last put into a file. The stamp tells when somebody else has replaced it since.
struct Written {
  size_t fingerprint = 0;
  std::optional<FileStamp> stamp;

  bool operator==(const Written&) const = default;
};
Locked<std::map<std::string, Written>> last_written;

bool is_clock(std::string_view key) { return key == "timestamp" || key == "updated_at"; }

/// The beginning of a JSON object, closed after its last complete member.
std::string complete_members(std::string text) {
  size_t end = 0;
  int depth = 0;
  bool in_string = false;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (in_string) {
      if (c == '\\') ++at;
      in_string = c != '"';
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == ',' && depth == 1) {
      end = at;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      end = at;
      break;
    }
  }
  text.resize(end);
  return text + '}';
}

bool places_the_record(const Json& header) {
  const auto has_all = [&](std::initializer_list<std::string_view> keys) {
    return std::ranges::all_of(keys, [&](std::string_view key) { return header.has(key); });
  };
  return has_all({"id", "cwd", "kind", "timestamp", "session_id"}) &&
         (header["kind"].str() == "live" ? header.has("state") : has_all({"fork_lineage", "parent_session_id"}));
}

std::optional<Json> parse_object(std::string_view text) {
  auto record = Json::try_parse(text);
  return record && record->is_object() ? std::move(record) : std::nullopt;
}

}  // namespace

RecordWriter::RecordWriter(const Json& record, std::string buffer)
    : result_{.text = std::move(buffer),
              .cwd = record["cwd"].str_or(current_dir().native()),
              .identity = identity(record)} {
  result_.text = "{";
  for (const auto& [key, value] : record.members()) {
    if (is_clock(key)) add_value(key, value);
  }
  clock_end_ = result_.text.size();
  for (const auto& [key, value] : record.members()) {
    if (!is_clock(key)) add_value(key, value);
  }
}

void RecordWriter::add_key(std::string_view key) {
  std::string& text = result_.text;
  if (text.size() > 1) text += ',';
  Json(key).dump_to(text, {.compact = true});
  text += ':';
}

void RecordWriter::add_text(std::string_view key, std::string_view json_text) {
  add_key(key);
  result_.text.append(json_text);
}

void RecordWriter::add_value(std::string_view key, const Json& value) {
  add_key(key);
  value.dump_to(result_.text, {.compact = true});
}

void RecordWriter::add_list(std::string_view key, const Json::Array& items) {
  add_key(key);
  result_.text += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) result_.text += ',';
    items[i].dump_to(result_.text, {.compact = true});
  }
  result_.text += ']';
}

SerializedJson RecordWriter::finish() {
  result_.text += '}';
  result_.fingerprint = std::hash<std::string_view>()(std::string_view(result_.text).substr(clock_end_));
  return std::move(result_);
}

bool write_record(const Path& file, const SerializedJson& record, const WriteOptions& options) {
  const ScopeExit lock = guard(record.cwd);
  if (is_deleted(record.cwd, record.identity)) return false;
  const auto on_disk = [&] { return Written{record.fingerprint, file_stamp(file)}; };
  const Written last = (*last_written.lock())[file.native()];
  if (options.skip_if_unchanged && last == on_disk()) return false;
  // Only a file that someone else has changed since is read back.
  if (!last.stamp || last.stamp != file_stamp(file)) foundation::keep_damaged(file, Json::object());
  // A session file is synced before its rename, and no more is asked of it.
  write_atomic(file, record.text, {.mode = 0600, .sync = options.sync, .sync_directory = false});
  last_written.lock()->insert_or_assign(file.native(), on_disk());
  return true;
}

std::optional<Json> read_record(const Path& file) { return parse_object(try_read_bytes(file).value_or("")); }

std::optional<Json> read_session_header(const Path& file) {
  std::string start = try_read_bytes(file, header_bytes).value_or("");
  const bool whole = start.size() < header_bytes;
  auto header = parse_object(complete_members(std::move(start)));
  return whole || (header && places_the_record(*header)) ? std::move(header) : read_record(file);
}

}  // namespace qorvane::sessions
