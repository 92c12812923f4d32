#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"

/// Reading and writing the files that hold a session's record. They can be many megabytes long.
namespace qorvane::sessions {

/// A record as compact JSON, made once however many files receive it.
struct SerializedJson {
  std::string text;
  size_t fingerprint = 0;  ///< of all but the clock
  std::string cwd;
  std::string identity;
};

/// Serialises a record whose large members are added one by one, so that they need not be copied into it.
class RecordWriter {
 public:
  /// `timestamp` and `updated_at` come first. `buffer` only lends its memory.
  explicit RecordWriter(const Json& record, std::string buffer = {});
  void add_text(std::string_view key, std::string_view json_text);
  void add_value(std::string_view key, const Json& value);
  void add_list(std::string_view key, const Json::Array& items);
  SerializedJson finish();

 private:
  void add_key(std::string_view key);

  SerializedJson result_;
  size_t clock_end_ = 0;
};

inline SerializedJson serialize_session_json(const Json& record) { return RecordWriter(record).finish(); }

struct WriteOptions {
  bool skip_if_unchanged = false;  ///< leave a file to which this process wrote the same, but for the clock
  bool sync = false;
};
/// Replaces the file under the directory's lock. False when nothing was written, as for a deleted
/// session. Throws OsError.
bool write_record(const Path& file, const SerializedJson& record, const WriteOptions& options = {});

/// No value unless the file holds a JSON object.
std::optional<Json> read_record(const Path& file);
/// The members that lie within the first 64 KiB, or the whole record when those do not identify it.
std::optional<Json> read_session_header(const Path& file);

}  // namespace qorvane::sessions
