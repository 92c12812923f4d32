/*
 * Turns a finished tool call into one labelled training sample and appends it to the tool signal
 * log. The argument that best describes the call is redacted, then cut, and the logged text and
 * the pattern features are both taken from that shortened form. The path features come from the
 * raw arguments, but leave as flags and a count, so the path itself is not logged through them.
 * Flags in the result decide the label before message patterns do.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "memory/signals/signal_log.hpp"
#include "memory/signals/tool_signals.hpp"
#include "runtime/tool.hpp"
#include "safety/pattern_table.hpp"

namespace qorvane::memory::precheck {
namespace {

constexpr size_t max_salient_chars = 400;

// Loaded on the first call and kept for the life of the process. The redaction masks and the
// outcome labels are looked up in this same table.
const safety::PatternTable& patterns() {
  static const safety::PatternTable table("patterns/tool_samples.txt");
  return table;
}

// The first key in this order with a non-blank value wins: a call with both "command" and "path"
// is represented by its command. With none of them, the whole arguments are dumped as JSON.
std::string salient_text(const Json& arguments) {
  for (const char* key : {"command", "cmd", "input", "pattern", "path", "query", "url", "name"}) {
    if (!is_blank(arguments[key].str())) return trim(arguments[key].str());
  }
  return arguments.dump();
}

std::string path_argument(const Json& arguments) {
  for (const char* key : {"path", "file", "filename", "target"}) {
    if (!arguments[key].str().empty()) return arguments[key].str();
  }
  return "";
}

/// Known before the call runs, as they must be for a prediction.
Json features(const Json& arguments, const std::string& salient) {
  // The word boundaries keep "rm" from matching inside "format", while an option such as "--rm"
  // still counts.
  static const Regex sudo(R"(\bsudo\b)");
  static const Regex rm(R"(\brm\b)");
  const std::string path = path_argument(arguments);
  // The depth is a count of slashes: "a/b.py" gives 1 and "/a/b.py" gives 2.
  return Json::object({{"n_args", arguments.size()},
                       {"salient_len", char_count(salient)},
                       {"has_path", !path.empty()},
                       {"path_depth", count_of(path, "/")},
                       {"is_abs_path", starts_with_any(path, {"/", "~"})},
                       {"has_glob", contains_any(salient, {"*", "?", "["})},
                       {"has_pipe", contains(salient, "|")},
                       {"has_redirect", contains(salient, ">")},
                       {"has_sudo", sudo.test(salient)},
                       {"has_rm", rm.test(salient)},
                       {"has_old_string", arguments.has("old_string")},
                       {"has_new_string", arguments.has("new_string")}});
}

}  // namespace

std::string redact(std::string text) {
  // Each mask works on the text that the masks before it have already changed, so their order
  // matters.
  for (const char* mask : {"EMAIL", "KEY", "HEX", "B64"}) {
    for (const Regex& pattern : patterns().all(mask)) text = pattern.replace(text, fmt::format("<{}>", mask));
  }
  const std::string home = user_home();
  // A home of "/" is left alone, since replacing it would turn every slash into "~".
  return home.size() > 1 ? replace_all(text, home, "~") : text;
}

// The first match decides. A message that fits both "permission" and "not_found" is labelled
// "permission", and a non-zero return code counts only after all five labels have failed to match.
// A missing return code is taken as 0.
std::string_view classify_outcome(const Json& result, std::optional<int64_t> returncode) {
  if (result["ok"].truthy()) return "ok";
  if (result[runtime::result_flag::user_denied].truthy()) return "permission";
  const std::string message = to_lower(or_default(result["error"].text(), result["output"].text()));
  for (const std::string_view label : {"permission", "not_found", "conflict", "bad_args", "timeout"}) {
    if (patterns().test(label, message)) return label;
  }
  return returncode.value_or(0) != 0 || patterns().test("crash", message) ? "runtime_error" : "other";
}

void record_sample(const FinishedCall& call) {
  // A call blocked as a repeat leaves no sample.
  if (call.result[runtime::result_flag::repeat_blocked].truthy()) return;
  best_effort("log a tool signal", [&] {
    // Redaction comes before the cut, because a secret split at character 400 might no longer
    // match its pattern.
    const std::string salient = first_chars(redact(salient_text(call.arguments)), max_salient_chars);
    signal_log::append(log_filename, Json::object({{"v", signal_log::schema_version},
                                                   {"ts", signal_log::timestamp()},
                                                   {"tool", call.tool},
                                                   {"text", fmt::format("{} | {}", call.tool, salient)},
                                                   {"feats", features(call.arguments, salient)},
                                                   {"label", classify_outcome(call.result, call.returncode)},
                                                   {"rc", call.returncode},
                                                   {"elapsed", round_to(call.elapsed.count(), 3)},
                                                   {"session_id", call.run.session_id},
                                                   {"run_id", call.run.run_id},
                                                   {"loop", call.step}}));
  });
}

}  // namespace qorvane::memory::precheck
