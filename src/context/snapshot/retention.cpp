#include "context/snapshot/retention.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.hpp"
#include "base/hash.hpp"
#include "context/snapshot/records.hpp"
#include "foundation/json_store.hpp"

namespace qorvane::context::snapshot {
namespace {

/// Of the regular files below `root`, without following links.
int64_t store_size(const Path& root) {
  int64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->is_symlink(error) && entry->is_regular_file(error))
      total += file_stamp(entry->path()).value_or(FileStamp{}).size;
  }
  return total;
}

/// Returns the bytes freed.
int64_t remove_record(const Path& path) {
  if (is_link(path) || !is_file(path)) return 0;
  const int64_t size = file_stamp(path).value_or(FileStamp{}).size;
  return remove_file(path) ? size : 0;
}

/// What a writer killed midway left: every file of the store is written under its lock, so that under the lock
/// no temporary file belongs to a writer still at work.
void remove_temporaries(const Path& directory) {
  for (const Path& path : list_dir(directory)) {
    const std::string name = path.filename().native();
    if (name.starts_with('.') && name.ends_with(".tmp")) remove_record(path);
  }
}

int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

void append_hex(std::string& line, std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const unsigned char byte : bytes) line.append({digits[byte >> 4], digits[byte & 15]});
}

/// The last pass's result: what it found and what has been appended since, and who appended last. It can
/// always be made again. A line a record, its fields apart by one space:
///   qorvane-snapshot-retention 1 | writer <mark> | size <bytes> | passes <since the last full one>
///   blobs <stamp> | sessions <stamp> | folder <name> <stamp> | damaged <name> <stamp>
///   manifest <name> <stamp> <updated sequence> <blob hash>...
///   sum <SHA-256 of all the lines before> | end
/// A stamp is the modification time in nanoseconds, the size and the inode; a manifest's name is its folder's
/// and its own, as "<folder>/<file>". The sum keeps a pass damaged in what no stamp guards, such as its size or
/// a conversation's age, from deciding what is removed.
Path pass_path(const Path& root) { return root / ".retention"; }
constexpr std::string_view pass_header = "qorvane-snapshot-retention 2";
constexpr std::string_view sum_label = "sum ";
constexpr std::string_view pass_end = "\nend\n";
constexpr std::string_view pass_end_line = "end";

/// Reads a pass a line at a time, so that what a process holds of it at once does not grow with the store:
/// each line is handed on as it comes, and the sum is checked once the lines are over.
class PassReader {
 public:
  explicit PassReader(const Path& path) : in_(path, std::ios::binary) {}

  /// The next line before the sum; none once the sum's line is reached, or at anything else.
  std::optional<std::string_view> next() {
    if (at_sum_ || !read_line()) return std::nullopt;
    if (std::exchange(first_, false) && line_ != pass_header) return std::nullopt;
    if (line_.starts_with(sum_label)) {
      sum_ = line_.substr(sum_label.size());
      at_sum_ = true;
      return std::nullopt;
    }
    digest_.update(line_);
    digest_.update("\n");
    return line_;
  }
  /// Once `next` has given none: whether the lines were all there, and the sum and the end mark theirs.
  bool sound() {
    return at_sum_ && read_line() && line_ == pass_end_line && in_.peek() == std::ifstream::traits_type::eof() &&
           to_hex(digest_.finish()) == sum_;
  }
  int64_t bytes() const { return bytes_; }

 private:
  /// A line that the file ends without a line break is no line of a pass.
  bool read_line() {
    if (!std::getline(in_, line_) || in_.eof()) return false;
    bytes_ += static_cast<int64_t>(line_.size()) + 1;
    return true;
  }

  std::ifstream in_;
  std::string line_;
  std::string sum_;
  Sha256 digest_;
  int64_t bytes_ = 0;
  bool first_ = true;
  bool at_sum_ = false;
};

