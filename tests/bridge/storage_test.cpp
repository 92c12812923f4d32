#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "bridge/handoff/envelope.hpp"
#include "bridge/handoff/exchange.hpp"
#include "bridge/storage/shared_storage.hpp"
#include "bridge/storage/tools.hpp"
#include "runtime/tool_registry.hpp"
#include "support/errors.hpp"
#include "support/loopback_server.hpp"
#include "support/sandbox.hpp"

namespace qorvane::bridge::storage {
namespace {

using testing::HasSubstr;
using Reply = test::LoopbackServer::Reply;
using Request = test::LoopbackServer::Request;

// Takes the text from "name=" up to the next "&" or the end, and turns only %2F and %20 back into
// characters. For "/api/storage/download?path=site%2Fa.txt" and "path" that gives "site/a.txt"; an
// absent name gives an empty string.
std::string query_value(const std::string& path, const std::string& name) {
  const size_t at = path.find(name + "=");
  if (at == std::string::npos) return {};
  const std::string value = path.substr(at + name.size() + 1);
  return replace_all(replace_all(value.substr(0, value.find('&')), "%2F", "/"), "%20", " ");
}

/// The storage service and its object store in one: the presigned addresses point back at it.
class StandIn {
 public:
  StandIn()
      : server_([this](const Request& request) { return answer(request); }),
        client_(gateway::resolve_profile(server_.url()), Json::object()) {}

  const SharedStorage& client() const { return client_; }
  std::vector<Request> requests() const { return server_.requests(); }
  // Remote path to bytes, without a leading slash. The map is sorted, so listings come in path
  // order.
  std::map<std::string, std::string> objects;
  // When set, a download sends the object's bytes with 100000 more behind them and then drops the
  // connection, so the client has data in hand when the transfer fails.
  bool break_downloads = false;

 private:
  // Routes are compared without their query, and the first match answers. What matches none, such
  // as a move, falls through to the 500 at the end.
  Reply answer(const Request& request) {
    const std::string route = request.path.substr(0, request.path.find('?'));
    if (route == "/api/storage/list") {
      const std::string prefix = query_value(request.path, "prefix");
      Json::Array files;
      std::set<std::string> folders;
      for (const auto& [path, bytes] : objects) {
        // An object belongs to the prefix if it is that path or lies under it: "site" takes
        // "site/a" but not "site2/a".
        if (!prefix.empty() && !path.starts_with(prefix + "/") && path != prefix) continue;
        // For the prefix "site" and the object "site/deep/data.bin" the rest is "deep/data.bin".
        // Its slash shows a folder in between, so the listing gets "site/deep" in place of the
        // file.
        const std::string rest = path == prefix ? path : path.substr(prefix.empty() ? 0 : prefix.size() + 1);
        if (const size_t slash = rest.find('/'); slash != std::string::npos && path != prefix) {
          const std::string folder = (prefix.empty() ? "" : prefix + "/") + rest.substr(0, slash);
          // Several objects may share a folder; the set lets it into the listing once.
          if (folders.insert(folder).second)
            files.push_back(Json::object({{"path", folder}, {"name", rest.substr(0, slash)}, {"type", "folder"}}));
          continue;
        }
        files.push_back(Json::object({{"path", path},
                                      {"name", path.substr(path.rfind('/') + 1)},
                                      {"size", static_cast<int64_t>(bytes.size())}}));
      }
      return {.body = Json::object({{"files", files}}).compact()};
    }
    if (route == "/api/storage/presign-upload")
      return {.body = Json::object({{"upload_url", server_.url() + "/put/" + request.json()["path"].str()}}).compact()};
    // Five characters are cut off, the length of "/put/", which leaves the object's path as the
    // key. "/get/" is as long.
    if (route.starts_with("/put/")) {
      objects[route.substr(5)] = request.body;
      return {.body = ""};
    }
    if (route == "/api/storage/download")
      return {
          .body =
              Json::object({{"download_url", server_.url() + "/get/" + query_value(request.path, "path")}}).compact()};
    if (route.starts_with("/get/")) {
      const auto found = objects.find(route.substr(5));
      if (found == objects.end()) return {.status = 404};
      return {.body = found->second + std::string(break_downloads ? 100000 : 0, 'x'),
              .end = break_downloads ? Reply::End::drop : Reply::End::complete};
    }
    // This refusal, the 403 and the 500 below are the three failures whose wording a test
    // compares.
    if (route == "/api/storage/usage") return {.status = 401, .body = "{}"};
    if (route == "/api/storage/mkdir")
      return {.status = 403, .body = R"({"title": "Forbidden", "detail": "read-only plan"})"};
    return {.status = 500, .body = "<html>" + std::string(300, 'e')};
  }

