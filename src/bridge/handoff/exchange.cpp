#include "bridge/handoff/exchange.hpp"

#include <zlib.h>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "bridge/contracts/contract_store.hpp"
#include "bridge/handoff/envelope.hpp"
#include "foundation/project.hpp"

namespace qorvane::bridge::handoff {
namespace {

using storage::SharedStorage;

std::string gzip(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw HandoffError("could not compress the handoff");
  gz_header header{};
  header.time = static_cast<uLong>(unix_time());
  deflateSetHeader(&stream, &header);
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw HandoffError("could not compress the handoff");
  return out;
}

/// No value when more than `limit` bytes would come out.
std::optional<std::string> gunzip(std::string_view bytes, size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw HandoffError("the token does not contain a handoff: zlib");
  std::string out(limit + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  const size_t produced = stream.total_out;
  const std::string message = stream.msg ? stream.msg : "incomplete gzip data";
  inflateEnd(&stream);
  if (produced > limit) return std::nullopt;
  if (status != Z_STREAM_END) throw HandoffError("the token does not contain a handoff: " + message);
  out.resize(produced);
  return out;
}

Path scratch_file(const std::string& id, const Path& cwd) {
  return handoff_dir(cwd) / fmt::format(".{}.remote.tmp", id);
}

bool exists_remotely(const SharedStorage& client, const std::string& path) {
  const auto [folder, name] = std::pair(path.substr(0, path.rfind('/')), path.substr(path.rfind('/') + 1));
  for (const storage::Entry& entry : client.list(folder))
    if (entry.path == path || (!entry.is_dir() && entry.name == name)) return true;
  return false;
}

/// Downloads and parses; the scratch file is removed whatever happens.
Json download(const SharedStorage& client, const std::string& path, const std::string& id, const Path& cwd) {
  const Path scratch = scratch_file(id, cwd);
  const ScopeExit cleanup([&] { remove_file(scratch); });
  make_dirs(handoff_dir(cwd));
  client.pull_file(path, scratch);
  const std::optional<std::string> text = read_text(scratch);
  return parse(text ? Json::parse_or_null(*text) : Json(), path);
}

}  // namespace

bool ensure_gitignore_exception(const Path& cwd) {
  return foundation::ensure_project_path_committable(
      cwd, "handoff",
      {"# qorvane_cli's project state stays ignored; handoff envelopes do not.",
       "# They are how one worker hands the work to the next, so they belong in",
       "# review and in history like any other shared artefact."});
}

std::string remote_path(const Json& envelope) {
  return fmt::format("handoff/{}/{}.json", or_default(envelope["repo"]["key"].text(), "unkeyed"), envelope["id"].str());
}

SyncResult sync(std::string_view id, const SharedStorage& client, const Path& cwd) {
  const ScopeExit lock = guard(id, cwd);
  Json local = load(id, cwd);
  SyncResult result{.remote = remote_path(local)};
  if (exists_remotely(client, result.remote)) {
    result.existed = true;
    const Json remote = download(client, result.remote, local["id"].str(), cwd);
    auto [merged, gained] = merge(local, remote);
    result.gained = gained;
    if (gained > 0) write(merged, cwd);
  }
  client.push_file(handoff_path(id, cwd), result.remote);
  return result;
}

Json fetch(const std::string& path, const SharedStorage& client, const Path& cwd) {
  const std::string file = path.substr(path.rfind('/') + 1);
  if (!file.ends_with(".json")) throw HandoffError(path + " is not a handoff envelope");
  const std::string id = valid_id(file.substr(0, file.size() - 5));
  Json envelope;
  {
    const ScopeExit lock = guard(id, cwd);
    envelope = download(client, path, id, cwd);
    if (envelope["id"].str() != id)
      throw HandoffError(fmt::format("{} contains handoff {}, not {}", path, envelope["id"].str(), id));
    if (entry_exists(handoff_path(id, cwd))) envelope = merge(load(id, cwd), envelope).first;
    write(envelope, cwd);
  }
  ensure_gitignore_exception(cwd);
  return envelope;
}

Strings list_remote(const SharedStorage& client, const std::string& key, const Path& cwd) {
  const std::string folder = "handoff/" + or_default(or_default(key, repo_baseline(cwd)["key"].text()), "unkeyed");
  Strings paths;
  for (const storage::Entry& entry : client.list(folder))
    if (!entry.is_dir() && entry.path.ends_with(".json")) paths.push_back(entry.path);
  return paths;
}

std::string export_token(const Json& envelope) {
  Json payload = envelope;
  payload.erase("_");
  const std::string json = contracts::canonical_json(payload);
  if (json.size() >= max_decompressed_bytes)
    throw HandoffError("Handoff is too large to export; compact its context first");
  const std::string compressed = gzip(json);
  std::string token =
      fmt::format("{}:1:{}:{}", token_prefix, sha256_hex(compressed).substr(0, 8), base64url_encode(compressed));
  if (token.size() > max_token_chars) throw HandoffError("Handoff token is too large; compact its context first");
  return token;
}

bool looks_like_token(std::string_view text) {
  std::string compact;
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  return compact.starts_with(std::string(token_prefix) + ":");
}

Json decode_token(std::string_view text) {
  if (text.size() > max_token_chars) throw HandoffError("that is far too large to be a handoff token");
  std::string compact;
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  const Strings fields = split(compact, ":", 3);
  if (fields.size() < 4 || fields[0] != token_prefix) throw HandoffError("that is not a handoff token");
  if (fields[1] != "1")
    throw HandoffError(fmt::format("handoff token format v{} is not v1 — upgrade qorvane_cli", fields[1]));
  std::string body = fields[3];
  body += std::string((4 - body.size() % 4) % 4, '=');
  const std::optional<std::string> bytes = base64_decode(body, true);
  if (!bytes) throw HandoffError("the token is damaged and cannot be decoded: not base64url");
  if (sha256_hex(*bytes).substr(0, 8) != fields[2])
    throw HandoffError(
        "the token is incomplete or was altered in transit — copy the whole thing, or send it as a file with "
        "/handoff export <id> <file>");
  const std::optional<std::string> json = gunzip(*bytes, max_decompressed_bytes);
  if (!json) throw HandoffError("that token expands to far more than a handoff");
  std::optional<Json> value;
  try {
    value = Json::parse(*json);
  } catch (const Error& error) {
    throw HandoffError(fmt::format("the token does not contain a handoff: {}", error.what()));
  }
  return parse(*value, "token");
}

Json import_envelope(const Json& given, const Path& cwd) {
  Json envelope = parse(given);
  const std::string id = envelope["id"].str();
  {
    const ScopeExit lock = guard(id, cwd);
    if (entry_exists(handoff_path(id, cwd))) envelope = merge(load(id, cwd), envelope).first;
    write(envelope, cwd);
  }
  ensure_gitignore_exception(cwd);
  return envelope;
}

bool foreign_repo(const Json& envelope, const Path& cwd) {
  const std::string key = envelope["repo"]["key"].text();
  return !key.empty() && key != repo_baseline(cwd)["key"].text();
}

}  // namespace qorvane::bridge::handoff
