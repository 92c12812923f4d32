/*
 * Lets an agent work with shared storage through named tools. The "storage." handlers are wrapped
 * by storage_tool, which builds a SharedStorage client for the call and turns its errors into
 * failed results; the handlers check arguments, ask the gates and shape the answer. A local file
 * is checked by policy before it is written or uploaded, and a deletion needs an approval. The
 * file_push tool works without that client: it gates its files first, uploads them one by one with
 * its own requests, then notifies the receiving agent.
 */
#include "bridge/storage/tools.hpp"

#include <unistd.h>

#include "bridge/storage/shared_storage.hpp"
#include "net/http.hpp"
#include "net/url.hpp"
#include "runtime/tool_registry.hpp"
#include "tools/files/gate.hpp"

namespace qorvane::bridge::storage {
namespace {

using runtime::text_arg;
using runtime::tool_error;
using runtime::tool_ok;
using runtime::ToolCtx;
using runtime::ToolResult;

using Operation = std::function<ToolResult(const SharedStorage& client, const Json& args, ToolCtx& ctx)>;

/// Builds the client for the caller's sign-in, and turns the client's errors into failed results.
runtime::ToolHandler storage_tool(Operation operation) {
  // The returned handler owns the operation and builds a client on each call, so a changed profile
  // or sign-in takes effect with the next call.
  return [operation = std::move(operation)](const Json& args, ToolCtx& ctx) -> ToolResult {
    // Optional so that the client can be built inside the first try, with its own message, and
    // still be used in the second.
    std::optional<SharedStorage> client;
    try {
      client.emplace(gateway::get_backend_profile(), ctx.session);
    } catch (const std::exception& error) {
      return tool_error(fmt::format("storage unavailable: {}", error.what()));
    }
    try {
      return operation(*client, args, ctx);
    } catch (const SharedStorageError& error) {
      return tool_error(error.what());
    }
  };
}

Json entry_json(const Entry& entry) {
  return Json::object({{"path", entry.path},
                       {"name", entry.name},
                       {"type", entry.type},
                       {"size", entry.size},
                       {"modified", entry.modified}});
}

ToolResult usage(const SharedStorage& client, const Json&, ToolCtx&) {
  const Usage usage = client.usage();
  return tool_ok(Json::object({{"tier", usage.tier},
                               {"used_bytes", usage.used_bytes},
                               {"free_bytes", usage.free_bytes},
                               {"max_bytes", usage.max_bytes},
                               {"overage_bytes", usage.overage_bytes},
                               {"est_cost_cents", usage.est_cost_cents},
                               {"max_file_bytes", usage.max_file_bytes}}));
}

ToolResult list(const SharedStorage& client, const Json& args, ToolCtx&) {
  const std::string given = args["path"].text();
  // An empty path is a valid request for the listing without a prefix, but clean_remote_path would
  // throw on it, so it is kept out.
  const std::string path = given.empty() ? "" : clean_remote_path(given);
  Json::Array entries;
  for (const Entry& entry : client.list(path)) entries.push_back(entry_json(entry));
  return tool_ok(Json::object({{"path", path}, {"entries", entries}}));
}

ToolResult get(const SharedStorage& client, const Json& args, ToolCtx& ctx) {
  if (text_arg(args, "path").empty()) return tool_error("missing 'path' — the remote file to download");
  const std::string remote = clean_remote_path(text_arg(args, "path"));
  // Without a slash, rfind gives npos, and adding 1 wraps round to 0, so "a.txt" stays whole;
  // "docs/a.txt" has its slash at 4 and gives "a.txt" from 5.
  const std::string name = remote.substr(remote.rfind('/') + 1);
  Path target = absolute_path(text_arg(args, "local_path", name), ctx.directory());
  // An existing folder as the target means "into it". This comes before the policy check so that
  // the check sees the file's final path and not the folder's.
  if (is_dir(target)) target /= name;
  if (auto refusal = tools::check_file_write_policy(target, ctx, "download from Qorvane Storage: " + remote))
    return *refusal;
  const int64_t bytes = client.pull_file(remote, target);
  return tool_ok(Json::object({{"path", remote}, {"local_path", target.string()}, {"bytes", bytes}}));
}

ToolResult put(const SharedStorage& client, const Json& args, ToolCtx& ctx) {
  if (text_arg(args, "local_path").empty()) return tool_error("missing 'local_path' — the file to upload");
  const Path local = absolute_path(text_arg(args, "local_path"), ctx.directory());
  if (!is_file(local)) return tool_error("not a file: " + local.string());
  // Without a remote path the file goes to the top of the storage under its local name.
  const std::string remote = clean_remote_path(text_arg(args, "path", local.filename().string()));
  // The gate must come before push_file, which starts sending; a refusal is returned as the tool's
  // result.
  if (auto refusal = tools::check_upload_policy(local, ctx, "Qorvane Storage: " + remote)) return *refusal;
  const int64_t bytes = client.push_file(local, remote);
  return tool_ok(Json::object({{"path", remote}, {"local_path", local.string()}, {"bytes", bytes}}));
}

ToolResult make_folder(const SharedStorage& client, const Json& args, ToolCtx&) {
  if (text_arg(args, "path").empty()) return tool_error("missing 'path'");
  const std::string path = clean_remote_path(text_arg(args, "path"));
  client.mkdir(path);
  // Answers with the cleaned path, which can differ from the argument: "/docs/" is reported as
  // "docs".
  return tool_ok(Json::object({{"path", path}, {"created", true}}));
}

ToolResult move(const SharedStorage& client, const Json& args, ToolCtx&) {
  // "source" and "dest" are accepted as second names, and are used only when "from" or "to" is not
  // given.
  const std::string from = text_arg(args, "from", text_arg(args, "source"));
  const std::string to = text_arg(args, "to", text_arg(args, "dest"));
  if (from.empty() || to.empty()) return tool_error("both 'from' and 'to' are required");
  client.move(from, to);
  // The client cleans the paths for its request; they are cleaned again here so that the answer
  // shows that form and not the raw arguments.
  return tool_ok(Json::object({{"from", clean_remote_path(from)}, {"to", clean_remote_path(to)}}));
}

/// Asked every time, whatever the policy mode: the deletion is permanent and shared with the web product.
ToolResult remove(const SharedStorage& client, const Json& args, ToolCtx& ctx) {
  if (text_arg(args, "path").empty()) return tool_error("missing 'path'");
  const std::string path = clean_remote_path(text_arg(args, "path"));
  const std::string no_channel = "Deleting from shared storage requires approval but no approval channel is available";
  // Covers both a context without dependencies and one without an approval callback; the lines
  // below rely on `deps` being set.
  if (!ctx.deps || !ctx.deps->request_file_delete_approval) return tool_error(no_channel);
  // Starts as a refusal and changes only when the callback returns, so an exception in it leaves
  // the deletion unapproved.
  bool approved = false;
  try {
    approved =
        ctx.deps->request_file_delete_approval("Qorvane Storage: " + path, "DELETE from shared cloud storage\n" + path,
                                               "shared storage deletion is permanent and shared with Ombrel");
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): an approval that fails is a refusal
  }
  // Tells a missing person from a person who said no: only the second result carries the
  // user_denied flag.
  if (!approved && ctx.deps->nobody_to_ask()) return tool_error(no_channel);
  if (!approved) return tool_error("User denied deletion of " + path, {{runtime::result_flag::user_denied, true}});
  // The deletion itself happens here, while the answer is being built, so the approval checks have
  // to stay above this line.
  return tool_ok(Json::object({{"path", path}, {"deleted", client.remove(path)}}));
}

/// One file's upload through the gateway's presign endpoint; fails with the error.
Outcome push_one(const std::string& given, const ToolCtx& ctx, const gateway::RequestAuth& auth,
                 const std::string& base, Json::Array& uploaded) {
  const Path path = absolute_path(given, ctx.directory());
  if (!is_file(path)) return Outcome::failure(given + ": file not found");
  const std::string name = path.filename().string();
  // Permission and file information are checked before the presign request, so an unreadable file
  // costs no network call.
  const auto stamp = ::access(path.c_str(), R_OK) == 0 ? file_stamp(path) : std::nullopt;
  if (!stamp) return Outcome::failure(given + ": cannot read the file");
  const int64_t size = stamp->size;
  const std::string type = content_type_for(path);
  net::HttpRequest presign{.method = "POST",
                           .url = base + "/api/storage/presign-upload",
                           .headers = auth.headers,
                           .cookies = auth.cookies,
                           .body = Json::object({{"name", name}, {"size", size}, {"content_type", type}}).compact(),
                           .timeout = 15s};
  presign.headers.emplace_back("Content-Type", "application/json");
  const net::HttpResponse answer = net::fetch(presign);
  // Handled ahead of the general status check, to give advice the user can act on instead of the
  // raw reply.
  if (answer.status == 413) return Outcome::failure(name + ": storage full — delete some files or upgrade");
  // An error page that is not JSON must not throw here: the reply becomes null and the message
  // below falls back to the first 200 bytes of the body.
  const Json reply = Json::parse_or_null(answer.body);
  if (answer.status != 200)
    return Outcome::failure(
        fmt::format("{}: presign failed ({}): {}", name, answer.status,
                    reply["detail"].is_string() ? reply["detail"].str() : answer.body.substr(0, 200)));
  // Sends only the content type: the sign-in headers and cookies of the presign request are left
  // out for the address it returned.
  const net::HttpRequest put{.method = "PUT",
                             .url = reply["upload_url"].str(),
                             .headers = {{"Content-Type", type}},
                             .body_file = path,
                             .user_agent = "",
                             .timeout = 120s};
  const int status = net::fetch(put).status;
  if (status != 200 && status != 201) return Outcome::failure(fmt::format("{}: R2 upload failed ({})", name, status));
  // Added only after the transfer succeeded, so the caller's list names just the files whose bytes
  // were accepted, with the key that the service gave each.
  uploaded.push_back(Json::object({{"name", name}, {"size", size}, {"key", reply["key"]}, {"mime_type", type}}));
  return Outcome::success();
}

ToolResult file_push(const Json& args, ToolCtx& ctx) {
  const gateway::BackendProfile profile = gateway::get_backend_profile();
  Strings paths;
  // A single string is taken as a list of one. A missing value passes through to the "missing
  // 'paths'" error, while another type such as a number is rejected by name.
  if (args["paths"].is_string())
    paths.push_back(args["paths"].str());
  else if (args["paths"].is_array())
    for (const Json& each : args["paths"].items()) paths.push_back(each.text());
  else if (!args["paths"].is_null())
    return tool_error("'paths' must be a list of file paths");
  // This runs before blank entries are dropped, so a list holding nothing but blanks gets past it
  // and ends further down as "no files uploaded".
  if (paths.empty()) return tool_error("missing 'paths' — list of local file paths");
  const std::string agent = text_arg(args, "target_agent_id");
  if (agent.empty()) return tool_error("missing 'target_agent_id' — the Ombrel agent to notify");
  // Every file passes what reading it would before any is sent, so a refusal sends nothing.
  std::erase_if(paths, [](const std::string& each) { return trim(each).empty(); });
  for (const std::string& each : paths) {
    const Path path = absolute_path(trim(each), ctx.directory());
    if (!is_file(path)) continue;  // reported with the uploads
    if (auto refusal = tools::check_upload_policy(path, ctx, "shared storage, for agent " + agent)) return *refusal;
  }
  const gateway::RequestAuth auth = gateway::request_auth(profile, ctx.session);
  Json::Array uploaded;
  Strings errors;
  for (const std::string& each : paths) {
    // The try surrounds a single file, so a failure is noted under that file's name and the next
    // one is still attempted.
    try {
      if (Outcome pushed = push_one(trim(each), ctx, auth, profile.base_url, uploaded); !pushed)
        errors.push_back(std::move(pushed.message));
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& error) {
      errors.push_back(fmt::format("{}: {}", trim(each), error.what()));
    }
  }
  // The tool fails only when no file got through. With two of three uploaded it goes on, notifies
  // the agent of those two and mentions the error in its text.
  if (uploaded.empty()) return tool_error(errors.empty() ? "no files uploaded" : join(errors, "; "));
  // The agent's id is one segment of a credentialed address: it is encoded, so it cannot reach another endpoint.
  net::HttpRequest notify{
      .method = "POST",
      .url = fmt::format("{}/api/agents/{}/send", profile.base_url, net::percent_encode(agent)),
      .headers = auth.headers,
      .cookies = auth.cookies,
      .body = Json::object({{"kind", "file_push"}, {"payload", Json::object({{"files", uploaded}})}}).compact(),
      .timeout = 10s};
  notify.headers.emplace_back("Content-Type", "application/json");
  // The files are already stored at this point, so a notification that fails is added to the
  // errors and the result remains a success.
  try {
    const int status = net::fetch(notify).status;
    if (status != 200) errors.push_back(fmt::format("agent notification failed ({})", status));
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    errors.push_back(fmt::format("agent notification failed: {}", error.what()));
  }
  std::string text = fmt::format("Uploaded {} file(s) to shared storage", uploaded.size());
  // The count is complete but at most three messages are shown: five errors read "5 error(s)"
  // followed by the first three. Taking the minimum keeps the end of the range inside a shorter
  // list.
  if (!errors.empty())
    text += fmt::format(
        "; {} error(s): {}", errors.size(),
        join(Strings(errors.begin(), errors.begin() + static_cast<ptrdiff_t>(std::min<size_t>(3, errors.size()))),
             "; "));
  return tool_ok(text, {{"files", uploaded}});
}

}  // namespace

void register_storage_tools() {
  // file_push is bound without the storage_tool wrapper, since it takes no client and turns its
  // own upload failures into messages.
  runtime::bind_tools("storage", {{"storage.usage", storage_tool(usage)},
                                  {"storage.list", storage_tool(list)},
                                  {"storage.get", storage_tool(get)},
                                  {"storage.put", storage_tool(put)},
                                  {"storage.mkdir", storage_tool(make_folder)},
                                  {"storage.move", storage_tool(move)},
                                  {"storage.delete", storage_tool(remove)},
                                  {"file_push", file_push}});
}

}  // namespace qorvane::bridge::storage
