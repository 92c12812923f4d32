/*
 * Writes small Python extensions into the sandbox, loads them through the fixture's runtime and
 * checks what they register: commands, tools, skills, loop handlers and event handlers. `install`
 * puts down source and manifest and approves them, `load` runs the extension's `setup(ctx)`, and
 * the results are read back through the host or the global tool registry. Helper files have to be
 * written before `install`, since a covered file that appears after the approval makes the next
 * load fail.
 */
#include "extensions/extension_runtime.hpp"

#include "base/thread.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "memory/skills/catalogue.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/private_files.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qorvane::extensions {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

class Extensions : public ::testing::Test {
 protected:
  // Trusts the directory as `trust_status` finds it at this moment, so a test that changes a
  // covered file later must call this again.
  static void approve(const Path& directory) { safety::trust::trust_extension(trust_status(directory)); }

  // `fields` is merged over the default manifest and may replace its entries, which is how tests
  // produce a wrong name or schema version. Approval comes last because it has to cover both files
  // just written.
  static Path install(const std::string& name, const std::string& source, const Json& fields = Json::object(),
                      const Path& root = foundation::extensions_dir()) {
    test::put_file(root / name / "main.py", source);
    test::put_file(root / name / "extension.json",
                   Json::object({{"schemaVersion", 1}, {"name", name}}).merge(fields).dump());
    approve(root / name);
    return root / name;
  }

  // The handler can receive the words {name, "x"} and the raw line "line", so the returned text
  // shows which of the two it was given. The command must be loaded, as the lookup result is
  // dereferenced unchecked.
  std::string run_command(const std::string& name) { return host.command(name)->invoke({name, "x"}, "line").text(); }

  // Goes through the global registry instead of `host`, which shows that an extension's tools are
  // visible to the rest of the program. The default context has depth 0.
  static Json run_tool(const std::string& name, const Json& params) {
    runtime::ToolCtx ctx;
    return runtime::get_registry().invoke(name, params, ctx);
  }

  ExtensionRuntime host;
  const Json observing = Json::object({{"capabilities", Json::array({"observe"})}});
};

TEST_F(Extensions, ARefusedRegistrationLeavesNothingBehind) {
  host.configure({.reserved_commands = [] { return Strings{"/help"}; }});
  install("first", "def setup(ctx): ctx.register_command('taken', print)");
  ASSERT_EQ(host.load("first").message, "first 0.0.0 loaded");
  // The sibling folder's name begins with "acme", so a containment check that compared path
  // strings by prefix would accept '../acme-skills' as being inside acme.
  test::put_file(foundation::extensions_dir() / "acme-skills/SKILL.md", "");
  // The '.t' case collides with the extension's own tool: 't' was registered a line earlier as
  // extension.acme.t, and '.t' leads to the same full name.
  for (const auto& [statement, message] : std::vector<std::pair<std::string, std::string>>{
           {"ctx.register_command('/HELP', print)", "ValueError: command is reserved by qorvane-cli: /HELP"},
           {"ctx.register_command('taken', print)", "ValueError: extension command already registered: /taken"},
           {"ctx.register_command('a b', print)", "ValueError: invalid extension command: a b"},
           {"ctx.register_command('a', 1)", "TypeError: command handler must be callable"},
           {"ctx.register_command('a', print, arg_rules=[1])",
            "ValueError: arg_rules entries are (subcommand, max_args, usage)"},
           {"ctx.register_tool('.t', print)", "ValueError: tool name already registered: extension.acme.t"},
           {"ctx.register_tool({})", "TypeError: extension tool must be a Tool"},
           {"ctx.register_skills('../acme-skills')", "ValueError: skills directory must be inside the extension"},
           {"ctx.register_skills()", "ValueError: no skills directory at 'skills'"},
           {"ctx.on('turn.middle', print)", "ValueError: unknown event: turn.middle"},
           {"ctx.on('turn.start', print)", "PermissionError: acme must declare the 'observe' capability to use ctx.on"},
           {"raise SystemExit(4)", "SystemExit: 4"},
       }) {
    // The statement under test runs last in `setup`, after a command and a tool have been
    // registered. A refused load therefore has something to withdraw: 'mine' and extension.acme.t
    // must both be gone, leaving /taken from "first" as the single command.
    install("acme",
            "def setup(ctx):\n ctx.commands.register('mine', print)\n ctx.tools.register('t', print)\n " + statement);
    EXPECT_EQ(host.load("acme").message, "acme: " + message);
    EXPECT_EQ(host.commands().size(), 1);
    EXPECT_FALSE(runtime::get_registry().get("extension.acme.t"));
  }
}

