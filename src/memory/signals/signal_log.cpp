/*
 * Gives the capture logs their common record fields, redaction and way to disk. Appending writes a
 * record as it stands, so callers must redact free text beforehand.
 */
#include "memory/signals/signal_log.hpp"

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "foundation/project.hpp"
#include "safety/redactor.hpp"

namespace qorvane::memory::signal_log {

bool switched_on(const std::string& variable) {
  // Case and surrounding blanks do not matter: " TRUE " switches on, but "on" does not.
  return is_one_of(to_lower(trim(env::get(variable))), {"1", "true", "yes"});
}

double timestamp() { return round_to(unix_time(), 3); }

Json new_record(std::string_view kind) {
  return Json::object({{"v", schema_version}, {"kind", kind}, {"ts", timestamp()}});
}

std::string redacted(std::string_view text, size_t limit) {
  // Scrubs the whole text before cutting, so that no secret is split at the limit and missed.
  return first_chars(safety::scrub_text(text, {.enforce = true, .capture = false}).text, limit);
}

bool append(std::string_view filename, const Json& record) {
  // Stays false if the write fails before it can report a result.
  bool written = false;
  best_effort("append to the signal log",
              [&] { written = foundation::append_json_line(foundation::ensure_project_dir() / filename, record); });
  return written;
}

}  // namespace qorvane::memory::signal_log
