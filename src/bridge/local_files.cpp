#include "bridge/local_files.hpp"

#include <sys/stat.h>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "bridge/web_bridge.hpp"
#include "safety/credential_content.hpp"
#include "safety/private_files.hpp"
#include "safety/runtime_state.hpp"
#include "safety/store_guard.hpp"
#include "tools/coordination/coordinator.hpp"

namespace qorvane::bridge {
namespace {

namespace fs = std::filesystem;
namespace private_files = safety::private_files;
using Operation = private_files::Operation;

Json error_of(std::string text) { return Json::object({{"error", std::move(text)}}); }

std::optional<std::string> mime_type(const Path& path) {
  static const std::map<std::string, std::string> types{{".txt", "text/plain"},
                                                        {".md", "text/markdown"},
                                                        {".html", "text/html"},
                                                        {".htm", "text/html"},
                                                        {".css", "text/css"},
                                                        {".js", "text/javascript"},
                                                        {".mjs", "text/javascript"},
                                                        {".json", "application/json"},
                                                        {".xml", "application/xml"},
                                                        {".csv", "text/csv"},
                                                        {".svg", "image/svg+xml"},
                                                        {".png", "image/png"},
                                                        {".jpg", "image/jpeg"},
                                                        {".jpeg", "image/jpeg"},
                                                        {".gif", "image/gif"},
                                                        {".webp", "image/webp"},
                                                        {".ico", "image/vnd.microsoft.icon"},
                                                        {".pdf", "application/pdf"},
                                                        {".zip", "application/zip"},
                                                        {".gz", "application/gzip"},
                                                        {".tar", "application/x-tar"},
                                                        {".wasm", "application/wasm"},
                                                        {".mp4", "video/mp4"},
                                                        {".webm", "video/webm"},
                                                        {".mp3", "audio/mpeg"},
                                                        {".wav", "audio/x-wav"},
                                                        {".py", "text/x-python"},
                                                        {".sh", "application/x-sh"},
                                                        {".yaml", "application/yaml"},
                                                        {".yml", "application/yaml"},
                                                        {".ts", "video/mp2t"},
                                                        {".c", "text/x-c"},
                                                        {".h", "text/x-c"}};
  const auto found = types.find(to_lower(path.extension().string()));
  if (found == types.end()) return {};
  return found->second;
}

/// Type, size and time of what a link points to; of the link itself only when that cannot be read.
Json entry_meta(const Path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 && ::lstat(path.c_str(), &info) != 0) throw OsError(errno, path.string());
  struct stat own{};
  const bool link = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
  const bool folder = S_ISDIR(info.st_mode);
  std::error_code ignored;
  const std::optional<std::string> mime = folder ? std::nullopt : mime_type(path);
  return Json::object(
      {{"name", path.filename().string()},
       {"type", folder ? "folder" : "file"},
       {"size", folder ? 0 : static_cast<int64_t>(info.st_size)},
       {"modifiedAt", static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9},
       {"mimeType", mime ? Json(*mime) : Json()},
       {"isSymlink", link},
       {"symlinkTarget", link ? Json(fs::read_symlink(path, ignored).string()) : Json()}});
}

class Files {
 public:
  Files(WebRequest& web, const Path& root) : web_(web), root_(root) {}

  std::optional<Path> resolve(const std::string& given, bool follow_leaf = true) const {
    return contain_path(root_, given, follow_leaf);
  }

  /// The rules see the path as sent and, where it resolves, as it is opened. False once refused with 403.
  bool permitted(const std::string& given, Operation operation, bool recursive = false,
                 const std::optional<Path>& resolved = {}) {
    if (operation == Operation::write && resolved) {
      if (const auto stake = safety::guarded_store_stake(*resolved)) {
        web_.reply(403, error_of(fmt::format("{} is a store that {}; a page may not change it.",
                                             resolved->filename().native(), *stake)));
        return false;
      }
    }
    try {
      private_files::check(trim(given).empty() ? root_ : Path(trim(given)), operation, root_, recursive);
      if (resolved) private_files::check(*resolved, operation, root_, recursive);
      return true;
    } catch (const std::exception&) {
      web_.reply(403, error_of("Access denied by private file permissions."));
      return false;
    }
  }

  /// False once refused with 409.
  bool unchanged(const Path& path) {
    Outcome unchanged;
    best_effort("check the file is unchanged",
                [&] { unchanged = tools::get_coord().check_unchanged(path, bridge_actor); });
    if (unchanged) return true;
    web_.reply(409, error_of("Blocked by cross-writer coordination: " + unchanged.message));
    return false;
  }

