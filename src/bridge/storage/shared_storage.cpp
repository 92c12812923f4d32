/*
 * Turns operations on remote files into JSON requests, and carries file contents in separate
 * transfers. The operations go through SharedStorage::call, which adds the sign-in fixed at
 * construction and reports an unreachable service, an error status or an unparsable reply as
 * SharedStorageError. An upload or download first asks for an address through that call, then
 * sends or reads the bytes there in a second request without the sign-in. Paths are cleaned before
 * they enter a request, except for the prefix given to list, which goes out as it is. An
 * interruption passes through unchanged, so callers can tell it from a failure.
 */
#include "bridge/storage/shared_storage.hpp"

#include <unistd.h>

#include <filesystem>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "gateway/origins.hpp"
#include "net/http.hpp"
#include "net/url.hpp"

namespace qorvane::bridge::storage {
namespace {

constexpr Seconds call_timeout = 30s;
// Transfers get ten minutes because they carry whole files, while the JSON calls have to answer
// within thirty seconds.
constexpr Seconds transfer_timeout = 600s;
constexpr size_t walk_max_files = 20000;

std::string query_string(const net::Fields& query) {
  Strings parts;
  // Names and values are both encoded, so a "&" inside a value cannot start a new parameter: the
  // value "a&b" is sent as "a%26b".
  for (const auto& [name, value] : query) parts.push_back(net::percent_encode(name) + "=" + net::percent_encode(value));
  return parts.empty() ? "" : "?" + join(parts, "&");
}

// Prefers the service's own explanation: title "Quota" and detail "Full" become "Quota — Full". A
// body that is not such an object, or whose two texts are blank, falls back to the status and the
// first 200 characters.
std::string problem_text(int status, const std::string& body) {
  const std::optional<Json> reply = Json::try_parse(body);
  if (reply && reply->is_object() && (reply->has("title") || reply->has("detail"))) {
    const std::string text = join_present({(*reply)["title"].text(), (*reply)["detail"].text()}, " — ");
    if (!text.empty()) return text;
  }
  return fmt::format("HTTP {}: {}", status, first_chars(body, 200));
}

// A row without a type counts as a file, so Entry::is_dir() is false for it.
Entry entry_of(const Json& row) {
  return {.path = row["path"].text(),
          .name = row["name"].text(),
          .type = or_default(row["type"].text(), "file"),
          .size = row["size"].as_int(),
          .modified = row["modified"].text()};
}

}  // namespace

std::string storage_origin(const gateway::BackendProfile& profile) {
  return profile.sends_qorvane_credentials() ? std::string(gateway::OMBREL_BASE) : profile.origin();
}

std::string clean_remote_path(std::string_view raw) {
  // Backslashes are converted first, so that the split below sees segments written with either
  // separator. The input " \docs\a.txt/ " becomes "/docs/a.txt/" after the first trim and
  // "docs/a.txt" after the second.
  const std::string path = trim(trim(replace_all(raw, "\\", "/")), "/");
  if (path.empty()) throw SharedStorageError("A remote path is required");
  // Slashes inside the path are not merged: "docs//a.txt" has an empty middle segment and is
  // refused. The message quotes the path as the caller wrote it.
  for (const std::string& segment : split(path, "/"))
    if (segment.empty() || segment == "." || segment == "..")
      throw SharedStorageError(fmt::format("Invalid remote path: '{}'", raw));
  return path;
}

std::vector<std::pair<Path, std::string>> walk_local(const Path& given) {
  const Path root = absolute_path(given);
  std::vector<std::pair<Path, std::string>> files;
  // Folders still to visit are kept on an explicit stack, so a deep tree does not deepen the call
  // stack.
  std::vector<Path> folders{root};
  while (!folders.empty()) {
    const Path folder = folders.back();
    folders.pop_back();
    if (files.size() > walk_max_files)
      throw ValueError(
          fmt::format("{} holds more than 20000 files. Share a specific folder inside it instead.", root.string()));
    std::vector<Path> below;
    for (const Path& entry : list_dir(folder)) {
      // Tested before the folder check, so the walk does not enter linked folders, and a link to a
      // parent folder cannot make it loop.
      if (is_link(entry)) continue;
      if (is_dir(entry)) {
        // These names are skipped at each depth, but only for folders: a regular file called
        // "node_modules" is still listed.
        if (!is_one_of(entry.filename().string(), {".git", "node_modules", "__pycache__", ".qorvane"}))
          below.push_back(entry);
      } else if (is_file(entry)) {
        files.emplace_back(entry, relative_path(entry, root));
      }
    }
    // Pushed in reverse because the stack is popped from the back: the subfolders "a" and "b" go
    // in as "b", "a", and "a" is visited first.
    folders.insert(folders.end(), below.rbegin(), below.rend());
  }
  // Pairs compare by absolute path first, so the result does not depend on the order in which the
  // folders were listed.
  std::ranges::sort(files);
  return files;
}

// Steps are powers of 1024, with one decimal for KB and MB and two for GB: 1023 gives "1023 B",
// 1536 gives "1.5 KB" and 1610612736 gives "1.50 GB".
std::string human_bytes(int64_t count) {
  const auto real = static_cast<double>(count);
  if (count < 1024) return fmt::format("{} B", count);
  if (count < 1048576) return fmt::format("{:.1f} KB", real / 1024);
  if (count < 1073741824) return fmt::format("{:.1f} MB", real / 1048576);
  return fmt::format("{:.2f} GB", real / 1073741824);
}

std::string content_type_for(const Path& file) {
  static const std::vector<std::pair<std::string_view, std::string_view>> types{
      {".md", "text/markdown"},      {".txt", "text/plain"},     {".toml", "text/plain"},
      {".json", "application/json"}, {".py", "text/x-python"},   {".js", "text/javascript"},
      {".jsx", "text/javascript"},   {".ts", "text/typescript"}, {".tsx", "text/typescript"},
      {".css", "text/css"},          {".html", "text/html"},     {".csv", "text/csv"},
      {".yml", "text/yaml"},         {".yaml", "text/yaml"},     {".sh", "text/x-shellscript"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},    {".svg", "image/svg+xml"},
      {".pdf", "application/pdf"},   {".zip", "application/zip"}};
  // Only the last extension counts, in any letter case: "A.PNG" is image/png, while "a.tar.gz" is
  // looked up as ".gz", which the table lacks, and gets the general binary type.
  const std::string extension = to_lower(file.extension().string());
  for (const auto& [known, type] : types)
    if (known == extension) return std::string(type);
  return "application/octet-stream";
}

// The sign-in is worked out once here, so a client keeps using it for its whole life; a changed
// session needs a new client.
SharedStorage::SharedStorage(const gateway::BackendProfile& profile, const Json& session)
    : origin_(storage_origin(profile)), auth_(gateway::request_auth(profile, session)) {}

Json SharedStorage::call(const std::string& method, const std::string& endpoint, const net::Fields& query,
                         const Json& body) const {
  net::HttpRequest request{.method = method,
                           .url = origin_ + endpoint + query_string(query),
                           .headers = auth_.headers,
                           .cookies = auth_.cookies,
                           .timeout = call_timeout};
  // A null body means that none is sent, and no content type either, as for the GET and DELETE
  // calls below.
  if (!body.is_null()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.compact();
  }
  net::HttpResponse response;
  try {
    response = net::fetch(request);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    throw SharedStorageError(fmt::format("Could not reach {}: {}", origin_, error.what()));
  }
  // Tested before the general error branch, which would show the service's text instead of telling
  // the user how to sign in.
  if (response.status == 401) throw SharedStorageError("Not signed in — run /login first.");
  if (response.status >= 400) throw SharedStorageError(problem_text(response.status, response.body));
  const std::optional<Json> reply = Json::try_parse(response.body);
  // A success has to carry JSON too, even for operations such as mkdir that ignore the reply.
  if (!reply) throw SharedStorageError("Non-JSON reply from " + endpoint);
  return *reply;
}

Usage SharedStorage::usage() const {
  const Json reply = call("GET", "/api/storage/usage");
  return {.tier = reply["tier"].text(),
          .used_bytes = reply["used_bytes"].as_int(),
          .free_bytes = reply["free_bytes"].as_int(),
          .max_bytes = reply["max_bytes"].as_int(),
          .overage_bytes = reply["overage_bytes"].as_int(),
          .est_cost_cents = reply["est_cost_cents"].as_int(),
          .max_file_bytes = reply["max_file_bytes"].as_int()};
}

std::vector<Entry> SharedStorage::list(const std::string& prefix) const {
  // An empty prefix leaves the parameter out altogether instead of sending it without a value.
  const Json reply = call("GET", "/api/storage/list", prefix.empty() ? net::Fields{} : net::Fields{{"prefix", prefix}});
  std::vector<Entry> entries;
  for (const Json& row : reply["files"].items()) entries.push_back(entry_of(row));
  return entries;
}

int64_t SharedStorage::push_file(const Path& local, std::string_view remote) const {
  const std::string path = clean_remote_path(remote);
  // An empty stamp covers three cases: not a regular file, no read permission, or no file
  // information to be had. Checking here means that no upload address is requested for a file that
  // cannot be read.
  const auto stamp = is_file(local) && ::access(local.c_str(), R_OK) == 0 ? file_stamp(local) : std::nullopt;
  if (!stamp) throw SharedStorageError(fmt::format("Cannot read {}: not a readable file", local.string()));
  const int64_t size = stamp->size;
  // The same type is declared to the service and sent with the PUT; a presigned address whose
  // signature covers that header would refuse a different one.
  const std::string type = content_type_for(local);
  const Json reply = call("POST", "/api/storage/presign-upload", {},
                          Json::object({{"path", path}, {"size", size}, {"content_type", type}}));
  // The presigned address carries its own authority: the sign-in never goes there.
  const net::HttpRequest put{.method = "PUT",
                             .url = reply["upload_url"].str(),
                             .headers = {{"Content-Type", type}},
                             .body_file = local,
                             .user_agent = "",
                             .timeout = transfer_timeout};
  net::HttpResponse response;
  try {
    response = net::fetch(put);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    throw SharedStorageError(fmt::format("Upload of {} failed: {}", local.string(), error.what()));
  }
  if (response.status >= 400)
    throw SharedStorageError(
        fmt::format("Upload of {} rejected by storage (HTTP {})", local.string(), response.status));
  return size;
}

int64_t SharedStorage::pull_file(std::string_view remote, const Path& local) const {
  const std::string path = clean_remote_path(remote);
  const Json reply = call("GET", "/api/storage/download", {{"path", path}});
  // The bytes gather in a neighbour of the target and are renamed over it at the end, so a broken
  // download leaves an existing target as it was. The same folder keeps the rename within one file
  // system.
  const Path part = local.string() + ".part";
  int64_t written = 0;
  try {
    make_dirs(absolute_path(local).parent_path());
    const net::HttpRequest get{.url = reply["download_url"].str(), .user_agent = "", .timeout = transfer_timeout};
    net::HttpStream stream(get);
    if (stream.head().status >= 400)
      throw SharedStorageError(fmt::format("Download of {} failed (HTTP {})", path, stream.head().status));
    // Starts the part file empty, so that chunks are not added to leftovers of an earlier attempt
    // and a remote file without content still produces a local one.
    write_bytes(part, "", 0644);
    while (const std::optional<std::string> chunk = stream.read()) {
      append_bytes(part, *chunk, 0644);
      written += static_cast<int64_t>(chunk->size());
    }
    rename_path(part, local);
  } catch (const SharedStorageError&) {
    remove_file(part);
    throw;
  } catch (const Interrupted&) {
    remove_file(part);
    throw;
  } catch (const std::exception& error) {
    remove_file(part);
    throw SharedStorageError(fmt::format("Download of {} failed: {}", path, error.what()));
  }
  return written;
}

void SharedStorage::mkdir(std::string_view path) const {
  call("POST", "/api/storage/mkdir", {}, Json::object({{"path", clean_remote_path(path)}}));
}

int64_t SharedStorage::remove(std::string_view path) const {
  return call("DELETE", "/api/storage/delete", {{"path", clean_remote_path(path)}})["deleted"].as_int();
}

void SharedStorage::move(std::string_view from, std::string_view to) const {
  // Both paths are cleaned while the body is built, so an invalid one throws before anything is
  // sent.
  call("POST", "/api/storage/move", {},
       Json::object({{"from", clean_remote_path(from)}, {"to", clean_remote_path(to)}}));
}

void SharedStorage::copy(std::string_view from, std::string_view to) const {
  call("POST", "/api/storage/copy", {},
       Json::object({{"from", clean_remote_path(from)}, {"to", clean_remote_path(to)}}));
}

Json SharedStorage::publish_extension(std::string_view folder) const {
  return call("POST", "/api/extensions/community/publish", {}, Json::object({{"path", clean_remote_path(folder)}}));
}

}  // namespace qorvane::bridge::storage
