#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "gateway/profiles.hpp"

/// The account's shared cloud folder on the service. Every operation is a JSON call to `/api/storage/*` with the
/// sign-in; the bytes themselves travel to and from the presigned addresses those calls answer with, which are sent
/// no credentials.
namespace qorvane::bridge::storage {

/// The message is shown to the user as it is.
QORVANE_ERROR(SharedStorageError, Error);

struct Entry {
  std::string path;
  std::string name;
  std::string type = "file";  ///< "folder" for a directory
  int64_t size = 0;
  std::string modified;

  bool is_dir() const { return type == "folder"; }
};

struct Usage {
  std::string tier;
  int64_t used_bytes = 0, free_bytes = 0, max_bytes = 0, overage_bytes = 0, est_cost_cents = 0, max_file_bytes = 0;
};

/// The origin that serves storage for the profile: the web product's for official profiles, else the profile's own.
std::string storage_origin(const gateway::BackendProfile& profile);
/// Backslashes become slashes, surrounding blanks and slashes go; an empty segment, "." or ".." is refused.
std::string clean_remote_path(std::string_view raw);
/// (absolute path, path relative to the root with "/") of every file below the root, sorted, without links and
/// without `.git`, `node_modules`, `__pycache__` or `.qorvane`. Throws ValueError past 20000 files.
std::vector<std::pair<Path, std::string>> walk_local(const Path& root);
std::string human_bytes(int64_t count);
std::string content_type_for(const Path& file);

class SharedStorage {
 public:
  SharedStorage(const gateway::BackendProfile& profile, const Json& session);

  Usage usage() const;
  std::vector<Entry> list(const std::string& prefix = {}) const;
  int64_t push_file(const Path& local, std::string_view remote) const;
  int64_t pull_file(std::string_view remote, const Path& local) const;
  void mkdir(std::string_view path) const;
  int64_t remove(std::string_view path) const;
  void move(std::string_view from, std::string_view to) const;
  void copy(std::string_view from, std::string_view to) const;
  /// Asks the service to publish the extension uploaded into `folder`; its answer comes back unchanged.
  Json publish_extension(std::string_view folder) const;

  const std::string& origin() const { return origin_; }

 private:
  Json call(const std::string& method, const std::string& endpoint, const net::Fields& query = {},
            const Json& body = {}) const;

  std::string origin_;
  gateway::RequestAuth auth_;
};

}  // namespace qorvane::bridge::storage
