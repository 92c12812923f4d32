#include "safety/command_parse.hpp"

#include <deque>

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
bool is_source(std::string_view program) { return program == "source" || program == "."; }
/// A shell, `eval`, or `source` of the standard input.
bool runs_its_input(const Segment& segment) {
  if (is_shell(segment.program) || segment.program == "eval") return true;
  const Strings words = split_words(segment.command, 2);
  return is_source(segment.program) && words.size() > 1 &&
         is_one_of(words[1], {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"});
}
/// Whether the line may hand text to a shell: one reading its input, or `source` of a file that an
/// earlier command may have written.
bool runs_shell_text(const Segment& segment) { return runs_its_input(segment) || is_source(segment.program); }
bool has_substitution(std::string_view word) { return contains_any(word, {"$(", "`"}); }
bool is_option(const std::string& word) { return word.starts_with('-'); }

/// The shell's own words that a command follows directly.
bool is_keyword(const std::string& word) {
  return is_one_of(word, {"{", "!", "if", "then", "elif", "else", "while", "until", "do", "time", "coproc"});
}

/// `name()`, or the pattern of a `case` item such as `a)`, `*)` or `(a)`.
bool ends_in_parenthesis(const std::string& word) {
  return word.size() > 1 && word.ends_with(')') && !contains(word, "$(") &&
         (word.ends_with("()") || word.starts_with('(') || !contains(word, "("));
}

/// How many words from `word` on are the shell's own syntax in front of a command: keywords, a function's head, a
/// `case` up to its first pattern. 0 when a command starts there.
std::ptrdiff_t syntax_ahead(Strings::const_iterator word, Strings::const_iterator end, bool first) {
  const std::ptrdiff_t left = end - word;
  const auto at = [&](std::ptrdiff_t n) -> const std::string& { return word[n]; };
  if (at(0) == "time" && left > 1 && at(1) == "-p") return 2;
  if (at(0) == "coproc" && left > 2 && (at(2) == "{" || at(2).starts_with('('))) return 2;
  if (is_keyword(at(0))) return 1;
  if (at(0) == "function") return left > 2 && at(2) == "()" ? 3 : 2;
  if (left > 1 && at(1) == "()") return 2;
  if (at(0) == "case") return std::find_if(std::find(word, end, "in"), end, ends_in_parenthesis) - word + 1;
  if (first && ends_in_parenthesis(at(0))) return 1;
  return 0;
}

/// Where a command may stand behind the shell's own syntax at the start of a group.
Strings::const_iterator command_start(const Strings& words) {
  auto word = words.begin();
  while (word != words.end()) {
    const std::ptrdiff_t count = syntax_ahead(word, words.end(), word == words.begin());
    if (count == 0) break;
    word += std::min(count, words.end() - word);
  }
  return word;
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

bool is_interpreter(std::string_view program) {
  return is_one_of(program, {"python", "python2", "python3", "perl", "ruby", "node", "php"});
}

/// Whether a shell or an interpreter, given these words, takes its program from its input: no
/// script named, no inline program, or `-s`/`-` said outright.
bool reads_program_from_input(std::string_view program, const Strings& arguments) {
  const std::vector<std::string_view> valued = is_shell(program)
                                                   ? std::vector<std::string_view>{"-o", "+o", "-O", "+O"}
                                                   : std::vector<std::string_view>{"-W", "-X", "-M", "-I", "-r"};
  for (auto word = arguments.begin(); word != arguments.end(); ++word) {
    if (*word == "-s" || *word == "-") return true;
    if (*word == "--" || word->starts_with("<")) continue;
    if (!is_option(*word) && !word->starts_with('+')) return false;
    if (is_one_of(*word, {"-c", "-e", "-E", "-m", "--command", "--eval"})) return false;
    if (has_item(valued, *word)) ++word;
    if (word == arguments.end()) break;
  }
  return true;
}

/// The texts of `<<<` here-strings among the words.
Strings here_strings(const Strings& arguments) {
  Strings texts;
  for (auto word = arguments.begin(); word != arguments.end(); ++word) {
    if (*word == "<<<" && word + 1 != arguments.end()) {
      texts.push_back(*++word);
    } else if (word->starts_with("<<<")) {
      texts.push_back(word->substr(3));
    }
  }
  return texts;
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

/// Settings whose value is a command that a later program runs: `GIT_SSH_COMMAND='rm x' git fetch`.
bool holds_a_command(std::string_view variable) {
  return is_one_of(variable,
                   {"PROMPT_COMMAND", "GIT_SSH_COMMAND", "GIT_PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR",
                    "GIT_EXTERNAL_DIFF", "GIT_ASKPASS", "SSH_ASKPASS", "PAGER", "MANPAGER", "EDITOR", "VISUAL"});
}

/// What git runs for a setting of `git -c` or `git config`, such as `core.fsmonitor` or an alias.
std::string git_setting_command(std::string_view key, std::string_view value) {
  static const Regex runs(
      R"(core\.(?:pager|editor|sshcommand|fsmonitor|askpass)|sequence\.editor|diff\.external|pager\..+|alias\..+|)"
      R"(credential\..*helper|(?:filter|diff|merge)\..+\.(?:clean|smudge|process|textconv|command|driver))",
      Regex::icase);
  if (!runs.full_match(key)) return "";
  if (value.starts_with('!')) return std::string(value.substr(1));
  return to_lower(key).starts_with("alias.") ? "git " + std::string(value) : std::string(value);
}

/// The commands that the settings among a git command's words will run.
Strings git_setting_commands(const Strings& arguments) {
  Strings commands;
  for (auto word = arguments.begin(); word != arguments.end(); ++word) {
    if (*word == "-c" && word + 1 != arguments.end()) {
      const auto [key, value] = split_once(*++word, "=");
      commands.push_back(git_setting_command(key, value));
    } else if (*word == "config") {
      const auto key = std::find_if_not(word + 1, arguments.end(), is_option);
      if (arguments.end() - key > 1) commands.push_back(git_setting_command(*key, *(key + 1)));
      break;
    } else if (!is_option(*word)) {
      break;
    }
  }
  return commands;
}

/// A program that runs the rest of its words as a command.
struct Launcher {
  std::vector<std::string_view> valued;  ///< its options that take a value
  int operands = 0;                      ///< its own words before the command
};
const std::map<std::string_view, Launcher> launchers{
    {"env", {{"-u", "--unset", "-C", "--chdir"}}},
    {"exec", {{"-a"}}},
    {"nohup", {}},
    {"setsid", {}},
    {"command", {}},
    {"builtin", {}},
    {"sudo", {{"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U", "--user", "--group", "--chdir"}}},
    {"doas", {{"-u", "-C"}}},
    {"chroot", {{}, 1}},
    {"flock", {{"-w", "--timeout", "-E", "--conflict-exit-code"}, 1}},
    {"taskset", {{}, 1}},
    {"time", {{"-f", "--format", "-o", "--output"}}},
    {"fakeroot", {{"-l", "--lib", "--faked", "-s", "-i", "-b"}}},
    {"strace", {{"-e", "-o", "-p", "-s", "-u", "-E", "-a", "-b", "-I", "-O", "-S", "-P", "-X", "--output", "--user"}}},
    {"ltrace", {{"-e", "-o", "-p", "-s", "-u", "-a", "-A", "-D", "-F", "-l", "-L", "-n", "-w", "-x"}}},
    {"setpriv",
     {{"--reuid", "--regid", "--ruid", "--euid", "--rgid", "--egid", "--groups", "--inh-caps", "--ambient-caps",
       "--bounding-set", "--securebits", "--pdeathsig", "--selinux-label", "--apparmor-profile", "--landlock-access",
       "--landlock-rule"}}},
    {"unshare",
     {{"-S", "--setuid", "-G", "--setgid", "-R", "--root", "-w", "--wd", "--propagation", "--setgroups", "--map-user",
       "--map-group", "--map-users", "--map-groups", "-l", "--load-interp"}}},
    {"nsenter", {{"-t", "--target", "-S", "--setuid", "-G", "--setgid"}}},
    {"prlimit", {{"-p", "--pid", "-o", "--output"}}},
    {"chrt", {{"-T", "-P", "-D", "--sched-runtime", "--sched-period", "--sched-deadline"}, 1}},
    {"valgrind", {}},
    {"catchsegv", {}},
    {"dbus-run-session", {{"--config-file", "--dbus-daemon"}}},
    {"xvfb-run", {{"-n", "--server-num", "-s", "--server-args", "-e", "--error-file", "-f", "--auth-file", "-p"}}},
    {"systemd-run",
     {{"-p", "--property", "-u", "--unit", "-E", "--setenv", "--uid", "--gid", "-M", "--machine", "--description",
       "--slice", "--working-directory", "-H", "--host"}}},
    {"firejail", {}},
    {"unbuffer", {}},
};

/// What `tmux` runs through a shell for each of its commands, by name, with the options that take a
/// value.
const std::map<std::string_view, std::vector<std::string_view>> tmux_runners{
    {"new-session", {"-c", "-e", "-F", "-n", "-s", "-t", "-x", "-y", "-f"}},
    {"new", {"-c", "-e", "-F", "-n", "-s", "-t", "-x", "-y", "-f"}},
    {"new-window", {"-c", "-e", "-F", "-n", "-t"}},
    {"neww", {"-c", "-e", "-F", "-n", "-t"}},
    {"split-window", {"-c", "-e", "-F", "-l", "-t"}},
    {"splitw", {"-c", "-e", "-F", "-l", "-t"}},
    {"respawn-pane", {"-c", "-e", "-t"}},
    {"respawnp", {"-c", "-e", "-t"}},
    {"respawn-window", {"-c", "-e", "-t"}},
    {"respawnw", {"-c", "-e", "-t"}},
    {"run-shell", {"-c", "-d", "-t"}},
    {"run", {"-c", "-d", "-t"}},
    {"display-popup", {"-b", "-c", "-d", "-e", "-h", "-s", "-S", "-t", "-T", "-w", "-x", "-y"}},
    {"popup", {"-b", "-c", "-d", "-e", "-h", "-s", "-S", "-t", "-T", "-w", "-x", "-y"}},
    {"pipe-pane", {"-t"}},
    {"pipep", {"-t"}},
};

/// Whether a launcher runs a command in a form that the analysis does not follow: tmux typing into
/// a shell or reading a file of commands, gdb reading one.
bool runs_unfollowed_command(std::string_view program, const Strings& arguments) {
  if (program == "gdb") {
    return std::ranges::any_of(arguments, [](const std::string& word) {
      return is_one_of(word,
                       {"-x", "--x", "-command", "--command", "-ix", "--ix", "-init-command", "--init-command"}) ||
             starts_with_any(word, {"-x=", "--command=", "-command="});
    });
  }
  if (program != "tmux") return false;
  return std::ranges::any_of(arguments, [](const std::string& word) {
    return is_one_of(word, {"send-keys", "send", "if-shell", "if", "source-file", "source", "confirm-before", "confirm",
                            "command-prompt"});
  });
}

/// The shell command of each of a tmux line's commands, which `;` separates.
std::string tmux_payload(const Strings& arguments) {
  Strings commands;
  auto word = arguments.begin();
  const auto end = arguments.end();
  // Its own options, of which `-c` runs a shell command.
  for (; word != end && is_option(*word); ++word) {
    if (*word == "-c" && word + 1 != end) {
      commands.push_back(*++word);
    } else if (is_one_of(*word, {"-L", "-S", "-f", "-T"}) && word + 1 != end) {
      ++word;
    }
  }
  while (word != end) {
    const auto last = std::find_if(word, end, [](const std::string& it) { return it == ";"; });
    if (const auto runner = tmux_runners.find(*word); runner != tmux_runners.end()) {
      auto operand = word + 1;
      for (; operand != last && is_option(*operand); ++operand) {
        if (has_item(runner->second, *operand) && operand + 1 != last) ++operand;
      }
      if (operand != last) commands.push_back(join(std::span(operand, last), " "));
    }
    word = last == end ? end : last + 1;
  }
  return join(commands, "\n");
}

/// The shell commands of `gdb`: `-ex '!cmd'` or `-ex 'shell cmd'`, and the program of `--args`.
std::string gdb_payload(const Strings& arguments) {
  Strings commands;
  for (auto word = arguments.begin(); word != arguments.end(); ++word) {
    if (*word == "--args") {
      commands.push_back(shell_join(Strings(word + 1, arguments.end())));
      break;
    }
    std::string_view command;
    if (is_one_of(*word, {"-ex", "--ex", "-eval-command", "--eval-command", "-iex", "--iex", "-init-eval-command",
                          "--init-eval-command"}) &&
        word + 1 != arguments.end()) {
      command = *++word;
    } else if (word->starts_with("--eval-command=") || word->starts_with("-eval-command=")) {
      command = split_once(*word, "=").second;
    }
    command = trim_view(command);
    if (command.starts_with('!')) {
      commands.emplace_back(command.substr(1));
    } else if (command.starts_with("shell ") || command.starts_with("pipe ") || command.starts_with('|')) {
      // A pipe's shell command follows its last `|`.
      const size_t bar = command.starts_with("shell ") ? command.find(' ') : command.rfind('|');
      commands.emplace_back(command.substr(bar + 1));
    }
  }
  return join(commands, "\n");
}

/// The command line that a shell, `eval` or a launcher is given to run; empty for other programs.
std::string payload_of(std::string_view program, const Strings& arguments) {
  auto word = arguments.begin();
  const auto end = arguments.end();
  if (is_shell(program)) {
    word = std::find_if(word, end, takes_command_string);
    return end - word > 1 ? *(word + 1) : "";
  }
  // `watch` hands its words to `sh -c` as one line.
  if (program == "eval" || program == "watch") {
    if (program == "watch") {
      while (word != end && is_option(*word)) {
        const bool valued = is_one_of(*word, {"-n", "--interval", "-q", "--equexit"});
        if (++word != end && valued) ++word;
      }
    }
    return join(std::span(word, end), " ");
  }
  if (program == "tmux") return tmux_payload(arguments);
  if (program == "gdb") return gdb_payload(arguments);
  if (program == "script") {
    for (; word != end; ++word) {
      if (word->starts_with("--command=")) return word->substr(std::string_view("--command=").size());
      if (takes_command_string(*word) && word + 1 != end) return *(word + 1);
    }
    return "";
  }
  if (is_one_of(program, {"su", "runuser"})) {
    word = std::find_if(word, end, [](const std::string& option) { return is_one_of(option, {"-c", "--command"}); });
    return end - word > 1 ? *(word + 1) : "";
  }
  if (program == "trap") {
    word = std::find_if_not(word, end, [](const std::string& option) { return is_one_of(option, {"--", "-p"}); });
    return end - word > 1 && *word != "-" ? *word : "";
  }
  if (program == "xargs") {
    while (word != end && is_option(*word)) word += is_xargs_option_with_value(*word) && word + 1 != end ? 2 : 1;
  } else if (is_one_of(program, {"timeout", "nice", "stdbuf", "ionice"})) {
    word = std::find_if_not(word, end, is_launcher_setting);
  } else if (const auto launcher = launchers.find(program); launcher != launchers.end()) {
    for (int operands = launcher->second.operands; word != end; ++word) {
      if (*word == "--") {
        ++word;
        break;
      }
      if (is_option(*word)) {
        if (has_item(launcher->second.valued, *word) && word + 1 != end) ++word;
      } else if (!(program == "env" && syntax::is_assignment(*word)) && operands-- == 0) {
        break;
      }
    }
  } else if (program == "find") {
    // What `-exec` and its kin run, up to their `;` or `+`.
    word = std::find_if(
        word, end, [](const std::string& option) { return is_one_of(option, {"-exec", "-execdir", "-ok", "-okdir"}); });
    if (word == end) return "";
    const auto last = std::find_if(++word, end, [](const std::string& it) { return it == ";" || it == "+"; });
    return shell_join(Strings(word, last)) + (last == end ? "" : "; " + payload_of(program, Strings(last + 1, end)));
  } else {
    return "";
  }
  // A launcher passes its words on as they are, so the script in `env sh -c '...'` stays one word.
  return shell_join(Strings(word, end));
}

/// What `printf` writes: its format, with the escapes decoded, repeated while arguments are left, and
/// each conversion replaced by the next argument. Bounded by the arguments, so it costs no more.
std::string printf_output(const Strings& arguments) {
  auto word = arguments.begin();
  if (word != arguments.end() && *word == "--") ++word;
  if (word == arguments.end()) return "";
  const std::string format = syntax::decode_escapes(*word++);
  std::string out;
  bool converted = false;
  do {
    converted = false;
    for (size_t at = 0; at < format.size(); ++at) {
      const size_t conversion = format[at] == '%' ? format.find_first_not_of("-+ #0123456789.*", at + 1) : format.npos;
      if (conversion == format.npos) {
        out += format[at];
        continue;
      }
      if (format[conversion] == '%') {
        out += '%';
      } else if (word != arguments.end()) {
        out += format[conversion] == 'b' ? syntax::decode_escapes(*word, true) : *word;
        ++word;
        converted = true;
      }
      at = conversion;
    }
  } while (converted && word != arguments.end());
  return out;
}

/// The texts that `echo` or `printf` may write, as written and as decoded; empty for other programs.
Strings printed_texts(std::string_view program, const Strings& arguments) {
  Strings texts;
  if (program == "printf") {
    if (!arguments.empty() && arguments.front() == "-v") return {};
    texts = {join(arguments, " "), printf_output(arguments)};
  } else if (program == "echo") {
    const auto text = std::find_if_not(arguments.begin(), arguments.end(), [](const std::string& word) {
      static const Regex option("-[neE]+");
      return option.full_match(word).has_value();
    });
    const std::string written = join(std::span(text, arguments.end()), " ");
    texts = {written, syntax::decode_escapes(written, true)};
  } else if (program == "cat") {
    texts = {join(arguments, " ")};
  }
  return unique_items(texts);
}

/// Analyses one level of text. Each level has variables of its own.
class Analyzer {
 public:
  /// `feed` is the program that pipes into the text's first command, when one does.
  Analyzer(int level, size_t& allowance, std::optional<std::string> feed = {})
      : level_(level), allowance_(allowance), feed_(std::move(feed)) {}

  Analysis run(std::string_view command) && {
    const syntax::Script script = syntax::strip_heredocs(command);
    for (const auto& group : syntax::split_groups(script.text)) add_group(group);
    const auto nested = syntax::nested_commands(script.text);
    for (const auto body : nested.subshells) descend(body);
    for (const auto& heredoc : script.heredocs) {
      if (!heredoc.expands) continue;
      for (const auto body : syntax::heredoc_substitutions(heredoc.body)) descend(body, Risk::command_substitution);
    }
    if (std::ranges::any_of(result_.segments, runs_shell_text)) add_shell_input(script);
    for (const auto body : nested.substitutions) descend(body, Risk::command_substitution);
    return std::move(result_);
  }

 private:
  void add_group(const syntax::WordGroup& group) {
    // Only the first command of a text takes the input that its launcher was given.
    std::optional<std::string> feed = std::exchange(feed_, std::nullopt);
    if (group.piped) feed = previous_program_;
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
    std::ranges::move(printed_texts(segment.program, arguments), std::back_inserter(printed_));
    if (feed && runs_its_input(segment)) segment.risks.insert(Risk::shell_wrapper);
    if (reads_hidden_program(segment, arguments, feed) || runs_unfollowed_command(segment.program, arguments))
      segment.risks.insert(Risk::unresolved_command);
    previous_program_ = segment.program;

    // Behind a keyword such as `time`, the command is found as the keyword's below.
    const auto start = command_start(group.words);
    const std::string payload = start == group.words.begin() ? payload_of(segment.program, arguments) : "";
    const std::string program = segment.program;
    result_.risks.insert(segment.risks.begin(), segment.risks.end());
    result_.segments.push_back(std::move(segment));
    descend(payload, Risk::shell_wrapper, feed);
    if (is_shell(program)) {
      for (const auto& text : here_strings(arguments)) descend(text, Risk::shell_wrapper);
    }
    if (program == "alias") {
      for (const auto& definition : arguments) descend(split_once(definition, "=").second, Risk::shell_wrapper);
    }
    if (is_one_of(program, {"env", "export", "declare", "typeset", "local", "readonly"})) {
      for (const auto& definition : arguments) {
        const auto [name, value] = split_once(definition, "=");
        if (syntax::is_assignment(definition) && holds_a_command(name)) descend(value, Risk::shell_wrapper);
      }
    }
    if (program == "git") {
      for (const auto& text : git_setting_commands(arguments)) descend(text, Risk::shell_wrapper);
    }

    if (start != group.words.begin()) descend(expand(join(std::span(start, group.words.end()), " ")));
  }

  /// A shell or an interpreter whose program comes through a pipe from anything but a plain text,
  /// or from a process substitution, runs what is seen only when it runs.
  static bool reads_hidden_program(const Segment& segment, const Strings& arguments,
                                   const std::optional<std::string>& feed) {
    const bool sources = is_source(segment.program);
    if (!is_shell(segment.program) && !is_interpreter(segment.program) && !sources) return false;
    if (std::ranges::any_of(arguments, [](const std::string& word) { return word.starts_with("<("); })) return true;
    if (!feed || is_one_of(*feed, {"echo", "printf", "cat"})) return false;
    return sources ? runs_its_input(segment) : reads_program_from_input(segment.program, arguments);
  }

  void assign(std::string_view word) {
    const auto [name, written] = split_once(word, "=");
    const std::string value = syntax::unquote(written);
    if (holds_a_command(name)) descend(value, Risk::shell_wrapper);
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
    } else if (contains(name, "$") || (syntax::has_pattern(expanded) && !ends_in_parenthesis(expanded))) {
      // What is left of `$`, such as `${x:-}`, `$@` or `$1`, expands only when it runs.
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
    for (const auto& text : std::exchange(printed_, {})) descend(text);
  }

  void descend(std::string_view text, std::optional<Risk> risk = {}, std::optional<std::string> feed = {}) {
    if (is_blank(text)) return;
    if (risk) result_.risks.insert(*risk);
    if (level_ == deepest_level) {
      result_.risks.insert(Risk::unresolved_command);
    } else if (afford(text.size())) {
      Analysis inner = Analyzer(level_ + 1, allowance_, std::move(feed)).run(text);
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
  std::optional<std::string> feed_;
  std::string previous_program_;
  Strings printed_;  ///< what `echo`, `printf` and `cat` of this level may write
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
  // One decision reads its line in several tiers, each for itself: the newest analyses are kept, as the
  // analysis of a text never changes.
  constexpr size_t kept = 8;
  thread_local std::deque<std::pair<std::string, Analysis>> recent;
  if (const auto known = std::ranges::find(recent, command, &std::pair<std::string, Analysis>::first);
      known != recent.end())
    return known->second;
  size_t allowance = work_allowance;
  Analysis analysis = Analyzer(0, allowance).run(command);
  if (recent.size() == kept) recent.pop_back();
  recent.emplace_front(std::string(command), analysis);
  return analysis;
}

Strings effective_commands(std::string_view command, const Analysis& analysis) {
  Strings variants = analysis.commands();
  variants.insert(variants.begin(), trim(command));
  return unique_items(variants);
}

}  // namespace qorvane::safety
