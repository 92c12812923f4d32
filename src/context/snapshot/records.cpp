/*
 * Reads and writes the snapshot store's files: blobs named by the hash of their content, and
 * manifests that refer to them. Paths are built from hashes, and what is read back is checked
 * before it is handed on. A caller serialises with canonical_json, stores the parts with put_blob
 * and adds the manifest last, to the same RecordBatch, whose commit puts the files in place in
 * that order. Reading goes the other way, from read_manifest to load_blob for each reference.
 */
#include "context/snapshot/records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <thread>

#include "base/hash.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"

namespace qorvane::context::snapshot {
namespace {

constexpr mode_t private_dir = 0700;
constexpr mode_t private_file = 0600;

// Walks arrays and objects to any depth and fails on a NaN or an infinity, for which JSON has no
// notation.
bool is_strict(const Json& value) {
  if (value.is_float()) return std::isfinite(value.as_double());
  return std::ranges::all_of(value.items(), is_strict) &&
         std::ranges::all_of(value.members(), is_strict, &Json::Member::second);
}

/// Opens the entry itself, never what a link points to, and without waiting on a pipe.
Fd open_record(const Path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Saved at once, since later calls may change errno.
  const int error = file ? 0 : errno;
  const std::string name = path.filename();
  if (error == ENOENT || error == ENOTDIR) throw ContextSnapshotNotFound("snapshot record is missing: " + name);
  // ELOOP means that the entry is a link. It falls through to the security error below instead of
  // being reported as corruption.
  if (error != 0 && error != ELOOP)
    throw ContextSnapshotCorrupt(fmt::format("cannot read snapshot record {}: {}", name, errno_text(error)));
  struct stat status{};
  // The open descriptor is examined, not the path, so the file checked is the file that gets read.
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    throw ContextSnapshotSecurityError("refusing unsafe snapshot record: " + path.native());
  }
  return file;
}

std::string read_record(const Fd& file, const Path& path) {
  try {
    return read_all(file.get());
  } catch (const OsError& error) {
    throw ContextSnapshotCorrupt(
        fmt::format("cannot read snapshot record {}: {}", path.filename().native(), error.what()));
  }
}

std::string read_record(const Path& path) { return read_record(open_record(path), path); }

// Bad UTF-8 and bad JSON both give nothing; each caller throws its own error.
std::optional<Json> parse_record(std::string_view bytes) {
  return is_valid_utf8(bytes) ? Json::try_parse(bytes) : std::nullopt;
}

}  // namespace

// Hashing turns an id of any length, even one with slashes, into a single name of 64 hex digits.
Path session_dir(const Path& root, std::string_view session_id) { return sessions_dir(root) / sha256_hex(session_id); }

Path manifest_path(const Path& root, std::string_view session_id, std::string_view conversation_id) {
  return session_dir(root, session_id) / (sha256_hex(conversation_id) + ".json");
}

void require_serializable(const Json& value) {
  if (!is_strict(value))
    throw ContextSnapshotSerializationError("context material is not JSON serializable: a number is not finite");
}

std::string canonical_json(const Json& value) {
  require_serializable(value);
  // Sorted members make the text independent of insertion order: an object built as b, a and one
  // built as a, b give the same bytes, and so share one blob.
  return value.dump({.compact = true, .sorted = true});
}

void ensure_dir(const Path& directory) {
  if (is_link(directory) || (entry_exists(directory) && !is_dir(directory))) {
    throw ContextSnapshotSecurityError("snapshot directory is not a real directory: " + directory.native());
  }
  try {
    make_dirs(directory, private_dir);
    // Also narrows a directory that was there before with a wider mode.
    if (::fchmod(open_file(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW).get(), private_dir) != 0)
      throw OsError(errno);
  } catch (const OsError& error) {
    throw ContextSnapshotSecurityError(
        fmt::format("cannot secure snapshot directory {}: {}", directory.native(), error.what()));
  }
}