  void noted(const Path& path, std::string_view operation) {
    best_effort("note the bridge's write", [&] {
      tools::get_coord().note_write(path, bridge_actor);
      tools::get_coord().log_write(path, operation, bridge_actor);
    });
  }

  void list(const std::string& given) {
    const std::optional<Path> path = resolve(given);
    if (!path) return web_.reply(400, error_of("path outside local workspace root"));
    if (!permitted(given, Operation::read, false, path)) return;
    if (!is_dir(*path)) return web_.reply(404, error_of("not a directory"));
    Json entries = Json::array();
    try {
      const private_files::Snapshot rules;
      for (const auto& entry : fs::directory_iterator(*path)) {
        if (!rules.allowed(entry.path(), Operation::visible, root_)) continue;
        entries.push_back(entry_meta(entry.path()));
      }
    } catch (const std::exception& error) {
      return web_.reply(500, error_of(error.what()));
    }
    web_.reply(200, Json::object({{"entries", std::move(entries)}}));
  }

  void stat(const std::string& given) {
    const std::optional<Path> path = resolve(given);
    if (!permitted(given, Operation::visible, false, path)) return;
    if (!path || !entry_exists(*path)) return web_.reply(404, error_of("not found"));
    try {
      web_.reply(200, entry_meta(*path));
    } catch (const std::exception&) {
      web_.reply(404, error_of("not found"));
    }
  }

  void read(const std::string& given) {
    const std::optional<Path> path = resolve(given);
    if (!permitted(given, Operation::read, false, path)) return;
    if (!path || !is_file(*path)) return web_.reply(404, error_of("not found"));
    std::error_code failure;
    const uintmax_t size = fs::file_size(*path, failure);
    if (failure) return web_.reply(500, error_of(failure.message()));
    if (size > max_local_file_bytes) {
      return web_.reply(413, error_of(fmt::format("file too large ({} bytes, cap {})", size, max_local_file_bytes)));
    }
    std::string bytes;
    try {
      bytes = read_bytes(*path, max_local_file_bytes + 1);
    } catch (const std::exception& error) {
      return web_.reply(500, error_of(error.what()));
    }
    // A page reads what a model would, and a copy with its secrets masked could be saved back over them.
    if (safety::CredentialMask().holds(std::string_view(bytes)))
      return web_.reply(403, error_of("The file holds credential material; a page may not read it."));
    best_effort("note the bridge's read", [&] { tools::get_coord().note_read(*path, bridge_actor); });
    const std::optional<std::string> mime = mime_type(*path);
    web_.reply(200, Json::object({{"contentBase64", base64_encode(bytes)},
                                  {"mimeType", mime ? Json(*mime) : Json()},
                                  {"size", static_cast<int64_t>(bytes.size())}}));
  }

  void write(const Json& body) {
    const std::string given = body["path"].text();
    // A path that ends in "/" names a folder: writing it would make a file of the name without the slash.
    if (trim(given).ends_with('/')) return web_.reply(400, error_of("a file's path cannot end in \"/\""));
    const std::optional<Path> path = resolve(given);
    if (!path) return web_.reply(400, error_of("path outside local workspace root"));
    if (!permitted(given, Operation::write, false, path)) return;
    if (!is_dir(path->parent_path())) return web_.reply(400, error_of("parent directory does not exist"));
    if (!unchanged(*path)) return;
    std::string bytes;
    if (const Json& encoded = body["contentBase64"]; !encoded.is_null()) {
      const std::optional<std::string> decoded = base64_decode(encoded.text());
      if (!decoded) return web_.reply(500, error_of("invalid base64 content"));
      bytes = *decoded;
    } else {
      bytes = body["content"].text();
    }
    if (bytes.size() > max_local_file_bytes) {
      return web_.reply(413, error_of(fmt::format("content too large (cap {})", max_local_file_bytes)));
    }
    try {
      write_bytes(*path, bytes, 0644);
    } catch (const std::exception& error) {
      return web_.reply(500, error_of(error.what()));
    }
    noted(*path, "write");
    web_.reply(200, Json::object({{"ok", true}}));
  }

  void mkdir(const Json& body) {
    const std::string given = body["path"].text();
    const std::optional<Path> path = resolve(given, false);
    if (!path) return web_.reply(400, error_of("path outside local workspace root"));
    if (!permitted(given, Operation::write, false, path)) return;
    std::error_code failure;
    fs::create_directories(*path, failure);
    if (failure) return web_.reply(500, error_of(failure.message()));
    web_.reply(200, Json::object({{"ok", true}}));
  }

