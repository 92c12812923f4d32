#include "sessions/record_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/hash.hpp"
#include "base/locked.hpp"
#include "base/scope.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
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

/// Closes the descriptors of files that a rename has just replaced, on a thread of its own: the last close of a
/// large file frees its blocks, which takes the system milliseconds that a save need not wait for.
void release_later(Fd file) {
  constexpr off_t worth_it = 1 << 20;
  struct stat info{};
  if (!file || ::fstat(file.get(), &info) != 0 || info.st_size < worth_it) return;
  struct Releaser {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<Fd> waiting;
  };
  static auto* const releaser = [] {
    auto* made = new Releaser;  // for the life of the process, its thread included
    run_in_background("file-release", [made] {
      for (std::unique_lock lock(made->mutex);; lock.lock()) {
        made->wake.wait(lock, [&] { return !made->waiting.empty(); });
        std::vector<Fd> closing = std::exchange(made->waiting, {});
        lock.unlock();
      }
    });
    return made;
  }();
  const std::lock_guard lock(releaser->mutex);
  releaser->waiting.push_back(std::move(file));
  releaser->wake.notify_one();
}

/// Copied, and with a sync on its way to the disk, a piece at a time: the disk writes the first pieces while the
/// rest are copied.
constexpr int64_t copied_piece = 2 << 20;

/// Copies by the system, from `from` at `offset` to the end of `to`. With `kick`, the disk starts on each piece
/// as the next is copied.
bool copy_bytes(int from, loff_t offset, int to, int64_t length, bool kick) {
  for (loff_t at = lseek(to, 0, SEEK_CUR); length > 0;) {
    const ssize_t moved =
        ::copy_file_range(from, &offset, to, nullptr, static_cast<size_t>(std::min(length, copied_piece)), 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) {
      if (moved == 0) errno = ESTALE;
      return false;
    }
    if (kick) ::sync_file_range(to, at, moved, SYNC_FILE_RANGE_WRITE);
    at += moved;
    length -= moved;
  }
  return true;
}

Path temporary_for(const Path& file) {
  return file.parent_path() / fmt::format(".{}.{}.tmp", first_chars(file.filename().native(), 48), random_hex(12));
}

/// The file that a rename is about to replace, held so that `release_later` can let it go.
Fd held_before_rename(const Path& file) { return Fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)); }

/// As `write_atomic`, with the reused bytes copied by the system from the file that holds them, which must not
/// have changed since they were measured there. With `also`, another file receives the same bytes, unsynced,
/// copied while this one's sync runs; returns whether it did.
bool write_with_reused(const Path& file, const SerializedJson& record, bool sync, FileStamp* written_stamp,
                       const Path* also) {
  const FileRange& reused = record.reused;
  Fd source = open_file(reused.file, O_RDONLY);
  if (!reused.stamp || stamp_of(source.get()) != *reused.stamp) throw OsError(ESTALE, reused.file.native());
  const Path temporary = temporary_for(file);
  const Fd out = open_file(temporary, O_RDWR | O_CREAT | O_EXCL, 0600);
  ScopeExit discard([&] { remove_file(temporary); });
  if (!write_all(out.get(), record.text) || !copy_bytes(source.get(), reused.offset, out.get(), reused.length, sync) ||
      !write_all(out.get(), record.tail))
    throw OsError(errno, file.native());

  // The data and what it takes to read it back: a new file's times are not worth a sync of their own.
  int sync_error = 0;
  const auto sync_out = [&] { sync_error = ::fdatasync(out.get()) == 0 ? 0 : errno; };
  const Path also_temporary = also ? temporary_for(*also) : Path();
  bool also_copied = false;
  if (!also) {
    if (sync) sync_out();
  } else {
    std::jthread syncing;
    if (sync) syncing = named_thread<std::jthread>("record-sync", sync_out);
    best_effort("keep a copy of the record", [&] {
      const Fd copy = open_file(also_temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
      also_copied = copy_bytes(out.get(), 0, copy.get(), record.size(), false);
    });
  }
  ScopeExit discard_also([&] {
    if (also) remove_file(also_temporary);
  });
  if (sync_error != 0) throw OsError(sync_error, file.native());

  if (written_stamp) *written_stamp = stamp_of(out.get());
  Fd replaced = reused.file == file ? std::move(source) : held_before_rename(file);
  rename_path(temporary, file);
  discard.dismiss();
  release_later(std::move(replaced));
  if (!also_copied) return false;
  Fd replaced_also = held_before_rename(*also);
  if (::rename(also_temporary.c_str(), also->c_str()) != 0) return false;
  discard_also.dismiss();
  release_later(std::move(replaced_also));
  return true;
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

void RecordWriter::add_list_after(std::string_view key, const FileRange& earlier, size_t earlier_fingerprint,
                                  std::span<const Json> items) {
  add_key(key);
  result_.text += '[';
  result_.reused = earlier;
  std::string& tail = result_.tail;
  // Chained item by item, so that the list has one fingerprint whether its start was copied or made anew.
  size_t fingerprint = earlier_fingerprint;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0 || earlier.length > 0) tail += ',';
    const size_t start = tail.size();
    items[i].dump_to(tail, {.compact = true});
    fingerprint = fingerprint * 1099511628211ULL ^ std::hash<std::string_view>()(std::string_view(tail).substr(start));
  }
  const auto begin = static_cast<int64_t>(result_.text.size());
  list_ = {begin, begin + earlier.length + static_cast<int64_t>(tail.size()), fingerprint};
  has_list_ = true;
  tail += ']';
}

SerializedJson RecordWriter::finish() {
  result_.fingerprint = std::hash<std::string_view>()(std::string_view(result_.text).substr(clock_end_));
  if (has_list_) result_.fingerprint ^= (list_.fingerprint + 1) * 0x9e3779b97f4a7c15ULL;
  if (result_.reused.length == 0) result_.text += std::exchange(result_.tail, {});
  (result_.reused.length > 0 ? result_.tail : result_.text) += '}';
  return std::move(result_);
}

bool write_record(const Path& file, const SerializedJson& record, const WriteOptions& options) {
  const ScopeExit lock = guard(record.cwd);
  if (is_deleted(record.cwd, record.identity)) return false;
  const auto on_disk = [&](const Path& path) { return Written{record.fingerprint, file_stamp(path)}; };
  // Only a file that someone else has changed since is read back. True when it holds this record already.
  const auto unchanged = [&](const Path& path) {
    const Written last = (*last_written.lock())[path.native()];
    if (options.skip_if_unchanged && last == on_disk(path)) return true;
    if (!last.stamp || last.stamp != file_stamp(path)) foundation::keep_damaged(path, Json::object());
    return false;
  };
  if (unchanged(file)) return false;
  const Path* also = options.also && options.sync && record.reused.length > 0 ? options.also : nullptr;
  if (also && unchanged(*also)) {
    *options.also_done = true;
    also = nullptr;
  }
  // A session file is synced before its rename, and no more is asked of it.
  if (record.reused.length > 0) {
    if (write_with_reused(file, record, options.sync, options.written, also)) {
      last_written.lock()->insert_or_assign(also->native(), on_disk(*also));
      *options.also_done = true;
    }
  } else {
    write_atomic(file, record.text,
                 {.mode = 0600, .sync = options.sync, .sync_directory = false, .written = options.written});
  }
  last_written.lock()->insert_or_assign(file.native(), on_disk(file));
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
