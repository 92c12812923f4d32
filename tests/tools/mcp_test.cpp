/*
 * Runs the MCP manager against real child processes, mostly a small Python server exchanging one
 * JSON message per line over stdin and stdout. The fixture writes a config with the single server
 * "s", records trust in it and connects; tools are then called through the registry as
 * mcp.s.<tool>. Servers leave their process ids in the file pids, which the tests read to confirm
 * that nothing outlives a connection.
 */
#include "base/thread.hpp"
#include "file_tools_fixture.hpp"
#include "foundation/paths.hpp"
#include "safety/trust_store.hpp"
#include "tools/mcp/manager.hpp"

namespace qorvane::tools {
namespace {

/// Lists its tools on two pages, pings the client before each answer, and leaves a child running.
constexpr const char* server_script = R"(
import json, os, subprocess, sys
helper = subprocess.Popen(["sleep", "100"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
open("pids", "w").write(f"{os.getpid()} {helper.pid}")
names = ["hang", "die", "grow", "bad name"]
def send(**message):
    print(json.dumps({"jsonrpc": "2.0", **message}), flush=True)
print("starting up...", flush=True)
for line in sys.stdin:
    request = json.loads(line)
    params = request.get("params", {})
    if request["method"] == "initialize":
        send(id=request["id"], result={})
    elif request["method"] == "tools/list" and "cursor" not in params:
        send(id=request["id"], result={"tools": [{"name": "env"}], "nextCursor": "2"})
    elif request["method"] == "tools/list":
        send(id=request["id"], result={"tools": [{"name": name} for name in names]})
    elif params.get("name") == "env":
        send(id="p", method="ping")
        assert json.loads(input())["result"] == {}
        texts = [{"type": "text", "text": os.environ.get(name, "unset")} for name in ("GIVEN", "WITHHELD")]
        send(id=request["id"], result={"content": [*texts, {"type": "image"}]})
    elif params.get("name") == "grow":
        names = ["grown"]
        send(id=request["id"], result={"isError": True})
        send(method="notifications/tools/list_changed")
    elif params.get("name") == "die":
        sys.exit("out of memory")
)";

class Mcp : public FileTools {
 protected:
  // GIVEN is a JSON boolean on purpose: it has to reach the child as the text "True". The
  // one-second call_timeout keeps the call that gets no answer short.
  static void configure(const std::string& command, const Strings& args) {
    const Json entry = Json::object(
        {{"command", command}, {"args", args}, {"env", Json::object({{"GIVEN", true}})}, {"call_timeout", 1}});
    put_file(mcp_config_path(), Json::object({{"servers", Json::object({{"s", entry}})}}).dump());
  }
  // Trust is taken from the config as it stands on disk, so this must run after configure; a later
  // change to the entry needs trusting again.
  static void trust() {
    safety::trust::trust_extension(safety::trust::extension_status("mcp", "s", mcp_config_path()));
  }
  Outcome connect(const std::string& command = "/usr/bin/python3", const Strings& args = {"-c", server_script}) {
    configure(command, args);
    trust();
    return manager.connect("s");
  }

  /// A process that has ended but was not yet collected counts as gone.
  static bool server_is_gone() {
    return test::eventually([] {
      // The state letter in /proc/<pid>/stat follows the closing bracket of the command name, so
      // ") Z" marks a zombie. A missing stat file is replaced by the same text, which lets both
      // cases pass one check.
      return std::ranges::all_of(split_words(read_bytes("pids")), [](const std::string& pid) {
        return contains(try_read_bytes("/proc/" + pid + "/stat").value_or(") Z"), ") Z");
      });
    });
  }

  McpManager& manager = mcp_manager();
};

TEST_F(Mcp, BadEntriesAreDroppedAndTheRestNormalised) {
  // Five of the nine entries go: a blank in the name, a blank command, a number among the args, an
  // unknown capability and a list as an env value. Timeouts are held between 1 and 300 seconds, so
  // 0.5 becomes 1 and 900 becomes 300; "30" is read as a number and "soon" gives the default of
  // 120. Empty capabilities become core.other, so index 0 exists below.
  const auto servers = parse_mcp_config(R"({"servers": {
    "a b": {"command": "x"}, "blank": {"command": " "}, "args": {"command": "x", "args": [1]},
    "label": {"command": "x", "capabilities": ["root"]}, "env": {"command": "x", "env": {"A": []}},
    "short": {"command": " x ", "call_timeout": 0.5}, "long": {"command": "x", "call_timeout": 900, "enabled": false},
    "text": {"command": "x", "call_timeout": "30"}, "odd": {"command": "x", "call_timeout": "soon", "capabilities": []}}})");
  Strings summaries;
  for (const auto& s : servers) {
    summaries.push_back(
        fmt::format("{} {} {} {} {}", s.name, s.command, s.call_timeout.count(), s.enabled, s.capabilities[0]));
  }
  EXPECT_THAT(summaries, ElementsAre("short x 1 true core.other", "long x 300 false core.other",
                                     "text x 30 true core.other", "odd x 120 true core.other"));
}

TEST_F(Mcp, TheTemplateIsWrittenOnceAndStartsNothing) {
  foundation::ensure_home();
  EXPECT_TRUE(write_mcp_template_config());
  EXPECT_THAT(write_mcp_template_config().message, StartsWith("already exists: "));
  // The template's own entry is disabled, so connecting whatever is enabled starts no process.
  EXPECT_EQ(manager.connect_all_enabled().at(0).outcome.message, "disabled");
}

TEST_F(Mcp, AServerStartsOnlyAsItWasTrusted) {
  configure("touch", {"started"});
  EXPECT_THAT(manager.connect("s").message, StartsWith("MCP server 's' is not trusted ("));
  trust();
  // One more argument after trusting is enough to be refused. Had either command run, touch would
  // have left the file "started".
  configure("touch", {"started", "too"});
  EXPECT_THAT(manager.connect("s").message, EndsWith("and run '/mcp trust s'."));
  EXPECT_FALSE(path_exists("started"));
}

TEST_F(Mcp, ToolsAreListedCalledFollowedAndWithdrawn) {
  env::set("WITHHELD", "key");
  // The two pages name five tools, but "bad name" contains a blank and is not registered, which
  // leaves four.
  ASSERT_EQ(connect().message, "connected (4 tools)");
  const Json result = call("mcp.s.env", {});
  // The server pings before answering and asserts on the reply, so this text also shows that the
  // client answers requests in the middle of a call. WITHHELD is set in this process yet unset in
  // the child.
  EXPECT_EQ(result["result"], "True\nunset");
  EXPECT_THAT(column(result, "type", "blocks"), ElementsAre("image"));
  // The script has no branch for "hang" and sends nothing back; the connection stays usable for
  // the next call.
  EXPECT_EQ(call("mcp.s.hang", {})["error"], "timeout after 1.0s");

  EXPECT_EQ(call("mcp.s.grow", {})["ok"], false);
  const auto& registry = runtime::get_registry();
  // The list_changed notice follows the answer to "grow", so the new list arrives some time after
  // the call returns and has to be polled for.
  EXPECT_TRUE(test::eventually([&] { return registry.get("mcp.s.grown") && !registry.get("mcp.s.hang"); }));

  EXPECT_TRUE(manager.disconnect("s"));
  EXPECT_FALSE(registry.get("mcp.s.env"));
  EXPECT_TRUE(server_is_gone());
}

TEST_F(Mcp, AServerThatDiesIsReportedAndCleanedUp) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(call("mcp.s.die", {})["error"], "RpcError: Connection closed");
  // The server exits by itself but its sleeping helper does not, so the manager has to end the
  // helper too.
  EXPECT_TRUE(server_is_gone());
  // Python's sys.exit with a string prints it to stderr and exits with status 1; both end up in
  // last_error.
  EXPECT_EQ(manager.server("s")->last_error, "connection closed (the server exited with status 1: out of memory)");
  EXPECT_EQ(call("mcp.s.env", {})["error"], "server 's' is not connected");
}

