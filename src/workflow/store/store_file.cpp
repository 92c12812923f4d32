#include "workflow/store/store_file.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "foundation/file_lock.hpp"
#include "foundation/json_store.hpp"

namespace qorvane::workflow::store {
namespace {

/// The file as this process last wrote it, each record already in its written form. Every event of a
/// run rewrites the store of all runs, so the records that did not change are not written out again,
/// and the file is not parsed again while no other process has replaced it.
struct Written {
  FileStamp stamp;
  /// The other top-level members, in order; the collection stands where `collection_at` says.
  Json::Object others;
  size_t collection_at = 0;
  std::vector<std::pair<std::string, std::string>> records;
  std::map<std::string, size_t, std::less<>> index;
  std::set<std::string, std::less<>> cancelled;  ///< the keys of records whose status is "cancelled"

  void set(const std::string& key, std::string text) {
    if (const auto found = index.find(key); found != index.end()) {
      records[found->second].second = std::move(text);
      return;
    }
    index.emplace(key, records.size());
    records.emplace_back(key, std::move(text));
  }
  void erase(const std::string& key) {
    cancelled.erase(key);
    const auto found = index.find(key);
    if (found == index.end()) return;
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(found->second));
    index.clear();
    for (size_t at = 0; at < records.size(); ++at) index.emplace(records[at].first, at);
  }
};

std::mutex cache_mutex;
std::map<std::string, Written> cache;

/// A value in the file's two-space layout, `depth` levels in.
std::string written_form(const Json& value, int depth) {
  std::string text = value.dump({.indent = 2});
  if (text.find('\n') == std::string::npos) return text;
  return replace_all(text, "\n", "\n" + std::string(static_cast<size_t>(depth) * 2, ' '));
}

Written from_document(const Json& document, const std::string& collection) {
  Written written;
  for (const auto& [key, value] : document.members()) {
    if (key == collection) {
      written.collection_at = written.others.size();
      for (const auto& [id, record] : value.members()) {
        written.set(id, written_form(record, 2));
        if (record["status"] == Json("cancelled")) written.cancelled.insert(id);
      }
    } else {
      written.others.emplace_back(key, value);
    }
  }
  return written;
}

/// Built in one buffer: with many runs stored, the file is large and is written at every event.
std::string render(const Written& written, const std::string& collection) {
  Strings others;
  size_t size = 64 + collection.size();
  for (const auto& [key, value] : written.others) {
    others.push_back("  " + Json(key).dump() + ": " + written_form(value, 1));
    size += others.back().size() + 2;
  }
  for (const auto& [id, text] : written.records) size += id.size() + text.size() + 16;
  std::string out;
  out.reserve(size);
  out += "{\n";
  for (size_t at = 0; at <= others.size(); ++at) {
    if (at == written.collection_at) {
      out.append("  ").append(Json(collection).dump()).append(": {");
      for (size_t index = 0; index < written.records.size(); ++index) {
        const auto& [id, text] = written.records[index];
        out.append(index == 0 ? "\n    " : ",\n    ").append(Json(id).dump()).append(": ").append(text);
      }
      out.append(written.records.empty() ? "}" : "\n  }").append(at < others.size() ? ",\n" : "\n");
    }
    if (at < others.size())
      out.append(others[at]).append(at + 1 < others.size() || at + 1 == written.collection_at ? ",\n" : "\n");
  }
  out.append("}\n");
  return out;
}

}  // namespace

Json StoreFile::read() const {
  Json document = foundation::load_json(path_, Json::object());
  if (!document.is_object()) document = Json::object();
  if (!document[collection_].is_object()) document.set(collection_, Json::object());
  return document;
}

bool StoreFile::put(const std::string& key, const std::optional<Json>& record) {
  const ScopeExit held = foundation::guard(Path(path_.native() + ".lock"));
  const auto stamp = file_stamp(path_);
  const std::lock_guard lock(cache_mutex);
  auto found = cache.find(path_.native());
  if (!stamp || found == cache.end() || found->second.stamp != *stamp) {
    if (stamp) foundation::keep_damaged(path_, Json::object());  // throws for a file that cannot be read
    found = cache.insert_or_assign(path_.native(), from_document(read(), collection_)).first;
  } else if (::access(path_.c_str(), R_OK) != 0) {
    // A change of permissions leaves the stamp as it was, and the file is still not to be replaced.
    foundation::keep_damaged(path_, Json::object());
  }
  Written& written = found->second;
  bool kept_cancelled = false;
  if (record) {
    // A cancelled run stays cancelled: the process that still drives it learns so from its next save.
    kept_cancelled = written.cancelled.contains(key) && (*record)["status"] != Json("cancelled");
    if (kept_cancelled) {
      Json copy = *record;
      copy.set("status", "cancelled");
      written.set(key, written_form(copy, 2));
    } else {
      written.set(key, written_form(*record, 2));
    }
    if ((*record)["status"] == Json("cancelled")) written.cancelled.insert(key);
  } else {
    written.erase(key);
  }
  try {
    write_atomic(path_, render(written, collection_), {.sync = false});
  } catch (...) {
    cache.erase(found);
    throw;
  }
  if (const auto now = file_stamp(path_)) {
    written.stamp = *now;
  } else {
    cache.erase(found);
  }
  return kept_cancelled;
}

void StoreFile::forget_written() {
  const std::lock_guard lock(cache_mutex);
  cache.clear();
}

}  // namespace qorvane::workflow::store
