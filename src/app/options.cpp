/*
 * Parses the command line against the table in options.json and builds the help text from the same
 * table. Given makes one pass over the words, checks the values and files them under each option's
 * first name, so lookups elsewhere must use that first name and not an alias. parse_options copies
 * the results into Options, and resolve_startup_task then decides whether a task runs unattended
 * or opens an interactive session, reading it from standard input if asked. Misuse is thrown as a
 * UsageError.
 */
#include "app/options.hpp"

#include <unistd.h>

#include "base/data.hpp"
#include "base/utf8.hpp"
#include "tui/fit.hpp"
#include "tui/screen.hpp"

namespace qorvane::app {
namespace {

constexpr int help_width = 100;

const Json& table() { return data_json("options.json"); }

// Matches a whole name exactly, aliases included. The result points into the table, and is null
// when no option has that name.
const Json* find_option(std::string_view word) {
  for (const Json& option : table()["options"].items()) {
    if (has_item(option["names"].items(), Json(word))) return &option;
  }
  return nullptr;
}

// An empty result means that the option takes no value; read_word relies on this to tell flags
// from the rest. Choices a and b give `{a,b}`, and an optional value is put in square brackets.
std::string value_name(const Json& option) {
  if (option.has("choices")) return "{" + join(option["choices"].strings(), ",") + "}";
  return option["optional"].truthy() ? "[" + option["value"].str() + "]" : option["value"].str();
}

/// The words of a command line, sorted by the option they belong to.
class Given {
 public:
  explicit Given(const Strings& arguments) : rest_(arguments.begin(), arguments.end()) {
    while (!rest_.empty() && rest_.front() != "--") read_word(take());
    if (!rest_.empty()) plain_.insert(plain_.end(), rest_.begin() + 1, rest_.end());
    // Only one plain word, the task, is allowed: an unquoted `fix bug` is refused with `bug` as
    // the unrecognized part.
    if (plain_.size() > 1) throw UsageError("unrecognized arguments: " + join(std::span(plain_).subspan(1), " "));
  }

  Strings all(const std::string& name) const { return values_.contains(name) ? values_.at(name) : Strings(); }
  bool has(const std::string& name) const { return values_.contains(name); }
  // When an option is repeated its last value counts; all() keeps the whole list, as --config
  // needs.
  std::optional<std::string> last(const std::string& name) const {
    return has(name) ? std::optional(all(name).back()) : std::nullopt;
  }
  std::string text(const std::string& name) const { return last(name).value_or(""); }
  std::optional<std::string> task() const { return plain_.empty() ? std::nullopt : std::optional(plain_.front()); }

 private:
  // A lone `-` and negative numbers such as `-5` are plain words, so they can serve as a task or a
  // value. A word with a space counts as an option only if it starts with a known name:
  // `--config=a=b c` does, while `- fix the bug` is a task.
  static bool looks_like_option(const std::string& word) {
    if (!word.starts_with('-') || word == "-" || parse_double(word)) return false;
    return !contains(word, " ") || find_option(split_once(word, "=").first) || find_option(word.substr(0, 2));
  }

  std::string take() {
    std::string word = std::move(rest_.front());
    rest_.pop_front();
    return word;
  }

  // Splits a word into a name and what is attached to it. `--name=x` gives `--name` and `=x`,
  // which is stored as `x`; a short name is the first two characters. For `-yv`, where `-y` takes
  // no value, `v` goes back to the front of the queue as `-v` and is read next.
  void read_word(const std::string& word) {
    if (!looks_like_option(word)) return plain_.push_back(word);
    const size_t name_end = word.starts_with("--") ? std::min(word.find('='), word.size()) : 2;
    const Json* option = find_option(word.substr(0, name_end));
    if (!option) throw UsageError("unrecognized arguments: " + word);
    // `--name=` leaves `=` here, which is not empty, so an empty value is stored and the next word
    // is not consumed.
    const std::string attached = word.substr(name_end);
    if (!value_name(*option).empty())
      return store(*option, attached.empty() ? next_value(*option) : remove_prefix(attached, "="));
    // A flag given as `--yes=1` is refused. This also means that only short names reach the push
    // below with something attached.
    if (attached.starts_with('=')) refuse(*option, "ignored explicit argument " + quote_literal(attached.substr(1)));
    store(*option, "");
    if (!attached.empty()) rest_.push_front("-" + attached);  // the rest of a cluster such as -yv
  }