TEST_F(Extensions, OnlyASoundManifestAndApprovedBytesLoad) {
  for (const auto& [fields, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"schemaVersion": 3})", "extension manifest fields are invalid"},
           {R"({"entrypoint": "other.py"})", "extension manifest fields are invalid"},
           {R"({"name": "other"})", "manifest name must match extension directory"},
           {R"({"toolPrefix": "Acme"})", "toolPrefix must look like 'org.'"},
           {"{}", "extension must define setup(ctx)"},
       }) {
    // An empty source is enough here, since the manifest errors are reported before the missing
    // `setup` is. The "{}" row changes nothing in the manifest and so gets as far as that last
    // message.
    install("acme", "", Json::parse(fields));
    EXPECT_THAT(host.load("acme").message, HasSubstr(message));
  }
  EXPECT_EQ(host.load("../acme").message, "invalid extension name");

  const Path directory = install("acme", "def setup(ctx): pass");
  // A file under node_modules added after the approval does not disturb it, whereas the new
  // skills/SKILL.md below does.
  test::put_file(directory / "node_modules/a.js", "");
  EXPECT_TRUE(host.load("acme"));
  test::put_file(directory / "skills/SKILL.md", "");
  EXPECT_EQ(host.load("acme").message,
            "acme: ValueError: extension acme is not trusted (extension hash is not approved). Run /extensions "
            "trust acme to approve it.");
  // Renewing the approval leaves the private files as the one reason for the refusal that follows.
  approve(directory);
  safety::private_files::handle_command({"set", test::put_file("diary.txt", ""), "hidden"});
  EXPECT_THAT(host.load("acme").message, HasSubstr("Private files are enabled."));
}

// For "shared" the project's copy wins, for "qorvane-org" the account's copy does. "grown", whose
// manifest says it was trusted by "evolution-lab", is neither loaded nor reported. The second call
// returns nothing because both extensions are loaded by then.
TEST_F(Extensions, AProjectShadowsTheAccountButNeverTheOrganisation) {
  const std::string source = "def setup(ctx): pass";
  const Path account = foundation::global_extensions_dir();
  install("shared", source, Json::object({{"version", "account"}}), account);
  install("shared", source, Json::object({{"version", "project"}}));
  install("qorvane-org", source, Json::object({{"version", "project"}}));
  install("qorvane-org", source, Json::object({{"version", "account"}}), account);
  install("grown", source, Json::parse(R"({"install": {"trustedBy": "evolution-lab"}})"));

  Strings messages;
  for (const auto& [name, outcome] : host.load_installed()) messages.push_back(outcome.message);
  EXPECT_THAT(messages, ElementsAre("shared project loaded", "qorvane-org account loaded"));
  EXPECT_TRUE(host.load_installed().empty());
}

// The two names would fall together if dashes were simply turned into underscores for Python. Each
// handler imports its own `own.py` when it is called, after both extensions are loaded, so a
// mixed-up module would answer with the other's name. Unloading a_b runs its `teardown` and must
// leave a-b working.
TEST_F(Extensions, SimilarNamesKeepTheirOwnModules) {
  for (const std::string name : {"a-b", "a_b"}) {
    test::put_file(foundation::extensions_dir() / name / "own.py", fmt::format("NAME = '{}'", name));
    install(name, R"(
def name(words):
    from .own import NAME
    return NAME
def setup(ctx): ctx.register_command(ctx.name, name)
def teardown(): open("torn-down", "w").close()
)");
    ASSERT_TRUE(host.load(name));
  }
  EXPECT_EQ(run_command("/a_b"), "a_b");
  host.unload("a_b");
  EXPECT_TRUE(is_file("torn-down"));
  EXPECT_EQ(run_command("/A-B"), "a-b");
}

TEST_F(Extensions, SkillsAreListedWhileTheirExtensionIsLoaded) {
  test::put_file(foundation::extensions_dir() / "acme/skills/brew/SKILL.md",
                 "---\nname: brew\ndescription: Tea\n---\nBoil.");
  install("acme", "def setup(ctx): ctx.register_skills()");
  ASSERT_TRUE(host.load("acme"));
  EXPECT_TRUE(memory::get_all_metadata()->find("brew"));
  host.unload("acme");
  EXPECT_FALSE(memory::get_all_metadata()->find("brew"));
}