  // The server must come before the client, whose profile is made from the server's address. The
  // map and the flag stand above both, so they exist before a request can be answered.
  test::LoopbackServer server_;
  SharedStorage client_;
};

TEST(SharedStorage, CleansPathsAndSizes) {
  EXPECT_EQ(clean_remote_path(" /a\\b c/ "), "a/b c");
  for (const char* bad : {"a/../b", "a//b", "./a"})
    EXPECT_EQ(test::error_of([&] { clean_remote_path(bad); }), fmt::format("Invalid remote path: '{}'", bad));
  EXPECT_EQ(test::error_of([] { clean_remote_path("//"); }), "A remote path is required");
  EXPECT_EQ(human_bytes(1536), "1.5 KB");
  EXPECT_EQ(human_bytes(3221225472), "3.00 GB");
  EXPECT_EQ(content_type_for("A.JPG"), "image/jpeg");
  EXPECT_EQ(content_type_for("Makefile"), "application/octet-stream");
}

TEST(SharedStorage, PushesAFolderAndPullsTheSameBytes) {
  StandIn storage;
  test::put_file("site/index.html", "<p>hi</p>");
  // The length is given because the bytes start with a zero, at which a plain C string would end.
  test::put_file("site/deep/data.bin", std::string("\0\1\2", 3));
  test::put_file("site/.git/config", "secret");
  test::put_file("site/node_modules/x.js", "");
  test::put_file("outside.txt", "outside");
  ::symlink(absolute_path("outside.txt").c_str(), "site/link.txt");
  const auto files = walk_local("site");
  // Two of the files remain: .git, node_modules and the symlink to a file outside the folder are
  // not walked.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].second, "deep/data.bin");
  for (const auto& [path, relative] : files) storage.client().push_file(path, "site/" + relative);
  EXPECT_EQ(storage.objects.size(), 2u);

  // Request 0 asked for the upload address, so 1 is the upload itself. It goes to an address that
  // already carries its permission, hence no authorization or cookie.
  const Request put = storage.requests().at(1);
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.headers.at("content-type"), "application/octet-stream");
  EXPECT_FALSE(put.headers.contains("authorization") || put.headers.contains("cookie"));