  // Even an optional value takes the following plain word, so a task placed right after such an
  // option is read as its value. When an optional value is left out, the option is stored with an
  // empty string: has() is true and last() holds "".
  std::string next_value(const Json& option) {
    if (!rest_.empty() && !looks_like_option(rest_.front())) return take();
    if (!option["optional"].truthy()) refuse(option, "expected one argument");
    return "";
  }

  // Checks come before the value is kept, so values_ holds only accepted ones, in command-line
  // order. Flags are stored with an empty value, just to record that they were given.
  void store(const Json& option, const std::string& value) {
    if (option["integer"].truthy() && !parse_int(value)) refuse(option, "invalid int value: " + quote_literal(value));
    if (option.has("choices") && !has_item(option["choices"].strings(), value)) {
      refuse(option, fmt::format("invalid choice: {} (choose from {})", quote_literal(value),
                                 trim(option["choices"].literal(), "[]")));
    }
    values_[option["names"][0].str()].push_back(value);
  }

  [[noreturn]] static void refuse(const Json& option, const std::string& reason) {
    throw UsageError(fmt::format("argument {}: {}", join(option["names"].strings(), "/"), reason));
  }

  std::deque<std::string> rest_;
  std::map<std::string, Strings> values_;
  Strings plain_;
};

// The terminal check comes first, because reading to the end of input would otherwise wait for
// someone to type. Input that is only white space is refused as well.
std::string read_piped_task() {
  if (tui::stdin_is_terminal()) throw UsageError("- reads the task from standard input, but nothing is piped in");
  std::string task = trim(decode_lossy(read_all(STDIN_FILENO)));
  if (task.empty()) throw UsageError("standard input was empty; no task to run");
  return task;
}

void resolve_startup_task(const Given& given, Options& options) {
  // These two conflicts are checked before standard input is read, so a wrong command line fails
  // without consuming the pipe.
  if (given.task() && given.has("--execute"))
    throw UsageError("give the task once: either as an argument or with --execute");
  if (given.has("--acp") && (given.task() || given.has("--execute")))
    throw UsageError("--acp takes its tasks from the editor; give no task with it");
  if (const auto task = given.task() ? given.task() : given.last("--execute")) {
    if (is_blank(*task)) throw UsageError("the task is empty; no task to run");
    options.piped_task = *task == "-";
    // A task opens an interactive session only if it was given as a plain argument, is not `-`,
    // and both standard input and output are terminals. Otherwise it goes to `execute`.
    const bool unattended =
        given.has("--execute") || options.piped_task || !tui::stdin_is_terminal() || !isatty(STDOUT_FILENO);
    (unattended ? options.execute : options.first_message) =
        options.piped_task ? read_piped_task() : decode_lossy(*task);
  }
  // Looks at the outcome above, not at the flag, so a plain task that turned out unattended may
  // use --output-format too. It has to stay after the assignment.
  if (options.json_output && options.execute.empty())
    throw UsageError("--output-format applies to --execute (or a piped task)");
  // Also judged by the outcome: a plain task typed at a terminal is only a first message and can
  // go with --resume.
  if (!options.execute.empty() && (given.has("--resume") || given.has("--continue")))
    throw UsageError(
        "--resume and --continue apply to an interactive session; a task keeps its conversation "
        "with --session-id");
}

// Help texts start at column 28. The label has two spaces before it and at least two after, so one
// of 24 cells still shares the line, while one of 25 gets a line of its own.
std::string help_entry(const std::string& label, const std::string& help, int width) {
  constexpr int column = 28;
  const std::string indent(column, ' ');
  const std::string lead =
      cell_width(label) + 4 > column ? "  " + label + "\n" + indent : pad_cells("  " + label, column);
  return lead + join(tui::wrap_text(help, width - column), "\n" + indent) + "\n";
}

/// As wide as the terminal that shows it, so that the terminal never folds a line, up to the usual width.
int help_width_here() {
  // A terminal of 120 columns gives 100, and one of 80 stays at 80. The lower bound of 48 leaves
  // at least 20 cells for the text beside the 28-cell label column.
  return std::clamp(tui::terminal_size(STDOUT_FILENO, {help_width, 24}).columns, 48, help_width);
}

}  // namespace

Options parse_options(const Strings& arguments) {
  const Given given(arguments);
  // Designated initializers must follow the order in which Options declares its fields. A missing
  // depth is 0, and the clamp to 0..INT_MAX keeps the cast to int within range. The prompt is also
  // simple when standard input is no terminal. --resume is preferred to --continue, and `resume`
  // stays unset when neither is given.
  Options options{
      .help = given.has("--help"),
      .version = given.has("--version"),
      .json_output = given.text("--output-format") == "json",
      .session_id = given.text("--session-id"),
      .acp = given.has("--acp"),
      .name = given.text("--name"),
      .cwd = given.text("--cwd"),
      .model = trim(given.text("--model")),
      .route = trim(given.text("--route")),
      .backend = given.text("--backend"),
      .origin = given.text("--qorvane"),
      .mode = to_lower(trim(given.text("--mode"))),
      .plan = given.has("--plan"),
      .auto_approve = given.text("--auto-approve"),
      .yes = given.has("--yes"),
      .effort = given.text("--effort"),
      .max_loops = given.text("--max-loops"),
      .config = given.all("--config"),
      .theme = given.text("--theme"),
      .no_color = given.has("--no-color"),
      .verbose = given.has("--verbose"),
      .append_system_prompt = given.text("--append-system-prompt"),
      .append_system_prompt_file = given.text("--append-system-prompt-file"),
      .tools = given.text("--tools"),
      .disallow_tools = given.text("--disallow-tools"),
      .mcp_config = given.text("--mcp-config"),
      .simple_prompt = given.has("--simple-prompt") || !tui::stdin_is_terminal(),
      .monitor_only = given.has("--monitor-only"),
      .connect = given.has("--connect"),
      .resume = given.has("--resume") ? given.last("--resume") : given.last("--continue"),
      .account_return = given.has("--account-return"),
      .depth = static_cast<int>(std::clamp<int64_t>(parse_int(given.text("--depth")).value_or(0), 0, INT_MAX)),
      .agent_id = given.text("--agent-id"),
      .agent_name = given.text("--agent-name"),
      .agent_role = given.text("--agent-role"),
      .terminal_name = given.text("--terminal-name"),
      .parent_terminal = given.text("--parent-terminal"),
      .parent_agent_id = given.text("--parent-agent-id"),
      .app = given.text("--app"),
      .app_state = given.text("--app-state"),
      .app_launch_id = given.text("--app-launch-id"),
      .app_options = given.text("--app-options"),
  };
  // Skipped for --help and --version, so that these neither read standard input nor fail over the
  // task. Errors found by Given are still thrown before this.
  if (!options.help && !options.version) resolve_startup_task(given, options);
  return options;
}

std::string usage_text() { return "usage: qorvane-cli [task] [options]\n"; }

std::string help_text() {
  const int width = help_width_here();
  std::string text = fmt::format("{}\n{}\n\npositional arguments:\n{}\noptions:\n", usage_text(),
                                 table()["description"].str(), help_entry("task", table()["task"].str(), width));
  for (const Json& option : table()["options"].items()) {
    // An entry without a help text is still parsed but is not listed.
    if (!option.has("help")) continue;
    text += help_entry(join_present({join(option["names"].strings(), ", "), value_name(option)}, " "),
                       option["help"].str(), width);
  }
  return fmt::format("{}\n{}\n", text, join(tui::wrap_text(table()["closing"].str(), width), "\n"));
}

}  // namespace qorvane::app
