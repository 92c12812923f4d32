/*
 * Judges a task by its wording, through a table of named patterns that is loaded once, on first
 * use. `classify_task` picks the strategy, and `split_by_wording` cuts the task with the break
 * pattern that belongs to it. `parse_subtask_json` reads the pieces out of a model's reply
 * instead. Both splitters return an empty list when they find nothing usable.
 */
#include "agents/supervision/task_shape.hpp"

#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "safety/pattern_table.hpp"

namespace qorvane::agents::supervision::auto_pilot {
namespace {

constexpr size_t max_question_chars = 200;
constexpr size_t min_parallel_chars = 100;
constexpr size_t max_pieces = 6;

const safety::PatternTable& patterns() {
  static const safety::PatternTable table("patterns/auto_pilot.txt");
  return table;
}

bool has_phases(std::string_view task) {
  if (patterns().find_all("sequence_marker", task).size() < 2) return false;
  // The verbs are lowercased into a set, so "Run … then run" has one verb and no phases.
  std::set<std::string> verbs;
  for (const auto& verb : patterns().find_all("action_verb", task)) verbs.insert(to_lower(verb.view()));
  return verbs.size() >= 2;
}

bool has_parts(std::string_view task) {
  return char_count(task) > min_parallel_chars && patterns().find_all("reference", task).size() >= 2 &&
         patterns().test("conjunction", task);
}

/// As JSON, then with single quotes for double ones, then without trailing commas.
std::optional<Strings> read_text_list(const std::string& candidate) {
  static const Regex trailing_comma(R"(,\s*([}\]]))");
  for (const std::string& text :
       {candidate, replace_all(candidate, "'", "\""), trailing_comma.replace(candidate, "$1")}) {
    const auto list = Json::try_parse(text);
    // An empty array passes too, and its empty list ends the search in `parse_subtask_json`.
    if (list && std::ranges::all_of(list->items(), &Json::is_string)) return list->strings();
  }
  return std::nullopt;
}

}  // namespace

Strategy classify_task(std::string_view task, bool has_active_workflow) {
  if (has_active_workflow) return Strategy::pipeline;
  task = trim_view(task);
  // The order of the tests decides. A question of 199 characters is simple even if it speaks of
  // monitoring, while one of 200 goes on to the tests below.
  if (char_count(task) < max_question_chars && patterns().test("question", task)) return Strategy::simple;
  if (patterns().test("monitoring", task)) return Strategy::monitor;
  if (has_phases(task)) return Strategy::pipeline_hint;
  return has_parts(task) ? Strategy::parallel_hint : Strategy::simple;
}

Strings split_by_wording(std::string_view task, Strategy strategy) {
  const bool phased = strategy == Strategy::pipeline_hint;
  const size_t too_short = phased ? 10 : 15;
  Strings pieces;
  for (const std::string& piece : patterns().one(phased ? "phase_break" : "part_break").split(task)) {
    // Pieces that are too short are dropped, not joined to a neighbour, and so are those after the
    // sixth.
    if (char_count(trim_view(piece)) > too_short && pieces.size() < max_pieces) pieces.push_back(trim(piece));
  }
  return pieces.size() >= 2 ? pieces : Strings();
}

Strings parse_subtask_json(std::string_view reply) {
  static const Regex fenced(R"(```(?:json)?\s*(\[.*?\])\s*```)", Regex::dotall);
  static const Regex longest(R"((\[.*\]))", Regex::dotall);
  static const Regex shortest(R"((\[.*?\]))", Regex::dotall);
  static const Regex quoted(R"(["']([^"']{4,})["'])");
  // The shortest match helps where a later bracket spoils the longest: in `["a"] see [1]` the
  // longest runs to the final bracket and is no JSON, but the shortest is `["a"]`.
  for (const Regex* pattern : {&fenced, &longest, &shortest}) {
    const auto candidate = pattern->search(reply);
    if (auto list = candidate ? read_text_list(candidate->str(1)) : std::nullopt) return *list;
  }
  Strings phrases;
  for (const auto& match : quoted.find_all(reply)) phrases.push_back(match.str(1));
  return phrases.size() >= 2 ? phrases : Strings();
}

}  // namespace qorvane::agents::supervision::auto_pilot
