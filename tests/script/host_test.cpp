/*
 * Checks the bridge between C++ and Python: values and exceptions crossing both ways, the shared
 * environment, the interpreter lock, and which modules an import may find. Most cases run a short
 * source, fetch a function from the result with attr(), call it and compare what comes back.
 */
#include "script/host.hpp"

#include "base/env.hpp"
#include "base/process.hpp"
#include "base/thread.hpp"
#include "support/errors.hpp"
#include "support/sandbox.hpp"

namespace qorvane::script {
namespace {

using ::testing::HasSubstr;

// The name user.py is what the expected traces further down refer to.
Value run(const std::string& source) { return run_source({"user.py", source}); }

// Returns an empty text when the call succeeds. It catches ScriptError alone, so Interrupted and
// ExitRequest pass through to the checks that expect them.
std::string failure_of(const Value& function, const Value::List& arguments = {}) {
  try {
    function.call(arguments);
    return "";
  } catch (const ScriptError& error) {
    return describe(error);
  }
}

TEST(Host, DataCrossesInBothDirections) {
  const Value code = run(R"(
import pathlib, ssl
def echo(value): return value
def odd(): return {1: (2.0, {3}), "path": pathlib.Path("/a"), "big": 2**70, "nan": float("nan"), "cut": "\ud83d"}
def cycle():
    items = []
    items.append(items)
    return items
)");
  const Json data = Json::parse(R"({"z": [1, 1.5, true, null], "a": "ü"})");
  // Comparing the dumps also checks key order: z must still come before a after the trip through
  // Python.
  EXPECT_EQ(code.attr("echo").call({data}).json().dump(), data.dump());
  EXPECT_EQ(code.attr("echo").call({Value::opaque(7)}).held<int>(), 7);
  // Values that JSON cannot carry become text: 2**70 does not fit in 64 bits, nan has no JSON
  // form, and the lone surrogate turns into a question mark.
  EXPECT_EQ(code.attr("odd").call().json().dump(),
            R"({"1": [2.0, [3]], "path": "/a", "big": "1180591620717411303424", "nan": "nan", "cut": "?"})");
  // A list that contains itself must end in an error, not in endless recursion.
  EXPECT_THROW(code.attr("cycle").call().json(), ScriptError);
  EXPECT_TRUE(code.attr("missing").is_none());
}

TEST(Host, ErrorsKeepTheirKindAndNeverEndTheProcess) {
  const Value code = run("import sys\ndef leave(): sys.exit(3)\ndef relay(function): function()\n");
  const auto relayed = [&](auto error) {
    return failure_of(code.attr("relay"), {Value::function([=](const Value::List&) -> Value { throw error; })});
  };
  EXPECT_EQ(failure_of(code.attr("leave")), "SystemExit: 3");
  EXPECT_EQ(relayed(ValueError("no")), "ValueError: no");
  EXPECT_EQ(relayed(JsonError("bad")), "JsonError: bad");
  EXPECT_THROW(relayed(Interrupted{}), Interrupted);
  EXPECT_THROW(relayed(ExitRequest{}), ExitRequest);
  try {
    run("def inner(): 1 / 0\ninner()\n");
    FAIL();
  } catch (const ScriptError& error) {
    EXPECT_EQ(error.trace(), "  File \"user.py\", line 2, in <module>\n  File \"user.py\", line 1, in inner\n");
  }
}

TEST(Host, WhatWasPrintedBeforeAnInterruptIsNotPrintedAgain) {
  Strings written;
  provide("console.write", [&](const Value::List& arguments) -> Value {
    written.push_back(arguments.at(0).text());
    // Thrown after the line was recorded. If unwinding sent the pending text out again, written
    // would hold a second entry.
    if (written.size() == 1) throw Interrupted{};  // as a Ctrl+C that lands while the line goes out
    return {};
  });
  const Value code = run("def spin():\n    print('spinning')\n    print('never')\n");
  EXPECT_THROW(code.attr("spin").call(), Interrupted);
  EXPECT_EQ(written, Strings{"spinning\n"});
}

TEST(Host, BothSidesShareOneEnvironment) {
  const Value code = run("import os\nos.environ['FROM_PYTHON'] = 'a'\ndef take(name): return os.environ.pop(name)\n");
  EXPECT_EQ(env::get("FROM_PYTHON"), "a");
  // Set after Python imported os, so a copy of the environment taken at that import would miss it.
  env::set("SET_LATER", "b");
  EXPECT_EQ(code.attr("take").call({"SET_LATER"}).text(), "b");
  EXPECT_FALSE(env::find("SET_LATER"));
}

TEST(Host, StartsOnAnyThreadAndOurFunctionsDoNotHoldTheLock) {
  std::atomic<int> arrived = 0;
  const Value meet = Value::function([&](const Value::List&) {
    ++arrived;
    // Each caller waits inside our function until all eight have arrived. If the interpreter lock
    // were held meanwhile, the first would keep the others out and the count would stop at 1.
    return Value(test::eventually([&] { return arrived == 8; }));
  });
  parallel_for("caller", 8, 8,
               [&](size_t) { EXPECT_TRUE(run("def f(g): return g()").attr("f").call({meet}).truthy()); });
}

TEST(Host, AModuleImportsOnlyWhatWasApproved) {
  const Path root = real_path(test::put_file("pack/main.py", "").parent_path());
  test::put_file(root / "helper.py", "VALUE = 'from the disk'");
  test::put_file(root / "compiled.py", "VALUE = 'from bytecode'");
  // The -b option writes compiled.pyc beside its source. With the source removed next, the
  // bytecode alone is left for an import to find.
  ASSERT_TRUE(run_process({imported("sys", "executable").text(), "-m", "compileall", "-b", root}).ok());
  remove_file(root / "compiled.py");
  fs::create_symlink(test::put_file("outside.py", ""), root / "linked.py");

  const auto load = [&](const std::string& source) {
    return load_module({.name = "pack",
                        .entry = {root / "main.py", source},
                        .files = {{root / "helper.py", "VALUE = 'approved'"}, {root / "deep/er.py", "VALUE = 'deep'"}},
                        .on_search_path = true});
  };
  // The disk has another helper.py, so this text shows that the approved source was used.
  // deep/er.py does not exist on disk at all.
  EXPECT_EQ(load("from .helper import VALUE").attr("VALUE").text(), "approved");
  EXPECT_EQ(load("from helper import VALUE").attr("VALUE").text(), "approved");
  EXPECT_EQ(load("from .deep.er import VALUE").attr("VALUE").text(), "deep");
  for (const char* source : {"import compiled", "import linked", "from .compiled import *", "from .linked import *"}) {
    EXPECT_THAT(test::error_of([&] { load(source); }), HasSubstr("No module named")) << source;
  }
  // No module may stay registered after its load, or a later import of the same name would receive
  // it.
  EXPECT_EQ(run("import sys\nleft = [n for n in sys.modules if n.startswith(('pack', 'helper'))]").attr("left").json(),
            Json::array());
}

TEST(Host, EachModuleGetsItsOwnSiblingOfACommonName) {
  // Both modules import plain helper. If the first one's were kept, the second would read "one"
  // instead of "two".
  for (const std::string name : {"one", "two"}) {
    const Path root = real_path(test::put_file(name + "/main.py", "").parent_path());
    const Value module = load_module({.name = name,
                                      .entry = {root / "main.py", "from helper import VALUE"},
                                      .files = {{root / "helper.py", "VALUE = '" + name + "'"}},
                                      .on_search_path = true});
    EXPECT_EQ(module.attr("VALUE").text(), name);
  }
}

}  // namespace
}  // namespace qorvane::script