  void remove(const Json& body) {
    const std::string given = body["path"].text();
    const std::optional<Path> path = resolve(given, false);
    if (!path) return web_.reply(400, error_of("path outside local workspace root"));
    if (!permitted(given, Operation::write, true, path)) return;
    if (*path == root_) return web_.reply(400, error_of("cannot delete the workspace root"));
    if (!unchanged(*path)) return;
    std::error_code failure;
    if (fs::is_directory(fs::symlink_status(*path, failure))) {
      fs::remove_all(*path, failure);
    } else if (entry_exists(*path)) {
      fs::remove(*path, failure);
    } else {
      return web_.reply(404, error_of("not found"));
    }
    if (failure) return web_.reply(500, error_of(failure.message()));
    noted(*path, "delete");
    web_.reply(200, Json::object({{"ok", true}}));
  }

  void rename(const Json& body) {
    const std::string given = body["path"].text();
    const std::optional<Path> source = resolve(given, false);
    if (!permitted(given, Operation::read, true, source) || !permitted(given, Operation::write, true, source)) return;
    const std::string name = trim(body["newName"].text());
    if (!source || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      return web_.reply(400, error_of("invalid path or name"));
    }
    const std::optional<Path> target = resolve((source->parent_path() / name).string());
    if (!target) return web_.reply(400, error_of("target path outside local workspace root"));
    move_to(*source, *target, "rename");
  }

  void move(const Json& body) {
    const std::string given = body["path"].text();
    const std::optional<Path> source = resolve(given, false);
    if (!permitted(given, Operation::read, true, source) || !permitted(given, Operation::write, true, source)) return;
    const std::optional<Path> parent = resolve(body["newParentPath"].text());
    if (!source || !entry_exists(*source) || !parent || !is_dir(*parent)) {
      return web_.reply(400, error_of("invalid source or destination"));
    }
    move_to(*source, *parent / source->filename(), "move");
  }

 private:
  void move_to(const Path& source, const Path& target, std::string_view operation) {
    if (!permitted(target.string(), Operation::write, false, target)) return;
    if (entry_exists(target)) return web_.reply(409, error_of("target already exists"));
    if (!unchanged(source)) return;
    try {
      rename_path(source, target);
    } catch (const std::exception& error) {
      return web_.reply(500, error_of(error.what()));
    }
    noted(source, operation);
    noted(target, operation);
    web_.reply(200, Json::object({{"ok", true}}));
  }

  WebRequest& web_;
  const Path root_;
};

}  // namespace

std::optional<Path> contain_path(const Path& root, const std::string& given, bool follow_leaf) {
  const std::string text = trim(given);
  Path path = text.empty() ? root : Path(text).is_absolute() ? Path(text) : root / text;
  try {
    const std::string leaf = path.filename().string();
    if (follow_leaf || leaf.empty() || leaf == "." || leaf == "..") {
      path = fs::weakly_canonical(path);
      // A link to nothing is left as it stands, yet opening it to write creates its target: follow it by hand.
      for (int hops = 0; fs::is_symlink(fs::symlink_status(path)); ++hops) {
        if (hops == 40) return {};
        const Path target = fs::read_symlink(path);
        path = fs::weakly_canonical(target.is_absolute() ? target : path.parent_path() / target);
      }
    } else {
      path = fs::weakly_canonical(path.parent_path()) / leaf;
    }
  } catch (const std::exception&) {
    return {};
  }
  path = path.lexically_normal();
  if (path.has_parent_path() && path.filename().empty()) path = path.parent_path();  // "root/sub/.." ends in "/"
  if (path != root && !is_within(path, root)) return {};
  return path;
}

bool serve_local_files(WebRequest& web, const Path& root) {
  constexpr std::string_view prefix = "/api/local-fs/";
  const std::string& path = web.path();
  if (!path.starts_with(prefix)) return false;
  const std::string action = path.substr(prefix.size());
  const bool get = web.method() == "GET";
  if (get && action == "root") {
    web.reply(200, root.empty() ? Json::object({{"available", false}})
                                : Json::object({{"available", true}, {"root", root.string()}}));
    return true;
  }
  if (root.empty()) return false;
  Files files(web, root);
  if (get) {
    if (action == "list") return files.list(web.query("path")), true;
    if (action == "stat") return files.stat(web.query("path")), true;
    if (action == "read") return files.read(web.query("path")), true;
    return false;
  }
  static const std::set<std::string> posts{"write", "mkdir", "delete", "rename", "move"};
  if (!posts.contains(action)) return false;
  const Json body = web.json_body();
  // What a page changes is changed for a model, whatever path it took.
  safety::store_guard::ModelCall guarded;
  if (action == "write") files.write(body);
  if (action == "mkdir") files.mkdir(body);
  if (action == "delete") files.remove(body);
  if (action == "rename") files.rename(body);
  if (action == "move") files.move(body);
  return true;
}

}  // namespace qorvane::bridge
