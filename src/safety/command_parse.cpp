#include "safety/command_parse.hpp"

#include "base/regex.hpp"
#include "base/shell_words.hpp"
#include "safety/shell_syntax.hpp"

namespace qorvane::safety {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

constexpr int deepest_level = 4;
/// Bytes of nested text and variable values that one line may cost; both can multiply at each level.
constexpr size_t work_allowance = 1 << 20;

bool is_shell(std::string_view program) {
  return is_one_of(program, {"sh", "ash", "ksh", "zsh", "bash", "dash", "busybox"});
}
bool runs_its_input(const Segment& segment) { return is_shell(segment.program) || segment.program == "eval"; }
bool has_substitution(std::string_view word) { return contains_any(word, {"$(", "`"}); }
bool is_option(const std::string& word) { return word.starts_with('-'); }

/// The shell's own words that a command follows directly.
bool is_keyword(const std::string& word) {
  return is_one_of(word, {"{", "!", "if", "then", "elif", "else", "while", "until", "do", "time"});
}

struct Reference {
  size_t start = 0;
  size_t end = 0;
  std::string_view name;
};

/// The first `$NAME` or `${NAME}` at or after `from`.
std::optional<Reference> find_reference(std::string_view word, size_t from = 0) {
  for (size_t at = word.find('$', from); at != word.npos; at = word.find('$', at + 1)) {
    const size_t braces = word.substr(at + 1).starts_with('{') ? 1 : 0;
    const size_t start = at + 1 + braces;
    const size_t length = syntax::name_length(word.substr(start));
    if (length == 0 || (braces > 0 && !word.substr(start + length).starts_with('}'))) continue;
    return Reference{at, start + length + braces, word.substr(start, length)};
  }
  return std::nullopt;
}

/// `-c`, alone or at the end of a cluster such as `-lc`.
bool takes_command_string(const std::string& word) {
  return word == "--command" || (is_option(word) && !word.starts_with("--") && word.ends_with('c'));
}

bool is_xargs_option_with_value(std::string_view word) {
  if (!word.starts_with("--")) return word.find_first_of("aEILnPsd") == word.size() - 1;
  return is_one_of(word, {"--arg-file", "--delimiter", "--max-args", "--max-chars", "--max-procs"});
}

/// An option of `timeout`, `nice` or `stdbuf`, or its value: a number, a signal or a buffering mode.
bool is_launcher_setting(const std::string& word) {
  static const Regex setting(R"(-.*|[\d.]+[a-zA-Z]*|[A-Z]+\d?|\$\w+)");
  return setting.full_match(word).has_value();
}

/// The command line that a shell, `eval` or a launcher is given to run; empty for other programs.
std::string payload_of(std::string_view program, const Strings& arguments) {
  auto word = arguments.begin();
  const auto end = arguments.end();
  if (is_shell(program)) {
    word = std::find_if(word, end, takes_command_string);
    return end - word > 1 ? *(word + 1) : "";
  }
  if (program == "eval") return join(arguments, " ");
  if (program == "xargs") {
    while (word != end && is_option(*word)) word += is_xargs_option_with_value(*word) && word + 1 != end ? 2 : 1;
  } else if (is_one_of(program, {"timeout", "nice", "stdbuf"})) {
    word = std::find_if_not(word, end, is_launcher_setting);
  } else if (is_one_of(program, {"env", "exec", "nohup", "setsid", "command"})) {
    while (word != end && (is_option(*word) || (program == "env" && syntax::is_assignment(*word)))) ++word;
  } else {
    return "";
  }
  // A launcher passes its words on as they are, so the script in `env sh -c '...'` stays one word.
  return shell_join(Strings(word, end));
}

/// Analyses one level of text. Each level has variables of its own.
class Analyzer {
 public:
  Analyzer(int level, size_t& allowance) : level_(level), allowance_(allowance) {}

  Analysis run(std::string_view command) && {
    const syntax::Script script = syntax::strip_heredocs(command);
    for (const auto& group : syntax::split_groups(script.text)) add_group(group);
    const auto nested = syntax::nested_commands(script.text);
    for (const auto body : nested.subshells) descend(body);
    for (const auto& heredoc : script.heredocs) {
      if (!heredoc.expands) continue;
      for (const auto body : syntax::heredoc_substitutions(heredoc.body)) descend(body, Risk::command_substitution);
    }
    if (std::ranges::any_of(result_.segments, runs_its_input)) add_shell_input(script);
    for (const auto body : nested.substitutions) descend(body, Risk::command_substitution);
    return std::move(result_);
  }

