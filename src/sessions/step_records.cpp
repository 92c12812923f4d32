/*
 * Appends the texts of a step as one JSON line to the file of its session and agent, and later
 * finds the texts that bear on a question. Writing goes through texts_of, which cuts long texts,
 * to a single append; the first write in a process also sweeps the folder. Searching turns the
 * question into terms, scores the reasoning, the reply and the two texts of a call separately, and
 * quotes the best around their first term. The two sides meet in the file, so the keys that
 * texts_of writes must stay those that documents_of reads.
 */
#include "sessions/step_records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "base/data.hpp"
#include "base/file_mode.hpp"
#include "base/lists.hpp"
#include "base/regex.hpp"
#include "base/scope.hpp"
#include "base/sort.hpp"
#include "base/terms.hpp"
#include "base/utf8.hpp"
#include "foundation/json_store.hpp"
#include "runtime/session_id.hpp"
#include "sessions/files.hpp"

namespace qorvane::sessions::step_records {
namespace {

// Counted in characters, not bytes, and for one text; the truncation note comes on top.
constexpr size_t field_cap = 262144;
constexpr Seconds max_age = 30 * 24h;
constexpr size_t max_hits = 4;

Path record_dir() { return sessions_dir() / "records"; }

// A text has at least as many bytes as characters, so one within the cap in bytes passes without
// being counted. Of 262150 ASCII characters the first 262144 are kept, and the note says 6 more.
std::string capped(std::string_view text) {
  const size_t length = text.size() <= field_cap ? 0 : char_count(text);
  if (length <= field_cap) return std::string(text);
  return fmt::format("{}\n[record truncated: {} more characters]", first_chars(text, field_cap), length - field_cap);
}

// Blank texts get no key and the calls list appears with the first call, so a step with nothing to
// keep gives an empty object, which append_step does not write.
Json texts_of(const RecordedStep& step) {
  Json texts = Json::object();
  if (!is_blank(step.reasoning)) texts.set("reasoning", capped(step.reasoning));
  if (!is_blank(step.reply)) texts.set("reply", capped(step.reply));
  for (const RecordedCall& call : step.calls) {
    const std::string arguments = call.arguments.is_null() ? "{}" : call.arguments.text();
    texts.slot("calls").push_back(
        Json::object({{"name", call.name}, {"arguments", capped(arguments)}, {"output", capped(call.output)}}));
  }
  return texts;
}

/// One look at each file, by its name in the folder: there is a file for every session ever recorded.
void remove_old_records() {
  DIR* const folder = ::opendir(record_dir().c_str());
  if (!folder) return;
  const ScopeExit close([&] { ::closedir(folder); });
  const int at = ::dirfd(folder);
  // Age runs from the last modification, which an append renews, so a session still in use keeps
  // its old steps too.
  const double oldest_kept = unix_time() - static_cast<double>(max_age.count());
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(".jsonl") || entry->d_type == DT_LNK) continue;
    struct stat info{};
    // Some file systems leave d_type unknown, so links are ruled out again here, along with
    // whatever else is not a regular file.
    if (::fstatat(at, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9 < oldest_kept)
      ::unlinkat(at, entry->d_name, 0);
  }
}

/// Words, also those inside a compound such as "fs.read", and the pairs of adjacent Han characters.
Terms terms_of(const std::string& question) {
  const Json& words = data_json("patterns/recall_words.json");
  static const Strings stop_words = words["stop"].strings();
  static const Regex fillers(join(words["filler"].strings(), "|"));
  static const Regex token("[a-z0-9_]+(?:[./-][a-z0-9_]+)*");
  static const Regex joint("[./-]");

  Terms terms;
  const auto add_word = [&](const std::string& word, size_t least) {
    if (word.size() >= least && !has_item(stop_words, word)) terms.insert(word);
  };
  const std::string text = to_lower(question);
  // Of "fs.read" the whole is kept and the part "read", but not "fs", which is shorter than 3. A
  // plain two-letter word still gets in as a whole, unless it is a stop word.
  for (const std::string& whole : token.find_texts(text)) {
    add_word(whole, 2);
    for (const std::string& part : joint.split(whole)) add_word(part, 3);
  }
  // A filler becomes a space, not nothing, so that the characters on either side of it do not join
  // into a pair the question did not contain.
  for (const std::string& run : ideograph_runs(fillers.replace(text, " "))) add_character_pairs(terms, run);
  return terms;
}

struct Match {
  int64_t step = 0;
  size_t line = 0;
  std::string label;
  std::string text;
  size_t score = 0;
  size_t anchor = 0;  ///< the character at which the first term stands
};

// The texts are views into the entry, which must outlive the list.
std::vector<std::pair<std::string, std::string_view>> documents_of(const Json& entry) {
  std::vector<std::pair<std::string, std::string_view>> documents{{"reasoning", entry["reasoning"].str()},
                                                                  {"reply", entry["reply"].str()}};
  for (const Json& call : entry["calls"].items()) {
    const std::string name = call["name"].str_or("tool");
    documents.emplace_back(name + " call", call["arguments"].str());
    documents.emplace_back(name + " output", call["output"].str());
  }
  return documents;
}

void collect_matches(const Json& entry, size_t line, const Terms& terms, std::vector<Match>& matches) {
  // One term needs 1 hit, three need 2 and six need 3. No terms would need 0 and let every text
  // match, so search returns before that.
  const size_t needed = (2 * terms.size() + 4) / 5;  // two in five, rounded up
  for (const auto& [label, text] : documents_of(entry)) {
    const std::string lowered = to_lower(text);
    size_t score = 0;
    size_t first = lowered.size();
    for (const std::string& term : terms) {
      // A term counts once however often it occurs, also inside a longer word: "read" is found in
      // "thread". A missing one gives npos, the largest value, and leaves first as it was.
      const size_t at = lowered.find(term);
      score += at != lowered.npos;
      first = std::min(first, at);
    }
    if (score < needed) continue;
    matches.push_back(
        {entry["step"].as_int(), line, label, std::string(text), score, char_count(lowered.substr(0, first))});
  }
}

// A quarter of the size goes before the anchor, and near the end of the text the window slides
// back to stay full. With 1000 characters and size 400, anchor 500 gives 400 to 800 and anchor 950
// gives 600 to 1000.
std::string excerpt(const Match& match, size_t size) {
  const size_t length = char_count(match.text);
  const size_t end = std::min(length, match.anchor - std::min(match.anchor, size / 4) + size);
  const size_t start = end - std::min(end, size);
  return (start > 0 ? "…" : "") + slice_chars(match.text, start, end) + (end < length ? "…" : "");
}

}  // namespace

