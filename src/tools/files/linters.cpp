/*
 * Runs an external formatter or checker on a file, chosen by its extension from a JSON registry.
 * `run` does the work for both: it loads the registry, takes the first listed program that is
 * installed and runs it in the file's directory. A missing registry, program or normal exit simply
 * yields no result, so callers carry on without one.
 */
#include "tools/files/linters.hpp"

#include <fmt/format.h>

#include "base/data.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "foundation/runtime_config.hpp"

namespace qorvane::tools {
namespace {

constexpr int64_t default_output_chars = 2000;
// 1,048,576 bytes bound what is kept while the program runs; the far smaller character limit is
// applied to the findings later.
constexpr size_t output_limit_bytes = 1 << 20;

struct Registry {
  std::string_view file;
  std::string_view table;
  Seconds default_timeout;

  const Json& load() const try { return data_json(file); } catch (const Error&) {
    // Static because a reference is returned. Lookups in it find no program, so an unreadable
    // registry acts like an empty one.
    static const Json empty;
    return empty;
  }
};

constexpr Registry formatters{"format_adapter/registry.json", "formatters", 15s};
constexpr Registry checkers{"diagnostics_adapter/registry.json", "checkers", 10s};

/// The command of the first installed program listed for the file's extension; empty when there is none.
Strings pick_command(const Json& table, const Path& path) {
  // The key is the extension with its dot, in lower case: "Main.PY" looks up ".py".
  for (const Json& entry : table[to_lower(path.extension().native())].items()) {
    if (!which(entry["bin"].str())) continue;
    Strings command = entry["cmd"].strings();
    // Replaced inside words already separated, so a path with spaces stays one argument.
    for (std::string& word : command) word = replace_all(word, "{file}", path.native());
    return command;
  }
  return {};
}

std::optional<RunResult> run(const Registry& registry, const Path& path) {
  const Json& document = registry.load();
  const Strings command = pick_command(document[registry.table], path);
  if (command.empty()) return std::nullopt;
  const Seconds timeout(document["timeout_seconds"].as_double(registry.default_timeout.count()));
  RunResult result =
      run_process(command, {.cwd = path.parent_path(), .timeout = timeout, .output_limit = output_limit_bytes});
  // A program that exits with a failure code still counts as a result; one stopped by the timeout
  // does not.
  if (result.end != RunResult::End::exited) return std::nullopt;
  return result;
}

std::string run_diagnostics(const Path& path) {
  const auto result = run(checkers, path);
  // Output of a checker that succeeds is ignored, warnings included.
  if (!result || result->ok()) return {};
  const std::string findings = trim(decode_lossy(join_present({result->out, result->err}, "\n")));
  return clip(findings, static_cast<size_t>(checkers.load()["max_output_chars"].as_int(default_output_chars)),
              "\n…(truncated)");
}

}  // namespace

// True says that the formatter ran to its exit, not that it succeeded.
bool run_formatter(const Path& path) { return foundation::config_flag("auto_format") && run(formatters, path); }

runtime::ToolResult attach_diagnostics(runtime::ToolResult result, const Path& path) {
  const std::string findings = run_diagnostics(path);
  if (findings.empty()) return result;
  result.set("diagnostics", findings);
  result.set("result", fmt::format("{}\n\n[DIAGNOSTICS — errors detected in your edit; fix them]\n{}",
                                   result["result"].str(), findings));
  return result;
}

}  // namespace qorvane::tools