 private:
  void add_group(const syntax::WordGroup& group) {
    auto word = group.words.begin();
    for (; word != group.words.end() && syntax::is_assignment(*word); ++word) assign(*word);
    if (word == group.words.end()) return;

    Segment segment{.raw = join(group.words, " ")};
    const std::string name = resolve_program(*word, segment);
    Strings arguments;
    while (++word != group.words.end()) {
      const std::string argument = expand(*word);
      if (has_substitution(argument)) segment.risks.insert(Risk::command_substitution);
      arguments.push_back(has_substitution(argument) ? argument : syntax::unquote(argument));
    }
    segment.command = trim(name + " " + join(arguments, " "));
    if (group.piped && runs_its_input(segment)) segment.risks.insert(Risk::shell_wrapper);

    const std::string payload = payload_of(segment.program, arguments);
    result_.risks.insert(segment.risks.begin(), segment.risks.end());
    result_.segments.push_back(std::move(segment));
    descend(payload, Risk::shell_wrapper);

    const auto behind_keywords = std::ranges::find_if_not(group.words, is_keyword);
    if (behind_keywords != group.words.begin())
      descend(expand(join(std::span(behind_keywords, group.words.end()), " ")));
  }

  void assign(std::string_view word) {
    const auto [name, written] = split_once(word, "=");
    const std::string value = syntax::unquote(written);
    if (has_substitution(value)) {
      variables_.erase(name);
    } else {
      variables_[name] = value;
    }
  }

  /// Fills in the program and its risks, and returns what the canonical command starts with.
  std::string resolve_program(std::string_view written, Segment& segment) {
    const std::string expanded = expand(written);
    std::string name = syntax::unquote(expanded);
    if (name != written && find_reference(written)) segment.risks.insert(Risk::indirect_command);
    if (has_substitution(expanded)) {
      segment.risks.insert({Risk::command_substitution, Risk::unresolved_command});
    } else if (find_reference(expanded)) {
      segment.risks.insert({Risk::indirect_command, Risk::unresolved_command});
    } else {
      segment.program = name.erase(0, name.rfind('/') + 1);
    }
    return name;
  }

  std::string expand(std::string_view word) {
    std::string out;
    size_t done = 0;
    for (auto reference = find_reference(word); reference; reference = find_reference(word, reference->end)) {
      const auto known = variables_.find(reference->name);
      if (known == variables_.end() || !afford(known->second.size())) continue;
      out.append(word.substr(done, reference->start - done)).append(known->second);
      done = reference->end;
    }
    return out.append(word.substr(done));
  }

  /// With a shell on the line, whatever could be its input is inspected, piped into it or not.
  void add_shell_input(const syntax::Script& script) {
    for (const auto& heredoc : script.heredocs) descend(heredoc.body, Risk::shell_wrapper);
    Strings printed;
    for (const Segment& segment : result_.segments) {
      if (is_one_of(segment.program, {"echo", "printf", "cat"}))
        printed.push_back(split_once(segment.command, " ").second);
    }
    for (const auto& text : printed) descend(text);
  }

  void descend(std::string_view text, std::optional<Risk> risk = {}) {
    if (is_blank(text)) return;
    if (risk) result_.risks.insert(*risk);
    if (level_ == deepest_level) {
      result_.risks.insert(Risk::unresolved_command);
    } else if (afford(text.size())) {
      Analysis inner = Analyzer(level_ + 1, allowance_).run(text);
      std::ranges::move(inner.segments, std::back_inserter(result_.segments));
      result_.risks.merge(inner.risks);
    }
  }

  /// What is too much to look into counts as unknown.
  bool afford(size_t bytes) {
    if (bytes > allowance_) {
      result_.risks.insert(Risk::unresolved_command);
      return false;
    }
    allowance_ -= bytes;
    return true;
  }

  int level_;
  size_t& allowance_;
  Variables variables_;
  Analysis result_;
};

}  // namespace

Strings Analysis::commands() const {
  Strings found;
  for (const Segment& segment : segments) {
    if (!segment.command.empty()) found.push_back(segment.command);
  }
  return found;
}

Analysis analyze(std::string_view command) {
  size_t allowance = work_allowance;
  return Analyzer(0, allowance).run(command);
}

Strings effective_commands(std::string_view command, const Analysis& analysis) {
  Strings variants = analysis.commands();
  variants.insert(variants.begin(), trim(command));
  return unique_items(variants);
}

}  // namespace qorvane::safety