Path record_path(const std::string& session_id, const std::string& agent_id) {
  if (is_blank(session_id)) return {};
  const std::string agent = or_default(trim(agent_id), runtime::primary_agent_id);
  return record_dir() / fmt::format("{}__{}.jsonl", runtime::safe_id(session_id), runtime::safe_id(agent));
}

bool append_step(const std::string& session_id, const std::string& agent_id, const RecordedStep& step) {
  bool written = false;
  best_effort("save the step texts", [&] {
    const Path file = record_path(session_id, agent_id);
    const Json texts = texts_of(step);
    if (file.empty() || texts.empty()) return;
    static std::once_flag swept;
    std::call_once(swept, remove_old_records);
    written = foundation::append_json_line(
        file, Json::object({{"step", step.number}, {"ts", round_to(unix_time(), 3)}}).merge(texts));
    // The result is already set, so a failure here still reports the line as written.
    set_mode(record_dir(), 0700);
  });
  return written;
}

std::vector<Hit> search(const std::string& session_id, const std::string& agent_id, const std::string& question,
                        int64_t budget_chars) {
  const Path file = record_path(session_id, agent_id);
  const Terms terms = terms_of(question);
  if (terms.empty() || !is_file(file)) return {};

  std::vector<Match> best;
  std::ifstream in(file);
  size_t number = 0;
  for (std::string line; std::getline(in, line); ++number) {
    collect_matches(Json::parse_or_null(line), number, terms, best);
    // Equal scores go to the later line, and the stable sort keeps the order of texts within one.
    // Trimming after each line keeps the list small however long the file is.
    stable_sort_by(best, [](const Match& match) { return std::pair(match.score, match.line); }, std::greater());
    keep_first(best, max_hits);
  }
  std::vector<Hit> hits;
  for (const Match& match : best) {
    // Four matches and a budget of 4000 give 920 characters each. A budget of 1000 would give 170,
    // so the floor of 400 applies and the total exceeds the budget; the floor also keeps a
    // negative size out of the cast below.
    const int64_t size = std::max<int64_t>(400, budget_chars / std::ssize(best) - 80);
    hits.push_back({match.step, match.label, excerpt(match, static_cast<size_t>(size))});
  }
  return hits;
}

}  // namespace qorvane::sessions::step_records
