#include "commands/completion/completer.hpp"

#include <set>

#include "commands/completion/shell.hpp"
#include "commands/completion/typed_words.hpp"
#include "commands/registry.hpp"

namespace qorvane::commands {
namespace {

/// A source that fails adds nothing, and the others still count.
void collect(Candidates& rows, const std::function<Candidates()>& source) {
  best_effort("gather completion rows", [&] { std::ranges::move(source(), std::back_inserter(rows)); });
}

Candidates command_names() {
  Candidates rows;
  for (const CommandSpec* spec : offered_commands()) {
    for (const std::string& name : spec->all_names()) rows.push_back({name, spec->description});
  }
  collect(rows, added_commands);
  std::ranges::sort(rows, {}, &CompletionSpec::value);
  return rows;
}

Candidates argument_rows(const std::string& name, const Strings& words, const std::string& fragment) {
  Candidates rows;
  const CommandSpec* spec = find_command_spec(name);
  if (const Command* command = spec ? find_command(*spec) : nullptr) {
    if (words.empty() && command->offers_subcommands) rows = spec->contextual_completions;
    for (const CompletionRule& rule : command->completions) {
      if (rule.matches(words)) collect(rows, [&] { return rule.provider(fragment, words); });
    }
    return rows;
  }
  for (const auto& source : command_sources()) {
    collect(rows, [&] { return source->subcommands(name, words); });
    collect(rows, [&] { return source->arguments(name, fragment, words); });
  }
  return rows;
}

/// A row such as "<provider>" only says what is expected here.
bool is_hint(const CompletionSpec& row) { return row.value.starts_with('<') && row.value.ends_with('>'); }

/// The rows that go on from the fragment, each once. One that is typed out already moves on to the next word.
tui::Completions entries_for(const Candidates& rows, const std::string& fragment) {
  const std::string wanted = case_fold(fragment);
  std::set<std::string_view> offered;
  tui::Completions entries;
  for (const CompletionSpec& row : rows) {
    const std::string folded = case_fold(row.value);
    if ((is_hint(row) ? !fragment.empty() : !folded.starts_with(wanted)) || !offered.insert(row.value).second) continue;
    const bool finished = folded == wanted && !row.value.ends_with('/');
    entries.push_back({.text = is_hint(row) ? "" : row.value + (finished ? " " : ""),
                       .replaces = fragment.size(),
                       .display = row.value,
                       .description = row.description});
  }
  return entries;
}

}  // namespace

tui::Completions complete_input(const std::string& text, tui::CompletionTrigger trigger) {
  if (!trim_view(text).starts_with('/')) {
    const TypedWords typed = TypedWords::of_shell(text);
    if (typed.complete.empty() && typed.fragment.empty()) return {};
    return complete_shell_line(typed, trigger);
  }
  const TypedWords typed = TypedWords::of(text);
  if (typed.complete.empty() && typed.fragment.empty()) return {};
  if (typed.complete.empty()) return entries_for(command_names(), typed.fragment);
  const Strings arguments(typed.complete.begin() + 1, typed.complete.end());
  return entries_for(argument_rows(to_lower(typed.complete.front()), arguments, typed.fragment), typed.fragment);
}

}  // namespace qorvane::commands