  EXPECT_EQ(storage.client().pull_file("site/deep/data.bin", "back/data.bin"), 3);
  EXPECT_EQ(read_bytes("back/data.bin"), std::string("\0\1\2", 3));
  // A pull that breaks off must leave the earlier copy as it was and no ".part" file beside it.
  storage.break_downloads = true;
  EXPECT_THAT(test::error_of([&] { storage.client().pull_file("site/deep/data.bin", "back/data.bin"); }),
              HasSubstr("Download of site/deep/data.bin failed"));
  EXPECT_EQ(read_bytes("back/data.bin"), std::string("\0\1\2", 3));
  EXPECT_FALSE(entry_exists("back/data.bin.part"));
}

TEST(SharedStorage, WordsEveryFailure) {
  StandIn storage;
  EXPECT_EQ(test::error_of([&] { storage.client().usage(); }), "Not signed in — run /login first.");
  EXPECT_EQ(test::error_of([&] { storage.client().mkdir("a"); }), "Forbidden — read-only plan");
  // The body is 306 characters long and the message keeps its first 200, "<html>" and 194 times
  // "e".
  EXPECT_EQ(test::error_of([&] { storage.client().move("a", "b"); }), "HTTP 500: <html>" + std::string(194, 'e'));
  // Without a prefix the request has no query at all.
  storage.client().list();
  EXPECT_EQ(storage.requests().back().path, "/api/storage/list");
}

// Two folders hold the same handoff and each adds a note. The first sync finds nothing remote and
// uploads. Folder "one" then gains 0 because "two" has not synced yet, "two" gains the note of
// "one", and only the third sync brings the note of "two" back, after which both event lists are
// equal.
TEST(HandoffSync, MergesNotesOfTwoClones) {
  StandIn storage;
  // Writing a file creates the folder that stands for a clone.
  test::put_file("one/.keep", "");
  test::put_file("two/.keep", "");
  const Json envelope = handoff::create({.title = "Shared work", .actor = "ana"}, "one");
  const std::string id = envelope["id"].str();
  handoff::import_envelope(envelope, "two");
  const handoff::SyncResult first = handoff::sync(id, storage.client(), "one");
  EXPECT_FALSE(first.existed);
  handoff::append(id, "note", "ana", "from one", {}, "one");
  handoff::append(id, "note", "bob", "from two", {}, "two");
  EXPECT_EQ(handoff::sync(id, storage.client(), "one").gained, 0u);
  EXPECT_EQ(handoff::sync(id, storage.client(), "two").gained, 1u);
  EXPECT_EQ(handoff::sync(id, storage.client(), "one").gained, 1u);
  EXPECT_EQ(handoff::load(id, "one")["events"], handoff::load(id, "two")["events"]);
  EXPECT_FALSE(entry_exists(handoff::handoff_dir("one") / fmt::format(".{}.remote.tmp", id)));
}

// The context names an agent but no way to ask for approval, so the deletion stops there. The
// others stop at their own arguments: a ".." segment, a move without the names it expects, and a
// directory where a file is needed.
TEST(StorageTools, RefuseWithoutAsking) {
  StandIn storage;
  ::setenv("QORVANE_BACKEND", "http://127.0.0.1:9", 1);
  register_storage_tools();
  runtime::ToolCtx ctx{.agent_id = "primary"};
  const auto call = [&](const std::string& name, const std::string& args) {
    return runtime::get_registry().invoke(name, Json::parse(args), ctx)["error"].str();
  };
  EXPECT_EQ(call("storage.delete", R"({"path": "a"})"),
            "Deleting from shared storage requires approval but no approval channel is available");
  EXPECT_EQ(call("storage.list", R"({"path": "a/../b"})"), "Invalid remote path: 'a/../b'");
  EXPECT_EQ(call("storage.move", R"({"source": "a"})"), "both 'from' and 'to' are required");
  EXPECT_EQ(call("storage.put", R"({"local_path": "."})"), "not a file: " + current_dir().string());
}

// The agent id holds slashes, "?" and "=", which would otherwise change the path or start a query.
// Encoded, it stays one segment of the address.
TEST(FilePush, EncodesTheAgentInItsAddress) {
  test::LoopbackServer bucket({{.status = 200}});
  test::LoopbackServer gateway([&](const Request& request) -> Reply {
    if (request.path == "/api/storage/presign-upload")
      return {.body = Json::object({{"upload_url", bucket.url() + "/object"}, {"key", "k"}}).compact()};
    return {.status = 200, .body = "{}"};
  });
  ::setenv("QORVANE_BACKEND", gateway.url().c_str(), 1);
  register_storage_tools();
  test::put_file("a.txt", "a");
  runtime::ToolCtx ctx{.agent_id = "primary"};
  // The missing file is reported but does not keep the other from being uploaded and announced.
  const Json result = runtime::get_registry().invoke(
      "file_push", Json::parse(R"({"paths": ["a.txt", "gone.txt"], "target_agent_id": "../../admin?x=1"})"), ctx);
  EXPECT_EQ(result["result"].str(), "Uploaded 1 file(s) to shared storage; 1 error(s): gone.txt: file not found");
  // The last request, after the one for an upload address, is the message to the agent; it lists
  // the uploaded file.
  EXPECT_EQ(gateway.requests().back().path, "/api/agents/..%2F..%2Fadmin%3Fx%3D1/send");
  EXPECT_EQ(gateway.requests().back().json()["payload"]["files"][0]["name"].str(), "a.txt");
}

}  // namespace
}  // namespace qorvane::bridge::storage
