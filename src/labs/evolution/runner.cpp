/*
 * Judges a candidate by checking its files without running them, then running them in child
 * processes of this same executable. In the parent, run_candidate goes on past static_check when
 * there are no errors, writes the files to a temporary directory and has directory_run start a
 * harness child and, where there is a tests.py, a second child for the tests. Live code given as a
 * baseline is copied beside the candidate and goes through the same runs. In the child,
 * harness_main hands its arguments to the Python harness, whose exit code decides the verdict.
 */
#include "labs/evolution/runner.hpp"

#include <unistd.h>

#include <filesystem>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/scope.hpp"
#include "base/utf8.hpp"
#include "labs/evolution/store.hpp"
#include "safety/store_guard.hpp"
#include "script/host.hpp"

namespace qorvane::labs::evolution {
namespace {

// Both limits apply to each directory in turn, so a candidate with tests and a baseline can take
// up to 2 * (15 + 30) = 90 seconds.
constexpr Seconds harness_limit{15};
constexpr Seconds tests_limit{30};

std::string entry_of(std::string_view type) {
  if (type == "commands") return "commands.py";
  if (type == "loop") return "loop.py";
  return "main.py";
}

/// [line, message] when the source does not parse; parsing runs none of it.
Json syntax_error(const std::string& source, const std::string& path) {
  return script::imported("_evolution_harness", "syntax_error").call({source, path}).json();
}

// Adds at most one error, since text that does not parse ends the check early. A manifest without
// an entrypoint passes; one that names a file other than main.py does not.
void check_manifest(const Json& candidate, const std::string& content, Strings& errors) {
  Json manifest;
  try {
    manifest = Json::parse(content);
  } catch (const JsonError& error) {
    errors.push_back(fmt::format("extension.json: {}", error.what()));
    return;
  }
  const bool matches = manifest.is_object() && manifest["schemaVersion"].is_number() &&
                       manifest["schemaVersion"] == Json(1) && manifest["name"] == candidate["name"] &&
                       (!manifest.has("entrypoint") || manifest["entrypoint"] == Json("main.py"));
  if (!matches) errors.push_back("extension.json fields do not match candidate");
}

// Built up from an empty map, so other variables of the parent's are not handed on. One of the
// four that is unset stays unset instead of becoming empty.
env::Map child_environment() {
  env::Map environment;
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL"}) {
    if (const auto value = env::find(name)) environment[name] = *value;
  }
  environment["PYTHONPATH"] = data_path("python").native();
  vouch_for_data(data_path("python"));
  environment["QORVANE_EVOLUTION_TEST"] = "1";
  return environment;
}

/// A candidate is a model's code, so what its run changes of the stores is the model's, whoever asked for the run.
RunResult run_child(std::string_view mode, const std::string& kind, const Path& directory, Seconds limit) {
  // Has to live until run_process returns, since the child's writes happen during that call.
  const safety::store_guard::ModelCall guarded;
  return run_process(
      {executable_path().native(), std::string(harness_flag), std::string(mode), kind, directory.native()},
      {.cwd = directory, .environment = child_environment(), .timeout = limit});
}

Json tests_run(const Path& directory) {
  // Null means there were no tests, which directory_run keeps apart from tests that failed. A
  // tests.py that is a link counts as none.
  if (!is_file(directory / "tests.py") || is_link(directory / "tests.py")) return nullptr;
  const RunResult run = run_child("tests", "tests", directory, tests_limit);
  if (run.end == RunResult::End::timed_out) {
    return Json::object({{"passed", false}, {"returncode", -1}, {"output", "tests.py timed out"}});
  }
  return Json::object({{"passed", run.ok()},
                       {"returncode", run.status},
                       {"output", last_chars(decode_lossy(run.out + run.err), 8000)}});
}

Json directory_run(const std::string& kind, const Path& directory) {
  const RunResult run = run_child("harness", kind, directory, harness_limit);
  Json result;
  if (run.end == RunResult::End::timed_out) {
    result = Json::object({{"passed", false}, {"returncode", -1}, {"output", "test timed out"}});
  } else {
    // Thrown rather than reported, so that a child that did not run is not recorded as a candidate
    // that failed.
    if (run.end != RunResult::End::exited) throw Error("could not start the evolution harness: " + run.err);
    const std::string out = decode_lossy(run.out);
    Json line;
    if (run.status == 0) {
      // The candidate may print as well, so the answer is taken from the last line: "loading",
      // then {"a": 1}, gives {"a": 1}. A last line that is no object, such as 3, is replaced by
      // the end of the output. After a non-zero exit the result stays null.
      const Strings lines = split_lines(trim_right(out));
      line = lines.empty() ? Json() : Json::parse_or_null(lines.back());
      if (!line.is_object()) line = Json::object({{"output", last_chars(out, 2000)}});
    }
    result = Json::object({{"passed", run.status == 0},
                           {"returncode", run.status},
                           {"result", line},
                           {"output", last_chars(out + decode_lossy(run.err), 4000)}});
  }
  const Json tests = tests_run(directory);
  result.set("tests", tests);
  // Tests can turn a pass into a failure, but not the reverse.
  if (!tests.is_null() && !tests["passed"].truthy()) result.set("passed", false);
  return result;
}

// Joins the paths as they are, so static_check has to come first: it rules out paths that climb
// out of the directory and duplicates that would overwrite each other.
Path materialise(const Json& candidate, const Path& root) {
  const Path directory = root / or_default(candidate["name"].text(), candidate["target_type"].text());
  make_dirs(directory);
  for (const Json& file : candidate["files"].items()) {
    const Path target = directory / file["path"].text();
    make_dirs(target.parent_path());
    write_bytes(target, file["content"].text(), 0600);
  }
  return directory;
}

// Either kind of baseline ends up as a directory the harness can run: an extension is copied
// whole, with links kept as links, and a single file goes into a new directory under its own name.
Path copy_baseline(const Path& baseline, const Path& directory) {
  namespace fs = std::filesystem;
  make_dirs(directory.parent_path());
  if (is_dir(baseline)) {
    fs::copy(baseline, directory, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  } else {
    make_dirs(directory);
    fs::copy_file(baseline, directory / baseline.filename(), fs::copy_options::overwrite_existing);
  }
  return directory;
}

}  // namespace

StaticCheck static_check(const Json& candidate) {
  StaticCheck check;
  const Json& files = candidate["files"];
  if (!files.is_array() || files.items().empty()) return {false, {"candidate has no files"}};
  std::set<std::string> seen;
  for (const Json& file : files.items()) {
    const std::string path = file["path"].text();
    // A path refused here does not enter `seen`, so a required file may be reported as missing
    // too.
    if (!file.is_object() || !is_safe_relative_path(path)) {
      check.errors.push_back("candidate contains an invalid relative path");
      continue;
    }
    if (!seen.insert(path).second) check.errors.push_back("duplicate candidate path: " + path);
    if (!file["content"].is_string()) {
      check.errors.push_back(path + ": content must be text");
      continue;
    }
    const std::string& content = file["content"].str();
    if (path.ends_with(".py")) {
      if (const Json error = syntax_error(content, path); error.is_array()) {
        check.errors.push_back(fmt::format("{}:{}: {}", path, error[0].as_int(), error[1].text()));
      }
    }
    if (path == "extension.json") check_manifest(candidate, content, check.errors);
  }
  const std::string type = candidate["target_type"].text();
  if (type == "extension") {
    if (!seen.contains("extension.json")) check.errors.push_back("extension candidate is missing extension.json");
    if (!seen.contains("main.py")) check.errors.push_back("extension candidate is missing main.py");
  } else if (type == "commands" || type == "loop") {
    // The sets must be equal, so even an added tests.py is refused: {"loop.py", "tests.py"} is not
    // {"loop.py"}.
    if (seen != std::set{entry_of(type)}) {
      check.errors.push_back(fmt::format("{} candidate must contain only {}", type, entry_of(type)));
    }
  } else {
    check.errors.push_back("unknown target type: " + type);
  }
  check.ok = check.errors.empty();
  return check;
}

Json run_candidate(const Json& candidate, const std::optional<Path>& baseline) {
  const StaticCheck check = static_check(candidate);
  if (!check.ok) {
    return Json::object({{"static_passed", false},
                         {"static_errors", Json(Json::Array(check.errors.begin(), check.errors.end()))},
                         {"passed", false},
                         {"baseline", nullptr},
                         {"candidate", nullptr}});
  }
  const Path temp = make_temp_dir("qorvane-evolve-");
  // Set up before anything is written, so the files also go when directory_run throws.
  const ScopeExit cleanup([&] { remove_tree(temp); });
  const std::string kind = candidate["target_type"].text();
  const Path directory = materialise(candidate, temp / "candidate");
  const Json candidate_run = directory_run(kind, directory);
  Json baseline_run;
  if (baseline && entry_exists(*baseline)) {
    const Path copy = copy_baseline(*baseline, temp / "baseline" / directory.filename());
    // Both sides are measured by the candidate's tests; if it brings none, the baseline keeps its
    // own.
    if (is_file(directory / "tests.py")) {
      std::filesystem::copy_file(directory / "tests.py", copy / "tests.py",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    baseline_run = directory_run(kind, copy);
  }
  // The baseline's result is there for comparison and has no part in `passed`.
  return Json::object({{"static_passed", true},
                       {"static_errors", Json::array()},
                       {"baseline", baseline_run},
                       {"candidate", candidate_run},
                       {"passed", candidate_run["passed"].truthy()}});
}

// Exits with 2 for a wrong number of arguments, 1 for an exception and otherwise with what the
// Python main returns. The parent takes any code but 0 as a failure.
int harness_main(const Strings& arguments) {
  if (arguments.size() != 3) {
    write_all(STDERR_FILENO, "usage: qorvane-cli --evolution-harness <harness|tests> <kind> <directory>\n");
    return 2;
  }
  try {
    return static_cast<int>(script::imported("_evolution_harness", "main")
                                .call({arguments[0], arguments[1], arguments[2]})
                                .json()
                                .as_int());
  } catch (const std::exception& error) {
    write_all(STDERR_FILENO, fmt::format("{}\n", error.what()));
    return 1;
  }
}

}  // namespace qorvane::labs::evolution