/// Writes a pass in pieces beside its place, and puts it there whole once its sum is written: like the reader,
/// it holds only a piece at a time, however large the store.
class PassWriter {
 public:
  explicit PassWriter(const Path& path)
      : path_(path),
        temporary_(path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().native(), random_hex(32))) {
    if (is_link(path) || (entry_exists(path) && !is_file(path)))
      throw ContextSnapshotSecurityError("refusing to replace unsafe path: " + path.native());
    file_ = open_file(temporary_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }
  PassWriter(const PassWriter&) = delete;
  PassWriter& operator=(const PassWriter&) = delete;
  ~PassWriter() {
    if (file_) remove_file(temporary_);
  }

  /// Where the next line goes: at most a piece is held before it is written out.
  std::string& line() { return piece_; }
  void end_line() {
    piece_ += '\n';
    if (piece_.size() >= piece_size) flush();
  }
  /// Returns the bytes written.
  int64_t finish() {
    flush();
    piece_.append(sum_label).append(to_hex(digest_.finish())).append(pass_end);
    write(piece_);
    if (::fchmod(file_.get(), 0600) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) throw OsError(errno);
    file_ = {};
    return bytes_;
  }

 private:
  static constexpr size_t piece_size = 16 * 1024;
  void flush() {
    digest_.update(piece_);
    write(piece_);
    piece_.clear();
  }
  void write(std::string_view bytes) {
    if (!write_all(file_.get(), bytes)) throw OsError(errno);
    bytes_ += static_cast<int64_t>(bytes.size());
  }

  Path path_, temporary_;
  Fd file_;
  std::string piece_;
  Sha256 digest_;
  int64_t bytes_ = 0;
};

/// Of an older form: each valid manifest's row, by its path from the root. Only read, as a cache.
Path index_path(const Path& root) { return root / ".index"; }

/// Who appended last: a mark that each append replaces with one of its own.
Path writer_path(const Path& root) { return root / ".writer"; }
constexpr size_t writer_mark_digits = 32;
/// Bounds how long a change that left no trace in the folders' stamps, such as a manifest edited in
/// place by hand, can go unnoticed.
constexpr size_t passes_between_full = 64;
/// A long session appends at every step: what it knows is written at most this often, and as the process ends.
constexpr Seconds pass_interval = 1s;

std::string manifest_name(const Path& path) {
  return path.parent_path().filename().native() + '/' + path.filename().native();
}

/// A name that a line of the pass can hold.
bool is_plain(std::string_view name) {
  return !name.empty() && std::ranges::none_of(name, [](char c) { return static_cast<unsigned char>(c) <= ' '; });
}

/// A name read back from the pass becomes part of a path only when it names an entry of its folder.
bool is_entry(std::string_view name) { return is_plain(name) && name != "." && name != ".." && !contains(name, "/"); }

bool is_manifest_name(std::string_view name) {
  const size_t slash = name.find('/');
  return slash != name.npos && is_entry(name.substr(0, slash)) && is_entry(name.substr(slash + 1)) &&
         name.ends_with(".json");
}

/// Stamps the entries of one directory, each found by its name alone.
class Stamps {
 public:
  explicit Stamps(const Path& directory)
      : directory_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  std::optional<FileStamp> of(const std::string& name) const {
    struct stat info{};
    if (!directory_ || ::fstatat(directory_.get(), name.c_str(), &info, 0) != 0) return std::nullopt;
    return FileStamp{info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec, info.st_size, info.st_ino};
  }

 private:
  Fd directory_;
};

/// Adds a space and the number.
void add_number(std::string& line, int64_t number) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), number).ptr;
  line.append(" ").append(digits, end);
}

void add_stamp(std::string& line, const FileStamp& stamp) {
  add_number(line, stamp.mtime_ns);
  add_number(line, stamp.size);
  add_number(line, static_cast<int64_t>(stamp.inode));
}

/// The fields of one line of the pass, read from the front.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  bool done() const { return rest_.empty(); }
  std::string_view word() {
    const size_t end = std::min(rest_.find(' '), rest_.size());
    const std::string_view word = rest_.substr(0, end);
    rest_.remove_prefix(std::min(end + 1, rest_.size()));
    return word;
  }
  std::optional<int64_t> number() {
    const std::string_view text = word();
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
  }
  std::optional<FileStamp> stamp() {
    const auto mtime = number(), size = number(), inode = number();
    if (!mtime || !size || !inode) return std::nullopt;
    return FileStamp{*mtime, *size, static_cast<uint64_t>(*inode)};
  }

 private:
  std::string_view rest_;
};

}  // namespace

