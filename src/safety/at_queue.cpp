/*
 * Drives the at queue and the crontab through their command-line programs, each call limited to
 * five seconds. Jobs are parsed out of the atq listing, and the id and time found there are what
 * the calls that show, remove or resubmit a job take.
 */
#include "safety/at_queue.hpp"

#include <ctime>

#include "base/process.hpp"
#include "base/text.hpp"

namespace qorvane::safety::at_queue {

std::vector<Job> jobs() {
  const RunResult listed = run_process({"atq"}, {.timeout = 5s});
  std::vector<Job> found;
  for (const std::string& line : split_lines(listed.out)) {
    // "<id>\t<weekday> <month> <day> <time> <year> <queue> <user>"
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) continue;
    const Strings words = split_words(line.substr(tab + 1));
    // Five words make up the time, and the queue and user after them are dropped: "7<tab>Wed Dec
    // 30 06:57:00 2026 a ann" gives id "7" and when "Wed Dec 30 06:57:00 2026".
    if (words.size() < 5) continue;
    found.push_back({.id = line.substr(0, tab), .when = join(Strings(words.begin(), words.begin() + 5), " ")});
  }
  return found;
}

std::string script_of(const std::string& id) { return run_process({"at", "-c", id}, {.timeout = 5s}).out; }

bool remove(const std::string& id) { return run_process({"atrm", id}, {.timeout = 5s}).ok(); }

bool submit(const Path& script, const std::string& when) {
  std::tm time{};
  // Reads the form that jobs() returns and turns it into the stamp for -t: "Wed Dec 30 06:57:00
  // 2026" becomes 202612300657.00. Text that doesn't parse submits nothing.
  if (!::strptime(when.c_str(), "%a %b %d %H:%M:%S %Y", &time)) return false;
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M.%S", &time) == 0) return false;
  return run_process({"at", "-f", script.native(), "-t", stamp}, {.timeout = 5s}).ok();
}

}  // namespace qorvane::safety::at_queue

namespace qorvane::safety::crontab {

std::optional<std::string> read() {
  RunResult listed = run_process({"crontab", "-l"}, {.timeout = 5s});
  return listed.ok() ? std::optional(std::move(listed.out)) : std::nullopt;
}

bool write(const std::optional<std::string>& lines) {
  // No value removes the crontab, while an empty string still installs one without lines.
  if (!lines) return run_process({"crontab", "-r"}, {.timeout = 5s}).ok();
  return run_process({"crontab", "-"}, {.input = *lines, .timeout = 5s}).ok();
}

}  // namespace qorvane::safety::crontab