void write_record(const Path& path, std::string_view bytes, RecordWrite options) {
  if (is_link(path) || (entry_exists(path) && !is_file(path)))
    throw ContextSnapshotSecurityError("refusing to replace unsafe path: " + path.native());
  try {
    write_atomic(path, bytes, {.mode = private_file, .sync = options.sync});
  } catch (const OsError& error) {
    throw ContextSnapshotError(fmt::format("cannot write snapshot record {}: {}", path.native(), error.what()));
  }
}

bool is_blob_hash(std::string_view text) {
  // Uppercase digits fail too, so a hash has just one spelling and one file name.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == text.npos;
}

RecordBatch::~RecordBatch() {
  for (const Pending& pending : pending_) {
    // An open file marks a record not yet renamed; commit closes each one as it is placed.
    if (pending.file) remove_file(pending.temporary);
  }
}

void RecordBatch::add(const Path& path, std::string_view bytes) {
  if (is_link(path) || (entry_exists(path) && !is_file(path)))
    throw ContextSnapshotSecurityError("refusing to replace unsafe path: " + path.native());
  try {
    // The entry joins the list before its file is opened, so the destructor removes the temporary
    // file if writing fails. The file sits in the target's folder because a rename cannot cross
    // file systems, and its .tmp ending keeps manifest_files from listing it.
    Pending& pending = pending_.emplace_back(
        Pending{path, path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().native(), random_hex(32)), {}});
    pending.file = open_file(pending.temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, private_file);
    if (!write_all(pending.file.get(), bytes) || ::fchmod(pending.file.get(), private_file) != 0) throw OsError(errno);
  } catch (const OsError& error) {
    throw ContextSnapshotError(fmt::format("cannot write snapshot record {}: {}", path.native(), error.what()));
  }
}

bool RecordBatch::holds(const Path& path) const {
  return std::ranges::any_of(pending_, [&](const Pending& pending) { return pending.path == path; });
}

void RecordBatch::commit() {
  // The disk takes all of them in one go, and they are synced side by side: the file system makes them whole
  // in one commit of its journal, and one flush of the disk's cache, rather than one each.
  for (const Pending& pending : pending_) ::sync_file_range(pending.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  std::vector<int> errors(pending_.size());
  // Each call writes only its own slot of a vector already at full size, so no lock is needed.
  const auto sync = [&](size_t i) { errors[i] = ::fdatasync(pending_[i].file.get()) == 0 ? 0 : errno; };
  {
    // The threads join as this scope ends, before the errors are read. This thread syncs the first
    // record itself, so a batch of one starts no thread.
    std::vector<std::jthread> others;
    for (size_t i = 1; i < pending_.size(); ++i)
      others.push_back(named_thread<std::jthread>("snapshot-sync", [&sync, i] { sync(i); }));
    if (!pending_.empty()) sync(0);
  }
  // All results are checked before the first rename: one failed sync leaves every target
  // untouched.
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (errors[i] != 0) {
      throw ContextSnapshotError(
          fmt::format("cannot write snapshot record {}: {}", pending_[i].path.native(), errno_text(errors[i])));
    }
  }
  for (size_t i = 0; i < pending_.size(); ++i) {
    Pending& pending = pending_[i];
    if (is_link(pending.path))
      throw ContextSnapshotSecurityError("refusing to replace symlink: " + pending.path.native());
    if (std::rename(pending.temporary.c_str(), pending.path.c_str()) != 0) {
      throw ContextSnapshotError(
          fmt::format("cannot write snapshot record {}: {}", pending.path.native(), errno_text(errno)));
    }
    pending.file = {};
    const Path directory = pending.path.parent_path();
    // Syncs when the next record lies in another folder. For two blobs and a manifest, the blob
    // folder is synced after the second blob, before the manifest is renamed, and the session's
    // folder after the manifest.
    if (i + 1 == pending_.size() || pending_[i + 1].path.parent_path() != directory) {
      if (const Fd entries(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); entries)
        ::fsync(entries.get());
    }
  }
  pending_.clear();
}