size_t Retention::DigestHash::operator()(const Digest& digest) const {
  size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

std::vector<Retention::Digest> Retention::digests_of(const Strings& hashes) {
  std::vector<Digest> digests;
  std::unordered_set<Digest, DigestHash> seen;
  for (const std::string& hash : hashes) {
    if (!is_blob_hash(hash)) continue;
    Digest digest{};
    for (size_t at = 0; at < digest.size(); ++at)
      digest[at] = static_cast<unsigned char>(hex_digit(hash[2 * at]) << 4 | hex_digit(hash[2 * at + 1]));
    if (seen.insert(digest).second) digests.push_back(digest);
  }
  return digests;
}

Retention::Entry Retention::entry_for(const Path& path, const Json& manifest) {
  Strings blobs;
  for (const Json& call : manifest["calls"].items())
    std::ranges::move(blob_references(call), std::back_inserter(blobs));
  return {file_stamp(path), true, manifest["updated_sequence"].as_int(), digests_of(blobs)};
}

Retention::Sight Retention::look(const Path& root) {
  return {file_stamp(blobs_dir(root)), file_stamp(sessions_dir(root)),
          try_read_bytes(writer_path(root), writer_mark_digits).value_or("")};
}

bool Retention::adopt_pass(const Path& root) {
  if (is_link(pass_path(root))) return false;
  PassReader pass(pass_path(root));
  Sight sight;
  std::map<std::string, FileStamp> folders;
  std::optional<int64_t> size, passes;
  bool whole = true;
  while (const std::optional<std::string_view> line = pass.next()) {
    Fields fields(*line);
    const std::string_view kind = fields.word();
    if (kind == "manifest" || kind == "damaged") {
      const std::string name(fields.word());
      Entry entry{fields.stamp(), kind == "manifest"};
      if (entry.valid) entry.updated_sequence = fields.number().value_or(0);
      Strings blobs;
      while (!fields.done()) blobs.emplace_back(fields.word());
      if (!entry.stamp || !is_manifest_name(name)) {
        whole = false;
        continue;
      }
      entry.blobs = digests_of(blobs);
      manifests_.insert_or_assign(name, std::move(entry));
    } else if (kind == "folder") {
      const std::string name(fields.word());
      const auto stamp = fields.stamp();
      whole = whole && stamp && is_entry(name);
      if (stamp && is_entry(name)) folders.emplace(name, *stamp);
    } else if (kind == "writer") {
      sight.writer = fields.word();
    } else if (kind == "blobs") {
      sight.blobs = fields.stamp();
    } else if (kind == "sessions") {
      sight.sessions = fields.stamp();
    } else if (kind == "size") {
      size = fields.number();
    } else if (kind == "passes") {
      passes = fields.number();
    }
  }
  if (!pass.sound()) {
    manifests_.clear();
    load_index(root);
    return false;
  }
  if (!whole || !size || !passes || !sight.blobs || !sight.sessions || sight.writer.size() != writer_mark_digits)
    return false;
  // Each manifest's folder is among those stamped, or a change there could pass unseen.
  for (const auto& [name, entry] : manifests_) {
    if (!folders.contains(name.substr(0, name.find('/')))) return false;
  }
  // A manifest added to or removed from any folder, by whatever means, has changed that folder's stamp.
  const Stamps stamps(sessions_dir(root));
  for (const auto& [name, stamp] : folders) {
    if (stamps.of(name) != stamp) return false;
  }
  folders_ = std::move(folders);
  size_ = *size;
  passes_since_full_ = static_cast<size_t>(*passes);
  pass_size_ = pass.bytes();
  seen_ = sight;
  return true;
}

void Retention::load_index(const Path& root) {
  const Json index = foundation::load_private_json(index_path(root));
  for (const auto& [name, row] : index.members()) {
    const FileStamp stamp{row["mtime_ns"].as_int(), row["size"].as_int(), static_cast<uint64_t>(row["inode"].as_int())};
    manifests_.try_emplace(manifest_name(root / name),
                           Entry{stamp, true, row["updated_sequence"].as_int(), digests_of(row["blobs"].strings())});
  }
}

void Retention::save_pass(const Path& root) {
  if (!seen_ || !seen_->blobs || !seen_->sessions) return;
  // Every name is checked before anything is written: a name that a line cannot hold leaves the pass unproven
  // for whoever comes next.
  if (!std::ranges::all_of(folders_, [](const auto& folder) { return is_plain(folder.first); }) ||
      !std::ranges::all_of(manifests_,
                           [](const auto& manifest) { return manifest.second.stamp && is_plain(manifest.first); }))
    return;
  PassWriter pass(pass_path(root));
  const auto line = [&](std::string_view first) -> std::string& { return pass.line().append(first); };
  line(pass_header);
  pass.end_line();
  line("writer ").append(writer_);
  pass.end_line();
  add_number(line("size"), size_);
  pass.end_line();
  add_number(line("passes"), static_cast<int64_t>(passes_since_full_));
  pass.end_line();
  add_stamp(line("blobs"), *seen_->blobs);
  pass.end_line();
  add_stamp(line("sessions"), *seen_->sessions);
  pass.end_line();
  for (const auto& [name, stamp] : folders_) {
    add_stamp(line("folder ").append(name), stamp);
    pass.end_line();
  }
  for (const auto& [name, entry] : manifests_) {
    std::string& text = line(entry.valid ? "manifest " : "damaged ").append(name);
    add_stamp(text, *entry.stamp);
    if (entry.valid) {
      add_number(text, entry.updated_sequence);
      for (const Digest& blob : entry.blobs) append_hex(text.append(" "), blob);
    }
    pass.end_line();
  }
  try {
    pass_size_ = pass.finish();
  } catch (const OsError& error) {
    throw ContextSnapshotError(
        fmt::format("cannot write snapshot record {}: {}", pass_path(root).native(), error.what()));
  }
}

void Retention::refresh(const Path& root) {
  std::map<std::string, Entry> present;
  folders_.clear();
  for (const Path& folder : list_dir(sessions_dir(root))) {
    if (!is_link(folder) && !is_dir(folder)) continue;
    const std::vector<Path> manifests = manifest_files(folder);
    remove_temporaries(folder);
    for (const Path& path : manifests) {
      const std::string name = manifest_name(path);
      Entry& entry = present[name] = std::exchange(manifests_[name], {});
      if (entry.valid && entry.stamp == file_stamp(path)) continue;
      entry = {file_stamp(path)};
      best_effort("read a snapshot manifest", [&] { entry = entry_for(path, read_manifest(path)); });
    }
    // A session's folder goes with its last conversation: else every session ever seen would cost each pass.
    if (::rmdir(folder.c_str()) == 0) continue;
    if (const auto stamp = file_stamp(folder)) folders_.emplace(folder.filename().native(), *stamp);
  }
  manifests_ = std::move(present);
  touched_.clear();
}

bool Retention::matches_disk(const Path& root) const {
  // The store's own folders, the writer's mark and the folder appended to were checked as the append began,
  // and all folders too when it began by taking the last pass's word.
  const Stamps stamps(sessions_dir(root));
  if (!folders_checked_) {
    for (const auto& [name, stamp] : folders_) {
      if (name != appended_ && stamps.of(name) != stamp) return false;
    }
  }
  return std::ranges::all_of(manifests_, [&](const auto& manifest) {
    return manifest.second.stamp && manifest.second.stamp == stamps.of(manifest.first);
  });
}

void Retention::begin_append(const Path& root, const Path& folder) {
  folders_checked_ = false;
  if (!std::exchange(pass_loaded_, true)) {
    best_effort("adopt snapshot folders", [&] { folders_checked_ = adopt_pass(root); });
    known_ = folders_checked_;
  }
  appended_ = folder.filename().native();
  const auto stamped = folders_.find(appended_);
  const auto expected = stamped == folders_.end() ? std::nullopt : std::optional(stamped->second);
  // Still appending: the last append stopped midway and may have left blobs that nothing counted.
  if (std::exchange(appending_, true) || !seen_ || look(root) != *seen_ || file_stamp(folder) != expected)
    known_ = false;
  touched_.insert(appended_);
  writer_ = random_hex(writer_mark_digits);
  best_effort("write the snapshot writer record",
              [&] { write_atomic(writer_path(root), writer_, {.mode = 0600, .sync = false}); });
}

void Retention::note_written(const Path& path, const Json& manifest) {
  Entry& entry = manifests_[manifest_name(path)];
  if (entry.stamp) size_ -= entry.stamp->size;
  entry = entry_for(path, manifest);
  if (entry.stamp) size_ += entry.stamp->size;
}

bool Retention::within(const SnapshotLimits& limits) const {
  const size_t count = std::ranges::count_if(manifests_, [](const auto& manifest) { return manifest.second.valid; });
  return count <= limits.max_conversations.value_or(SIZE_MAX) &&
         (!limits.max_bytes || size_ + pass_size_ <= *limits.max_bytes);
}

void Retention::apply(const Path& root, const SnapshotLimits& limits) {
  if (!known_ || ++passes_since_full_ >= passes_between_full) {
    full_pass(root, limits);
  } else if (!within(limits)) {
    // Only on knowledge that has just been checked.
    if (matches_disk(root)) {
      size_ = remove_oldest(root, limits, size_ + pass_size_) - pass_size_;
    } else {
      full_pass(root, limits);
    }
  }
  settle(root);
  appending_ = false;
}

void Retention::full_pass(const Path& root, const SnapshotLimits& limits) {
  known_ = false;
  remove_temporaries(root);
  remove_temporaries(blobs_dir(root));
  refresh(root);
  std::unordered_set<Digest, DigestHash> referenced;
  bool damaged = false;
  for (const auto& [name, entry] : manifests_) {
    damaged = damaged || !entry.valid;
    referenced.insert(entry.blobs.begin(), entry.blobs.end());
  }
  if (!damaged) {
    for (const Path& blob : list_dir(blobs_dir(root))) {
      if (blob.extension() != ".json") continue;
      const std::vector<Digest> named = digests_of({blob.stem().native()});
      if (named.empty() || !referenced.contains(named.front())) remove_record(blob);
    }
  }
  const int64_t pass_size = file_stamp(pass_path(root)).value_or(FileStamp{}).size;
  size_ = remove_oldest(root, limits, store_size(root)) - pass_size;
  pass_size_ = pass_size;
  passes_since_full_ = 0;
  known_ = true;
}

int64_t Retention::remove_oldest(const Path& root, const SnapshotLimits& limits, int64_t size) {
  std::vector<const std::pair<const std::string, Entry>*> oldest_first;
  std::unordered_map<Digest, size_t, DigestHash> references;
  for (const auto& manifest : manifests_) {
    if (manifest.second.valid) oldest_first.push_back(&manifest);
    for (const Digest& blob : manifest.second.blobs) ++references[blob];
  }
  std::ranges::sort(oldest_first, {},
                    [](const auto* manifest) { return std::tie(manifest->second.updated_sequence, manifest->first); });

  const bool collect_blobs = oldest_first.size() == manifests_.size();
  size_t count = oldest_first.size();
  std::vector<std::string> removed;
  for (const auto* manifest : oldest_first) {
    if (count-- <= limits.max_conversations.value_or(SIZE_MAX) && size <= limits.max_bytes.value_or(INT64_MAX)) break;
    size -= remove_record(sessions_dir(root) / manifest->first);
    removed.push_back(manifest->first);
    for (const Digest& blob : manifest->second.blobs) {
      std::string hash;
      append_hex(hash, blob);
      if (--references[blob] == 0 && collect_blobs) size -= remove_record(blob_path(root, hash));
    }
  }
  for (const std::string& name : removed) {
    const std::string folder = name.substr(0, name.find('/'));
    touched_.insert(folder);
    ::rmdir((sessions_dir(root) / folder).c_str());  // when it is empty
    manifests_.erase(name);
  }
  return size;
}

void Retention::settle(const Path& root) {
  seen_ = Sight{file_stamp(blobs_dir(root)), file_stamp(sessions_dir(root)), writer_};
  for (const std::string& name : std::exchange(touched_, {})) {
    if (const auto stamp = file_stamp(sessions_dir(root) / name)) {
      folders_.insert_or_assign(name, *stamp);
    } else {
      folders_.erase(name);
    }
  }
  pass_pending_ = true;
  if (!pass_written_ || elapsed_since(*pass_written_) >= pass_interval) write_pending(root);
}

void Retention::write_pending(const Path& root) {
  if (!std::exchange(pass_pending_, false) || look(root).writer != writer_) return;
  best_effort("save the retention pass", [&] { save_pass(root); });
  pass_written_ = Clock::now();
}

}  // namespace qorvane::context::snapshot
