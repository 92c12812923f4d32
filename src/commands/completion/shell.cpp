#include "commands/completion/shell.hpp"

#include <map>

#include "base/data.hpp"
#include "base/locked.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "commands/completion/typed_words.hpp"
#include "foundation/runtime_config.hpp"
#include "safety/input_classification.hpp"
#include "safety/trust_store.hpp"

namespace qorvane::commands {
namespace {

constexpr Seconds probe_timeout = 800ms;

/// Remembers each answer for a while.
template <class Key, class Value>
class TimedCache {
 public:
  explicit TimedCache(Seconds lifetime) : lifetime_(lifetime) {}

  Value get(const Key& key, const std::function<Value()>& compute) {
    const auto entries = entries_.lock();
    std::erase_if(*entries, [](const auto& entry) { return entry.second.fresh_until.expired(); });
    if (!entries->contains(key)) entries->emplace(key, Entry{compute(), Deadline(lifetime_)});
    return entries->at(key).value;
  }

 private:
  struct Entry {
    Value value;
    Deadline fresh_until;
  };
  Seconds lifetime_;
  Locked<std::map<Key, Entry>> entries_;
};

Strings command_words() {
  static TimedCache<std::string, Strings> by_search_path(5s);
  return by_search_path.get(env::get("PATH"), [] {
    Strings words;
    std::ranges::set_union(safety::list_path_commands(), safety::shell_builtins(), std::back_inserter(words));
    return words;
  });
}

bool is_trusted(const Path& directory) {
  static TimedCache<Path, bool> verdicts(5s);
  return verdicts.get(directory, [&] { return safety::trust::project_status(directory).trusted; });
}

Strings run_probe(const Strings& words, const Path& directory) {
  const Path probe_file = data_path("shell_probe/complete_probe.sh");
  // bash is given the very bytes that were vouched for: a process left running could change the file before bash
  // opened it again.
  const std::optional<std::string> probe_text = read_vouched_data(probe_file);
  if (!probe_text) return {};
  Strings argv{"bash", "--norc", "--noprofile", "-c", *probe_text, probe_file};
  argv.insert(argv.end(), words.begin(), words.end());
  const RunResult probe = run_process(
      argv, {.cwd = directory, .extra_env = {{"BASH_COMPLETION_USER_FILE", "/dev/null"}}, .timeout = probe_timeout});
  Strings candidates;
  if (probe.end != RunResult::End::exited || !is_valid_utf8(probe.out)) return candidates;
  for (const std::string_view line : line_views(probe.out)) {
    if (!is_blank(line)) candidates.push_back(trim(line));
  }
  return unique_items(candidates);
}

/// Some definitions evaluate the words before the cursor, which would run what the user has only typed.
bool could_run_code(const std::string& word) { return word.find_first_of("$`();|&<>") != word.npos; }

/// What the definition offers for the words and the fragment. It is asked for the fragment's directory alone, so
/// that one answer serves every name typed in it.
Strings probe_subcommands(Strings words, const std::string& fragment, const Path& directory) {
  static TimedCache<std::pair<Strings, Path>, Strings> answers(30s);
  const bool known = has_item(safety::shell_builtins(), words.front()) || safety::cached_which(words.front());
  words.push_back(fragment.substr(0, fragment.rfind('/') + 1));
  if (!known || std::ranges::any_of(words, could_run_code)) return {};
  return answers.get({words, directory}, [&] { return run_probe(words, directory); });
}

/// Each word that fits, in place of the whole fragment as typed. Arguments are quoted as the fragment began; a
/// command's name, such as `[`, goes in as it is.
tui::Completions entries_where(const Strings& words, const TypedWords& typed,
                               const std::function<bool(const std::string&)>& fits, bool quoted = true) {
  tui::Completions entries;
  for (const std::string& word : words) {
    if (!fits(word)) continue;
    entries.push_back(
        {.text = quoted ? quoted_like(typed, word) : word, .replaces = typed.fragment.size(), .display = word});
  }
  return entries;
}

tui::Completions complete_path(const TypedWords& typed) {
  const std::string directory = typed.value.substr(0, typed.value.rfind('/') + 1);
  const std::string start = typed.value.substr(directory.size());
  tui::Completions entries;
  for (const Path& entry : list_dir(expand_user(or_default(directory, ".")))) {
    std::string name = entry.filename();
    if (!name.starts_with(start)) continue;
    if (is_dir(entry)) name += '/';
    entries.push_back(
        {.text = quoted_like(typed, directory + name), .replaces = typed.fragment.size(), .display = name});
  }
  return entries;
}

}  // namespace

tui::Completions complete_shell_line(const TypedWords& typed, tui::CompletionTrigger trigger) {
  const bool asked = trigger == tui::CompletionTrigger::tab;
  const std::string& fragment = typed.value;
  if (!asked && !foundation::config_flag("shell_command_completion")) return {};
  if (typed.complete.empty()) {
    if (!asked && char_count(fragment) < 2) return {};
    return entries_where(
        command_words(), typed,
        [start = to_lower(fragment)](const auto& word) { return to_lower(word).starts_with(start); }, false);
  }
  const Path directory = current_dir();
  if (!asked && !is_trusted(directory)) return {};
  const tui::Completions entries = entries_where(probe_subcommands(typed.complete, fragment, directory), typed,
                                                 [&](const auto& word) { return word.starts_with(fragment); });
  return entries.empty() && asked ? complete_path(typed) : entries;
}

}  // namespace qorvane::commands
