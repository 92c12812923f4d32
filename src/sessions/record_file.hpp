#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"

/// Reading and writing the files that hold a session's record. They can be many megabytes long.
namespace qorvane::sessions {

/// Bytes that a file holds already, which a write copies instead of making them again.
struct FileRange {
  Path file;
  std::optional<FileStamp> stamp;  ///< the file as the range was measured in it
  int64_t offset = 0;
  int64_t length = 0;
};

/// A record as compact JSON, made once however many files receive it: `text`, then the bytes of `reused`,
/// then `tail`.
struct SerializedJson {
  std::string text;
  size_t fingerprint = 0;  ///< of all but the clock
  std::string cwd;
  std::string identity;
  FileRange reused;
  std::string tail;

  int64_t size() const { return static_cast<int64_t>(text.size() + tail.size()) + reused.length; }
};

/// Serialises a record whose large members are added one by one, so that they need not be copied into it.
class RecordWriter {
 public:
  /// `timestamp` and `updated_at` come first. `buffer` only lends its memory.
  explicit RecordWriter(const Json& record, std::string buffer = {});
  void add_text(std::string_view key, std::string_view json_text);
  void add_value(std::string_view key, const Json& value);
  void add_list(std::string_view key, const Json::Array& items);
  /// The last member: a list whose first items are the bytes of `earlier`, whose fingerprint is given, followed
  /// by `items`. Where the items lie in the record is in `list_items()`.
  void add_list_after(std::string_view key, const FileRange& earlier, size_t earlier_fingerprint,
                      std::span<const Json> items);
  SerializedJson finish();

  /// After `add_list_after`: the offsets in the record of the list's first and its last item's end, and the
  /// fingerprint of what lies between them.
  struct ListItems {
    int64_t begin = 0;
    int64_t end = 0;
    size_t fingerprint = 0;
  };
  ListItems list_items() const { return list_; }

 private:
  void add_key(std::string_view key);

  SerializedJson result_;
  size_t clock_end_ = 0;
  ListItems list_;
  bool has_list_ = false;
};

inline SerializedJson serialize_session_json(const Json& record) { return RecordWriter(record).finish(); }

struct WriteOptions {
  bool skip_if_unchanged = false;  ///< leave a file to which this process wrote the same, but for the clock
  bool sync = false;
  FileStamp* written = nullptr;  ///< receives the stamp of the file written, as `AtomicWrite::written`
  /// With `sync`, another file to receive the same bytes, copied while this one is synced, and held to
  /// `skip_if_unchanged` as a write of its own would be. `also_done` is set when it was seen to, written or found
  /// as it should be; else it is left to the caller.
  const Path* also = nullptr;
  bool* also_done = nullptr;
};
/// Replaces the file under the directory's lock. False when nothing was written, as for a deleted
/// session. Throws OsError.
bool write_record(const Path& file, const SerializedJson& record, const WriteOptions& options = {});

/// No value unless the file holds a JSON object.
std::optional<Json> read_record(const Path& file);
/// The members that lie within the first 64 KiB, or the whole record when those do not identify it.
std::optional<Json> read_session_header(const Path& file);

}  // namespace qorvane::sessions