// `faulty` accepts any arguments and raises a TypeError that carries its call count. A runtime
// that found out the parameters by calling and retrying on TypeError would report "call 2".
TEST_F(Extensions, CommandsAreCalledOnceWithWhatTheyTake) {
  install("acme", R"(
calls = []
def faulty(*arguments):
    calls.append(arguments)
    raise TypeError(f"call {len(calls)}")
def setup(ctx):
    ctx.register_command("one", lambda words: words)
    ctx.register_command("faulty", faulty)
    ctx.register_command("two", lambda words, line: line, arg_rules=[(None, 1, "/two [x]"), ("Add", 2, "/two add x")],
                         subcommands=[("add", "Adds", lambda: [("leaf", "Deep")]), ("bad", "", lambda: 1 / 0)])
)");
  ASSERT_TRUE(host.load("acme"));
  EXPECT_EQ(run_command("/one"), "['/one', 'x']");
  EXPECT_EQ(run_command("/two"), "line");
  EXPECT_EQ(test::error_of([&] { run_command("/faulty"); }), "call 1");

  const ExtensionCommand two = *host.command("/two");
  // Rules match the subcommand without regard to case, so "ADD" finds "Add" with 2 arguments.
  // "other" has no rule of its own and falls back to the one registered under None.
  EXPECT_EQ(two.arg_rule("ADD")->max_args, 2);
  EXPECT_EQ(two.arg_rule("other")->usage, "/two [x]");
  EXPECT_THAT(two.subcommands_at({"ADD"}), ElementsAre(Pair("leaf", "Deep")));
  // The callback for "bad" divides by zero; a failing listing counts as having no entries.
  EXPECT_TRUE(two.subcommands_at({"bad"}).empty());
}

// The first "turn.end" handler removes "depth" from its payload and then divides by zero. The
// second still has to run and find "depth", so handlers may not share a payload, nor may one's
// exception stop the next.
TEST_F(Extensions, AllFourKindsWorkFromEightThreadsWhileAnotherReloads) {
  install("other", "def setup(ctx): ctx.register_loop(lambda command, ctx: 5 if command == 'odd' else None)");
  install("acme", R"(
from tools import Tool
seen = []
def setup(ctx):
    ctx.register_command("seen", lambda words: len(seen))
    ctx.register_tool("double", lambda n: {"twice": 2 * n})
    ctx.register_tool(Tool("acme.depth", "", {}, lambda params, ctx: ctx.depth))
    ctx.register_loop(lambda command, ctx: command.upper() if command == "mine" else None)
    ctx.on("turn.end", lambda payload: payload.pop("depth") / 0)
    ctx.on("turn.end", lambda payload: seen.append(payload["depth"]))
)",
          Json(observing).set("toolPrefix", "acme."));
  ASSERT_TRUE(host.load("acme"));
  parallel_for("user", 160, 8, [&](size_t n) {
    // Every twentieth index reloads "other" while the remaining calls keep using acme. acme itself
    // is not reloaded, so its `seen` list survives and must hold 160 entries at the end, one for
    // each emit.
    if (n % 20 == 0) EXPECT_TRUE(host.load("other"));
    host.emit("turn.end", Json::object({{"depth", 1}}));
    EXPECT_EQ(run_tool("acme.double", Json::object({{"n", n}}))["result"]["twice"], 2 * n);
    EXPECT_EQ(host.intercept_loop("mine", {}), "MINE");
    EXPECT_NE(run_command("/seen"), "0");
  });
  EXPECT_EQ(run_command("/seen"), "160");
  EXPECT_EQ(run_tool("acme.depth", Json::object())["result"], 0);
  EXPECT_EQ(run_tool("acme.double", Json::object())["error"], "invalid parameters: missing a required argument: 'n'");
  EXPECT_EQ(host.intercept_loop("ls", {}), std::nullopt);
  // For "odd", acme's handler returns None and passes the command on; the one in "other" returns
  // 5, which is an error and not a result.
  EXPECT_EQ(test::error_of([&] { host.intercept_loop("odd", {}); }), "other loop handler returned non-string");
}

}  // namespace
}  // namespace qorvane::extensions
