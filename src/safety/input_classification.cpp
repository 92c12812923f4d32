#include "safety/input_classification.hpp"

#include <unistd.h>

#include "base/clock.hpp"
#include "base/data.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "safety/interactive_commands.hpp"
#include "safety/shell_syntax.hpp"

namespace qorvane::safety {
namespace {

const Json& word_set(std::string_view name) { return data_json("safety/command_words.json")[name]; }
bool in_set(std::string_view name, std::string_view word) { return has_item(word_set(name).items(), Json(word)); }

/// Answers from the file system, kept briefly.
template <class Answer>
class RecentAnswers {
 public:
  Answer get(const std::string& question, const std::function<Answer()>& look_up) {
    if (const auto known = entries_.lock(); known->contains(question) && !known->at(question).expiry.expired()) {
      return known->at(question).answer;
    }
    Answer answer = look_up();
    const auto known = entries_.lock();
    known->insert_or_assign(question, Entry{Deadline(lifetime), answer});
    if (known->size() > sweep_above)
      std::erase_if(*known, [](const auto& entry) { return entry.second.expiry.expired(); });
    return answer;
  }

 private:
  static constexpr Seconds lifetime = 10s;
  static constexpr size_t sweep_above = 4096;
  struct Entry {
    Deadline expiry;
    Answer answer;
  };
  Locked<std::unordered_map<std::string, Entry>> entries_;
};

bool names_command(const std::string& word) { return in_set("builtins", word) || cached_which(word); }

/// An option, shell syntax, a path, a file name or a number: nothing a sentence would hold.
bool looks_like_argument(const std::string& word) {
  return word.starts_with('-') || word.find_first_of("|<>;&$`()=*~%{}\\/") != word.npos ||
         contains(trim(word, ".,!?;:"), ".") || is_digits(word) || cached_exists(word);
}

/// The words from the real program on, behind assignments and wrappers such as `sudo`.
std::span<const std::string> from_program(std::span<const std::string> words) {
  while (!words.empty()) {
    const bool wrapper = words.size() > 1 && in_set("wrappers", words[0]);
    if (!wrapper && !syntax::is_assignment(words[0])) break;
    const bool has_duration = words[0] == "timeout" && words[1].find_first_of("0123456789.") == 0;
    words = words.subspan(has_duration ? 2 : 1);
  }
  return words;
}

}  // namespace

std::string extract_first_word(std::string_view line) {
  const Strings words = split_words(line, 1);
  return words.empty() ? "" : trim(words.front(), "'\"`;&|");
}

bool is_system_command(std::string_view line) {
  const std::string word = extract_first_word(line);
  return !(in_set("ambiguous", word) && is_prose_input(line)) && names_command(word);
}

bool is_prose_input(std::string_view line) {
  const Strings words = split_words(line);
  if (words.size() <= 2) return false;
  const auto rest = std::span(words).subspan(1);
  return std::ranges::none_of(rest, looks_like_argument) &&
         !(in_set("lookup", words.front()) && std::ranges::all_of(rest, names_command));
}

bool needs_tty_passthrough(std::string_view line) {
  const Strings all_words = split_words(line);
  const auto words = from_program(all_words);
  if (words.empty() || !get_interactive_commands().contains(words.front())) return false;
  if (!in_set("interpreters", words.front())) return true;
  for (const auto& word : words.subspan(1)) {
    if (!word.starts_with('-')) break;
    if (in_set("one_shot_flags", split_once(word, "=").first)) return false;
  }
  return true;
}

std::optional<Path> cached_which(const std::string& word) {
  static RecentAnswers<std::optional<Path>> answers;
  return word.empty() ? std::nullopt : answers.get(word, [&] { return which(word); });
}

bool cached_exists(const std::string& word) {
  static RecentAnswers<bool> answers;
  const Path path = current_dir() / word;
  return !word.empty() && answers.get(path, [&] { return path_exists(path); });
}

const Strings& shell_builtins() {
  static const Strings builtins = word_set("builtins").strings();
  return builtins;
}

bool is_user_facing_command_name(std::string_view name) {
  size_t at = 0;
  return char_count(name) >= 2 && !is_upper(next_char(name, at)) && !contains_any(name, {".", ":"}) &&
         !starts_with_any(name, {"_", "systemd-", "dbus-", "ksvgtop"});
}

Strings list_path_commands() {
  std::set<std::string> names;
  for (const auto& directory : unique_items(split(env::get("PATH"), ":"))) {
    if (directory.empty()) continue;
    for (const Path& entry : list_dir(directory)) {
      const std::string name = entry.filename();
      if (!is_user_facing_command_name(name) || names.contains(name)) continue;
      if (is_file(entry) && ::access(entry.c_str(), X_OK) == 0) names.insert(name);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace qorvane::safety