std::string put_blob(const Path& root, std::string_view bytes, std::optional<std::string> known_hash, bool* created,
                     RecordBatch* batch) {
  // A known hash is used as given, so it must belong to these bytes.
  std::string hash = known_hash ? std::move(*known_hash) : sha256_hex(bytes);
  const Path path = blob_path(root, hash);
  const bool placed = entry_exists(path);
  // A blob already waiting in the batch is not new, so repeated content is reported as created
  // once.
  if (created) *created = !placed && !(batch && batch->holds(path));
  if (!placed) {
    if (!batch) {
      write_record(path, bytes);
    } else if (!batch->holds(path)) {
      batch->add(path, bytes);
    }
    return hash;
  }
  // An existing blob must match byte for byte; a different one is reported, not overwritten.
  const Fd file = open_record(path);
  if (read_record(file, path) != bytes)
    throw ContextSnapshotCorrupt(fmt::format("content-addressed blob {} is invalid", hash));
  if (::fchmod(file.get(), private_file) != 0)
    throw ContextSnapshotSecurityError(fmt::format("cannot secure blob {}: {}", hash, errno_text(errno)));
  return hash;
}

Json load_blob(const Path& root, const Json& reference) {
  const std::string& hash = reference.str();
  if (!is_blob_hash(hash)) throw ContextSnapshotCorrupt("manifest contains an invalid blob hash");
  const auto corrupt = [&](std::string_view how) {
    return ContextSnapshotCorrupt(fmt::format("snapshot blob {} {}", hash, how));
  };
  const Path path = blob_path(root, hash);
  // A blob that a manifest names but the store lacks is corruption, not the "not found" that
  // open_record would report.
  if (!entry_exists(path)) throw corrupt("is missing");
  const std::string bytes = read_record(path);
  if (sha256_hex(bytes) != hash) throw corrupt("failed verification");
  std::optional<Json> value = parse_record(bytes);
  if (!value) throw corrupt("is invalid JSON");
  return std::move(*value);
}

Strings blob_references(const Json& call) {
  Strings references;
  // References are collected unchecked. A caller must test each with is_blob_hash before using it,
  // as retention does.
  for (std::string_view field : blob_fields) references.push_back(call[field].str());
  for (const DetachedField& field : detached_fields) {
    if (call.has(field.blob)) references.push_back(call[field.blob].str());
  }
  return references;
}

std::vector<Path> manifest_files(const Path& folder) {
  if (!entry_exists(folder)) return {};
  if (is_link(folder) || !is_dir(folder))
    throw ContextSnapshotSecurityError("unsafe snapshot session directory: " + folder.native());
  // An unreadable folder must not pass for an empty one: retention removes blobs that no manifest
  // it has seen refers to.
  if (::access(folder.c_str(), R_OK | X_OK) != 0)
    throw ContextSnapshotError("cannot enumerate snapshot store: " + errno_text(errno));
  std::vector<Path> files = list_dir(folder);
  std::erase_if(files, [](const Path& file) { return file.extension() != ".json"; });
  return files;
}

Json read_manifest(const Path& path, std::optional<std::string_view> session_id,
                   std::optional<std::string_view> conversation_id) {
  std::optional<Json> parsed = parse_record(read_record(path));
  if (!parsed) throw ContextSnapshotCorrupt("invalid snapshot JSON in " + path.filename().native());
  const Json& manifest = *parsed;
  const auto require = [](bool holds, const char* otherwise) {
    if (!holds) throw ContextSnapshotCorrupt(otherwise);
  };
  const Json& version = manifest["schema_version"];
  require(version == Json(schema_version) || version == Json(inline_values_version),
          "invalid context conversation manifest");
  require(manifest["session_id"].is_string() && manifest["conversation_id"].is_string(),
          "manifest identifiers are invalid");
  // Paths hold only hashes of the ids, so this comparison is what notices a manifest lying under
  // another session's path.
  require(!session_id || manifest["session_id"].str() == *session_id,
          "manifest session identifier does not match its path");
  require(!conversation_id || manifest["conversation_id"].str() == *conversation_id,
          "manifest conversation identifier does not match its path");
  // Readers index into each call as an object; an empty list of calls is valid.
  require(manifest["calls"].is_array() && std::ranges::all_of(manifest["calls"].items(), &Json::is_object),
          "manifest calls are invalid");
  return std::move(*parsed);
}

}  // namespace qorvane::context::snapshot