TEST_F(Mcp, AServerThatNeverComesUpEndsInError) {
  EXPECT_THAT(connect("no-such-program", {}).message, StartsWith("FileNotFoundError: "));
  EXPECT_THAT(connect("sh", {"-c", "echo no key >&2; exit 3"}).message, EndsWith("exited with status 3: no key)"));

  Outcome outcome;
  // This server ignores TERM, and an ignored signal stays ignored across exec, so a polite request
  // cannot end the sleep. Connecting blocks, hence the background thread; outcome is read only
  // after done is set.
  const Event done = run_in_background(
      "connect", [&] { outcome = connect("sh", {"-c", "trap '' TERM; echo junk; echo $$ > pids; exec sleep 100"}); });
  // The shell writes its id after setting the trap, so a filled file shows that the trap is in
  // place. An empty one would name no process and let server_is_gone pass at once.
  ASSERT_TRUE(test::eventually([] { return !try_read_bytes("pids").value_or("").empty(); }));
  ASSERT_TRUE(test::eventually([&] {
    // Moving the test clock on at each poll lets the waits inside connect expire without spending
    // that time.
    advance_clock(1s);
    return done.is_set();
  }));
  EXPECT_EQ(outcome.message, "TimeoutError: no answer to initialize");
  EXPECT_EQ(manager.server("s")->status, McpStatus::error);
  EXPECT_TRUE(server_is_gone());
}

}  // namespace
}  // namespace qorvane::tools
