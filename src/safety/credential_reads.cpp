#include "safety/credential_reads.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <deque>
#include <set>

#include "base/data.hpp"
#include "base/env.hpp"
#include "base/locked.hpp"
#include "base/shell_words.hpp"
#include "foundation/paths.hpp"
#include "safety/classifiers.hpp"
#include "safety/command_parse.hpp"
#include "safety/pattern_table.hpp"
#include "safety/shell_syntax.hpp"

namespace qorvane::safety {
namespace {

constexpr size_t npos = std::string::npos;
/// Forms of one word, once its lists and variables are expanded; past this the rest are not judged.
constexpr size_t most_forms = 64;
/// Values kept for one variable of one shell, the newest ones.
constexpr size_t most_values = 64;
constexpr size_t most_shells = 64;
/// Directory entries that one pattern or one walk may pass.
constexpr size_t most_entries = 20'000;
constexpr size_t most_directories = 16;

using Values = std::map<std::string, Strings, std::less<>>;

/// The value of a variable that a command gave it (`S=$(…)`, `read S`): known only when it runs, it may be any
/// text, and a word that holds it is judged as a pattern in its place.
constexpr std::string_view made_by_command = "\x1f";

/// Each shell's values as a snapshot that is replaced, never changed, so that a decision reads them without a copy.
using Snapshot = std::shared_ptr<const Values>;

Locked<std::map<std::string, Snapshot, std::less<>>>& shells() {
  static Locked<std::map<std::string, Snapshot, std::less<>>> remembered;
  return remembered;
}

Snapshot values_of(std::string_view shell) {
  const auto known = shells().lock();
  const auto place = known->find(shell);
  return place == known->end() ? nullptr : place->second;
}

void add_value(Values& values, const std::string& name, std::string value) {
  Strings& known = values[name];
  std::erase(known, value);
  known.push_back(std::move(value));
  if (known.size() > most_values) known.erase(known.begin());
}

bool is_pattern(std::string_view text) { return text.find_first_of("*?[") != npos; }

/// Whether a path is named as credential material: the patterns of `names_credential_material` as one, since a walk
/// asks it of every name it passes.
bool named_text(std::string_view text) {
  static const Regex any_of = [] {
    Strings parts;
    for (const Regex& pattern : command_patterns().all("credential")) parts.push_back("(?:" + pattern.pattern() + ")");
    return Regex(join(parts, "|"));
  }();
  return true_unless_cleared([&] { return any_of.test(text); });
}

bool named(const Path& path) { return named_text(path.native()); }

/// What a word holds once its variables are read: the values known on the line, those that earlier lines of its
/// shell gave, and else the environment's.
class Lookup {
 public:
  Lookup(const Values* remembered, const std::vector<Path>& directories)
      : remembered_(remembered), directories_(directories) {}

  Strings values(std::string_view name) const {
    Strings found;
    if (name == "PWD") std::ranges::transform(directories_, std::back_inserter(found), &Path::native);
    if (name == "HOME") found.push_back(user_home().native());
    if (name == "QORVANE_HOME") found.push_back(foundation::active_home().native());
    for (const Values* values : {&line_, remembered_}) {
      if (!values) continue;
      if (const auto known = values->find(name); known != values->end())
        std::ranges::copy(known->second, std::back_inserter(found));
    }
    if (auto outside = env::find(std::string(name)); outside && !has_item(found, *outside)) found.push_back(*outside);
    return found;
  }

  void assign(const std::string& name, std::string value) { add_value(line_, name, std::move(value)); }
  void set_directories(const std::vector<Path>& directories) { directories_ = directories; }

 private:
  const Values* remembered_;
  std::vector<Path> directories_;
  Values line_;
};

/// The first `{...}` of a word that the shell would expand as a list or a range: its position and end.
std::optional<std::pair<size_t, size_t>> brace_list(const std::string& word) {
  for (size_t open = word.find('{'); open != npos; open = word.find('{', open + 1)) {
    if (open > 0 && word[open - 1] == '$') continue;
    int depth = 0;
    bool list = false;
    for (size_t at = open; at < word.size(); ++at) {
      if (word[at] == '{') ++depth;
      if (word[at] == ',' && depth == 1) list = true;
      if (word[at] == '}' && --depth == 0) {
        const std::string_view inside = std::string_view(word).substr(open + 1, at - open - 1);
        if (list || contains(inside, "..")) return std::pair{open, at};
        break;
      }
    }
  }
  return std::nullopt;
}

/// `a..c` or `1..3` as the words it stands for; empty for anything else.
Strings brace_range(std::string_view inside) {
  const auto [from, to] = split_once(inside, "..");
  Strings words;
  if (const auto low = parse_int(from), high = parse_int(to); low && high) {
    for (int64_t n = std::min(*low, *high); n <= std::max(*low, *high) && words.size() < most_forms; ++n)
      words.push_back(std::to_string(n));
  } else if (from.size() == 1 && to.size() == 1) {
    for (char c = std::min(from[0], to[0]); c <= std::max(from[0], to[0]) && words.size() < most_forms; ++c)
      words.emplace_back(1, c);
  }
  return words;
}

/// The words that brace lists make of a word, and the word as written, which quotes may keep from expanding.
void brace_forms(const std::string& word, Strings& forms) {
  if (forms.size() >= most_forms) return;
  const auto list = brace_list(word);
  if (!list) {
    if (!has_item(forms, word)) forms.push_back(word);
    return;
  }
  const auto [open, close] = *list;
  const std::string inside = word.substr(open + 1, close - open - 1);
  Strings parts = brace_range(inside);
  if (parts.empty()) {
    int depth = 0;
    size_t start = 0;
    for (size_t at = 0; at <= inside.size(); ++at) {
      if (at < inside.size() && inside[at] == '{') ++depth;
      if (at < inside.size() && inside[at] == '}') --depth;
      if (at == inside.size() || (inside[at] == ',' && depth == 0)) {
        parts.push_back(inside.substr(start, at - start));
        start = at + 1;
      }
    }
  }
  for (const std::string& part : parts) brace_forms(word.substr(0, open) + part + word.substr(close + 1), forms);
}

/// `value` with the shortest or longest prefix or suffix that matches `pattern` taken off, as `${S#p}`, `${S##p}`,
/// `${S%p}` and `${S%%p}` do.
std::string without_match(const std::string& value, const std::string& pattern, bool suffix, bool longest) {
  for (size_t n = 0; n <= value.size(); ++n) {
    const size_t cut = longest ? value.size() - n : n;
    const std::string_view part =
        suffix ? std::string_view(value).substr(value.size() - cut) : std::string_view(value).substr(0, cut);
    if (wildcard_match(pattern, part)) return suffix ? value.substr(0, value.size() - cut) : value.substr(cut);
  }
  return value;
}

/// What an expansion with an operator (`${S%x}`, `${S/a/b}`, `${S,,}`, `${S:1:4}`) makes of one value;
/// no value for an operator whose result cannot be told from the text, which may then be anything.
std::optional<std::string> operated(const std::string& value, std::string_view op) {
  const auto rest = [&](size_t skip) { return std::string(op.substr(skip)); };
  if (op.starts_with("%%") || op.starts_with("##")) return without_match(value, rest(2), op[0] == '%', true);
  if (op.starts_with('%') || op.starts_with('#')) return without_match(value, rest(1), op[0] == '%', false);
  if (op == ",," || op == "^^") return op == ",," ? to_lower(value) : to_upper(value);
  if (op.starts_with('/')) {
    const bool all = op.starts_with("//");
    const auto [from, to] = split_once(op.substr(all ? 2 : 1), "/");
    if (from.empty() || is_pattern(from)) return std::nullopt;
    if (all) return replace_all(value, from, to);
    const size_t found = value.find(from);
    return found == npos ? value : value.substr(0, found) + std::string(to) + value.substr(found + from.size());
  }
  if (op.starts_with(':') && op.size() > 1 && (std::isdigit(static_cast<unsigned char>(op[1])) != 0)) {
    const auto [offset, length] = split_once(op.substr(1), ":");
    const auto from = parse_int(offset);
    const auto count = length.empty() ? std::optional<int64_t>(value.size()) : parse_int(length);
    if (!from || !count || *from < 0 || *count < 0) return std::nullopt;
    return static_cast<size_t>(*from) >= value.size() ? "" : value.substr(*from, *count);
  }
  return std::nullopt;
}

/// One reference to a variable at the start of `text`: its name, what follows the name inside braces, and its
/// length; none when `text` starts no reference.
struct Reference {
  std::string name;
  std::string op;
  size_t length = 0;
};

std::optional<Reference> reference_at(std::string_view text) {
  if (text.size() < 2 || text[0] != '$') return std::nullopt;
  const bool braced = text[1] == '{';
  const size_t name_at = braced ? 2 : 1;
  const size_t name_size = syntax::name_length(text.substr(name_at));
  if (name_size == 0) return std::nullopt;
  Reference found{.name = std::string(text.substr(name_at, name_size))};
  if (!braced) {
    found.length = name_at + name_size;
    return found;
  }
  size_t close = name_at + name_size;
  for (int depth = 1; close < text.size(); ++close) {
    if (text[close] == '{') ++depth;
    if (text[close] == '}' && --depth == 0) break;
  }
  if (close >= text.size()) return std::nullopt;
  found.op = std::string(text.substr(name_at + name_size, close - name_at - name_size));
  found.length = close + 1;
  return found;
}

Strings variable_forms(const std::string& word, const Lookup& lookup);

/// What one reference may stand for, each as it is written into a word: its values, worked through its operator. A
/// default or an alternative may itself hold references: `${S:-$HOME/.ssh}`.
Strings reference_texts(const Reference& reference, const Lookup& lookup) {
  Strings values = lookup.values(reference.name);
  if (values.empty()) values.emplace_back();
  const std::string_view op = reference.op;
  const bool fallback = op.starts_with(":-") || op.starts_with(":=") || op.starts_with(":+") || op.starts_with('-') ||
                        op.starts_with('=') || op.starts_with('+');
  const Strings alternatives =
      fallback ? variable_forms(std::string(op.substr(op.starts_with(':') ? 2 : 1)), lookup) : Strings{};
  const bool alternative = fallback && contains(op.substr(0, 2), "+");
  Strings texts;
  for (const std::string& value : values) {
    if (fallback && value != made_by_command) {
      // `:-` and the like give the default for an empty value, `:+` the alternative for a set one.
      if (alternative != value.empty()) {
        std::ranges::copy(alternatives, std::back_inserter(texts));
      } else {
        texts.push_back(alternative ? std::string() : shell_quote(value));
      }
      continue;
    }
    const std::optional<std::string> made = value == made_by_command ? std::nullopt
                                            : op.empty()             ? std::optional(value)
                                                                     : operated(value, op);
    texts.push_back(made ? shell_quote(*made) : "*");
  }
  return texts;
}

/// Each text that the known values make of a word. An unknown variable is empty, as in the shell; a value that a
/// command made, or an operator whose result the text cannot tell, may be anything and stands as a pattern.
Strings variable_forms(const std::string& word, const Lookup& lookup) {
  Strings forms{""};
  for (size_t at = 0; at < word.size();) {
    const std::optional<Reference> reference = reference_at(std::string_view(word).substr(at));
    if (!reference) {
      for (std::string& form : forms) form += word[at];
      ++at;
      continue;
    }
    const Strings texts = reference_texts(*reference, lookup);
    Strings grown;
    for (const std::string& form : forms) {
      for (const std::string& text : texts) {
        if (grown.size() < most_forms) grown.push_back(form + text);
      }
    }
    forms = std::move(grown);
    at += reference->length;
  }
  return forms;
}

/// The home directory of the account named, as `~name` reaches it; none for a name that has no account.
std::optional<std::string> account_home(const std::string& name) {
  if (name.empty() ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") != npos)
    return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_dir)
    return std::nullopt;
  return std::string(found->pw_dir);
}

/// `~`, `~/…` and `~name/…` as the shell expands them at the start of a word.
std::string expand_tilde(std::string text) {
  if (!text.starts_with('~')) return text;
  const size_t slash = std::min(text.find('/'), text.size());
  if (slash == 1) return user_home().native() + text.substr(1);
  if (const auto home = account_home(text.substr(1, slash - 1))) return *home + text.substr(slash);
  return text;
}

/// `~+` and `~-` stand for the working directory and the one before it.
std::string directory_tilde(const std::string& word) {
  for (const auto& [tilde, variable] : {std::pair{"~+", "$PWD"}, std::pair{"~-", "$OLDPWD"}}) {
    if (word == tilde || word.starts_with(std::string(tilde) + "/")) return variable + word.substr(2);
  }
  return word;
}

/// The texts that the shell may make of one word as written, without its quotes.
Strings word_forms(const std::string& word, const Lookup& lookup) {
  if (word.find_first_of("{$~'\"\\") == npos) return {word};
  Strings braced;
  brace_forms(directory_tilde(word), braced);
  Strings forms;
  for (const std::string& form : braced) {
    for (const std::string& filled : variable_forms(form, lookup)) {
      std::string text = expand_tilde(syntax::unquote(filled));
      if (forms.size() < most_forms && !has_item(forms, text)) forms.push_back(std::move(text));
    }
  }
  return forms;
}

/// The paths that one word may name: itself, and what follows an `=`, an `@` or a `<`, as in `if=key`,
/// `--upload-file=key`, `-d@key` or `-F f=<key`.
Strings named_paths(const std::string& text) {
  Strings paths;
  if (!text.empty() && !text.starts_with('-')) paths.push_back(text);
  for (const char mark : {'=', '@', '<'}) {
    if (const size_t at = text.find(mark); at != npos && at + 1 < text.size()) paths.push_back(text.substr(at + 1));
  }
  for (std::string& path : paths) path = expand_tilde(trim_left(path, "@<"));
  std::erase_if(paths, [](const std::string& path) { return path.empty(); });
  return paths;
}

/// A path that a pattern matched, and where it really is: a link, or a folder on the way that is one, leads elsewhere.
struct Match {
  Path listed;
  Path real;
};

/// Matches a pattern against what the directories hold, as the shell would with `dotglob` on (which an earlier
/// command may have set). No value once the pattern would pass more entries than `budget` allows.
std::optional<std::vector<Match>> pattern_matches(const Path& pattern, size_t& budget) {
  std::vector<Match> found{{pattern.root_path(), pattern.root_path()}};
  for (const Path& component : pattern.relative_path()) {
    const std::string& part = component.native();
    std::vector<Match> next;
    for (const Match& at : found) {
      if (!is_pattern(part)) {
        next.push_back({at.listed / part, at.real / part});
        continue;
      }
      // One look at where the folder really is serves all that it holds.
      const Path folder = real_path(at.real);
      std::error_code error;
      for (fs::directory_iterator entries(at.listed, error), end; !error && entries != end; entries.increment(error)) {
        if (budget == 0) return std::nullopt;
        --budget;
        const Path& entry = entries->path();
        if (!wildcard_match(part, entry.filename().native())) continue;
        const bool link = entries->is_symlink(error);
        next.push_back({entry, link ? real_path(entry) : folder / entry.filename()});
      }
    }
    found = std::move(next);
  }
  std::erase_if(found, [](const Match& match) { return !entry_exists(match.listed); });
  return found;
}

/// The known stores of credential material on this machine.
const std::vector<Path>& known_stores() {
  static const std::vector<Path> stores = [] {
    std::vector<Path> paths;
    for (const std::string& place : data_json("safety/command_words.json")["credential_stores"].strings())
      paths.push_back(expand_tilde(place));
    best_effort("list the credential files", [&] {
      paths.push_back(foundation::account_path(foundation::AccountPath::model_keys_file));
      paths.push_back(foundation::account_path(foundation::AccountPath::session_file));
      // The saved logins: the cookies of a signed-in browser.
      paths.push_back(foundation::active_home() / "identities");
    });
    return paths;
  }();
  return stores;
}

/// The names that `read`, `mapfile` or `readarray` give values read from their input.
Strings names_read(const Strings& words, size_t at) {
  static const std::set<std::string, std::less<>> valued{"-p", "-d", "-n", "-N", "-t", "-u", "-a",
                                                         "-i", "-C", "-c", "-O", "-s", "-k"};
  Strings names;
  for (size_t word = at + 1; word < words.size(); ++word) {
    const std::string bare = syntax::unquote(words[word]);
    if (bare == "-a" && word + 1 < words.size()) names.push_back(words[word + 1]);
    if (bare.starts_with('-')) {
      if (valued.contains(bare)) ++word;
      continue;
    }
    if (syntax::name_length(bare) != bare.size()) break;  // a redirection, or the end of the command
    names.push_back(bare);
  }
  if (words[at] != "read" && names.empty()) names.emplace_back("MAPFILE");
  if (words[at] == "read" && names.empty()) names.emplace_back("REPLY");
  return names;
}

/// The values, as written, that a command's words give variables: assignments, also behind `export` and the
/// like, the words of a `for` loop, and what `read` reads. A value that comes out of a command is known only when
/// it runs: it is kept as `made_by_command`.
std::vector<std::pair<std::string, std::string>> assignments(const Strings& words) {
  std::vector<std::pair<std::string, std::string>> given;
  for (size_t at = 0; at < words.size(); ++at) {
    if (words[at] == "for" && at + 2 < words.size() && words[at + 2] == "in") {
      for (size_t value = at + 3; value < words.size(); ++value) given.emplace_back(words[at + 1], words[value]);
      break;
    }
    if (is_one_of(words[at], {"read", "mapfile", "readarray"})) {
      for (std::string& name : names_read(words, at)) given.emplace_back(std::move(name), made_by_command);
      break;
    }
    if (syntax::is_assignment(words[at])) given.push_back(split_once(words[at], "="));
  }
  for (auto& [name, value] : given) {
    if (contains_any(value, {"$(", "`"})) value = made_by_command;
  }
  return given;
}

Strings words_of(const Segment& segment) {
  auto groups = syntax::split_groups(segment.raw);
  return groups.empty() ? Strings{} : std::move(groups.front().words);
}

/// Walks a tree for a file or folder named as credential material, breadth first and without following links. A walk
/// that would pass more entries gives up: then what it saw decides `inside` the working directory, and elsewhere the
/// tree counts as holding some. Nothing of it is kept: a link into a folder of keys may be made by the very command
/// before.
bool walk_finds_credentials(const Path& tree, bool inside) {
  std::deque<Path> waiting{tree};
  size_t passed = 0;
  while (!waiting.empty()) {
    const Path directory = std::move(waiting.front());
    waiting.pop_front();
    std::error_code error;
    for (fs::directory_iterator entries(directory, fs::directory_options::skip_permission_denied, error), end;
         !error && entries != end; entries.increment(error)) {
      if (++passed > most_entries) return !inside;
      const Path& entry = entries->path();
      const bool link = entries->is_symlink(error);
      const bool folder = !link && entries->is_directory(error);
      if (named(entry) || (folder && named_text(entry.native() + "/"))) return true;
      if (link && (named(real_path(entry)) || named_text(real_path(entry).native() + "/"))) return true;
      if (folder) waiting.push_back(entry);
    }
  }
  return false;
}

/// One command as its shell will read it.
class CredentialReads {
 public:
  CredentialReads(std::string_view command, const std::vector<Path>& directories, const Values* remembered,
                  const Analysis* analysis)
      : text_(unwrap_sudo(command)),
        own_analysis_(analysis && text_ == unwrap_parent(command) ? std::nullopt : std::optional(analyze(text_))),
        analysis_(own_analysis_ ? *own_analysis_ : *analysis),
        lookup_(remembered, directories),
        directories_(directories) {
    if (directories_.empty()) directories_.push_back(current_dir());
    // A group of assignments alone makes no segment.
    for (const auto& group : syntax::split_groups(text_)) bind(group.words);
    for (const Segment& segment : analysis_.segments) bind(words_of(segment));
    for (const Segment& segment : analysis_.segments) follow_cd(segment);
    lookup_.set_directories(directories_);
  }

  bool found() {
    for (const Segment& segment : analysis_.segments) {
      const auto words = words_of(segment);
      // The program itself is run, not read.
      const auto program = std::ranges::find_if(words, [](const auto& word) { return !syntax::is_assignment(word); });
      for (auto word = words.begin(); word != words.end(); ++word) {
        // The program is run, not read, but what is glued to it after a `<` is read: `cat<file`.
        const size_t glued = word == program ? word->find('<') : 0;
        if (glued == npos) continue;
        for (const std::string& form : word_forms(word->substr(glued), lookup_)) {
          for (const std::string& path : named_paths(form)) {
            if (names_credential(path)) return true;
          }
        }
      }
      if (reads_tree_with_credentials(segment, words)) return true;
    }
    return false;
  }

 private:
  void bind(const Strings& words) {
    for (const auto& [name, value] : assignments(words)) {
      for (std::string& form : word_forms(value, lookup_)) lookup_.assign(name, std::move(form));
    }
  }

  void follow_cd(const Segment& segment) {
    if (!is_one_of(segment.program, {"cd", "pushd", "popd"}) || directories_.size() >= most_directories) return;
    const Strings words = words_of(segment);
    const auto target = std::find_if(words.begin() + 1, words.end(), [](const auto& w) { return !w.starts_with('-'); });
    const bool back = segment.program == "popd" || (words.size() > 1 && words[1] == "-");
    const std::string named = back ? "$OLDPWD" : target == words.end() ? "~" : *target;
    for (const Path& from : std::vector(directories_)) {
      for (const std::string& form : word_forms(named, lookup_)) {
        const Path directory = (from / form).lexically_normal();
        if (directories_.size() < most_directories && !has_item(directories_, directory))
          directories_.push_back(directory);
      }
    }
  }

  Strings resolved(const std::string& path) const {
    // Most words hold no `.`, `..` or doubled slash, and need no normalising.
    const bool plain = !path.starts_with('.') && !contains_any(path, {"/.", "//"}) && !path.ends_with('/');
    const auto normal = [plain](std::string joined) {
      return plain ? joined : Path(joined).lexically_normal().native();
    };
    // `link/..` is the folder above where the link leads, which the text alone cannot tell.
    const bool climbs = !plain && contains(path, "..");
    Strings paths;
    const auto add = [&](const std::string& joined) {
      paths.push_back(normal(joined));
      if (climbs) paths.push_back(real_path(joined).native());
    };
    if (path.starts_with('/')) {
      add(path);
      return paths;
    }
    for (const Path& directory : directories_) add(directory.native() + "/" + path);
    return paths;
  }

  bool names_credential(const std::string& path) {
    // What a command substitution gives is known only when it runs, and may be any folder: `$(echo ~)/.ssh/id_rsa`.
    if (contains_any(path, {"$(", "`"}) && named_text(path)) return true;
    return std::ranges::any_of(resolved(path), [&](const std::string& candidate) {
      if (!is_pattern(candidate)) {
        // A word becomes a path in a directory of keys only if it is there; an absolute one is judged as named.
        if (path.starts_with('/') && named_text(candidate)) return true;
        const auto really = where_it_lies(candidate);
        return really && (named_text(candidate) || (*really != candidate && named_text(*really)));
      }
      if (named_text(candidate)) return true;
      if (contains(candidate, "**")) return holds_credential_material(listing_root(candidate), trusted());
      const auto matches = pattern_matches(candidate, budget_);
      return !matches ||
             std::ranges::any_of(*matches, [](const Match& match) { return named(match.listed) || named(match.real); });
    });
  }

  /// Where an entry that is there really lies; no value when nothing is there. A look at the folder that holds it
  /// serves every word in that folder.
  std::optional<std::string> where_it_lies(const std::string& path) {
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (S_ISLNK(status.st_mode)) return real_path(path).native();
    const size_t slash = path.rfind('/');
    if (slash == npos || slash == 0) return path;
    auto [folder, fresh] = real_folders_.try_emplace(path.substr(0, slash));
    if (fresh) folder->second = real_path(folder->first).native();
    return folder->second + path.substr(slash);
  }

  static Path listing_root(const Path& pattern) {
    Path root = pattern.root_path();
    for (const Path& component : pattern.relative_path()) {
      if (is_pattern(component.native())) break;
      root /= component;
    }
    return root;
  }

  const Path& trusted() const { return directories_.front(); }

  bool reads_tree_with_credentials(const Segment& segment, const Strings& words) {
    for (const std::string& root : tree_roots(segment, words)) {
      for (const std::string& form : word_forms(root, lookup_)) {
        for (const std::string& tree : resolved(form)) {
          if (is_pattern(tree)) {
            const auto matches = pattern_matches(tree, budget_);
            if (!matches) return true;
            for (const Match& match : *matches)
              if (holds_credential_material(match.listed, trusted())) return true;
          } else if (holds_credential_material(tree, trusted())) {
            return true;
          }
        }
      }
    }
    return false;
  }

  /// The trees that a command reads recursively, as written; none for any other command.
  Strings tree_roots(const Segment& segment, const Strings& words) const;

  /// Whether what a command writes may reach another: a pipe, or a line that substitutes a command's output.
  bool feeds_others(const Segment& segment) const {
    if (contains_any(text_, {"$(", "`", "<("})) return true;
    const auto groups = syntax::split_groups(text_);
    for (size_t at = 0; at + 1 < groups.size(); ++at) {
      if (groups[at + 1].piped && join(groups[at].words, " ") == segment.raw) return true;
    }
    return false;
  }

  std::string text_;
  std::optional<Analysis> own_analysis_;
  const Analysis& analysis_;
  std::map<std::string, std::string, std::less<>> real_folders_;
  Lookup lookup_;
  std::vector<Path> directories_;
  size_t budget_ = most_entries;
};

/// The words of a command after its program, without their quotes, as a reader of options sees them.
struct Arguments {
  explicit Arguments(const Strings& words, std::string_view program) {
    const auto start = std::ranges::find_if(
        words, [&](const std::string& word) { return Path(syntax::unquote(word)).filename() == program; });
    for (auto at = start == words.end() ? words.end() : start + 1; at < words.end(); ++at) {
      raw.push_back(*at);
      bare.push_back(syntax::unquote(*at));
    }
  }

  /// A short cluster (`-rn`) with one of `letters`, or one of the long forms.
  bool has_flag(std::string_view letters, std::initializer_list<std::string_view> long_forms) const {
    return std::ranges::any_of(bare, [&](const std::string& word) {
      if (word.starts_with("--")) {
        return std::ranges::any_of(long_forms, [&](std::string_view form) { return word == form; });
      }
      return word.starts_with('-') && word.find_first_of(letters, 1) != npos;
    });
  }

  /// The words that are no option and no option's value, as written.
  Strings positionals(std::initializer_list<std::string_view> valued) const {
    Strings words;
    for (size_t at = 0; at < bare.size(); ++at) {
      if (bare[at] == "--") {
        std::copy(raw.begin() + static_cast<long>(at) + 1, raw.end(), std::back_inserter(words));
        break;
      }
      if (bare[at].starts_with('-') && bare[at].size() > 1) {
        if (is_one_of(bare[at], valued)) ++at;
        continue;
      }
      words.push_back(raw[at]);
    }
    return words;
  }

  Strings raw;
  Strings bare;
};

Strings searched_trees(const Arguments& arguments, std::initializer_list<std::string_view> valued,
                       std::initializer_list<std::string_view> pattern_options) {
  Strings roots = arguments.positionals(valued);
  const bool pattern_given = std::ranges::any_of(arguments.bare, [&](const std::string& word) {
    return std::ranges::any_of(pattern_options, [&](std::string_view option) {
      return word == option || (option.starts_with("--") && word.starts_with(std::string(option) + "="));
    });
  });
  if (!pattern_given && !roots.empty()) roots.erase(roots.begin());
  if (roots.empty()) roots.emplace_back(".");
  return roots;
}

Strings CredentialReads::tree_roots(const Segment& segment, const Strings& words) const {
  const std::string& program = segment.program;
  if (!is_one_of(program, {"grep", "egrep", "fgrep", "zgrep", "ugrep", "rg",  "ag",  "ack", "ack-grep", "find",
                           "cp",   "scp",   "rsync", "ln",    "diff",  "tar", "zip", "7z",  "7za",      "7zr"}))
    return {};
  const Arguments arguments(words, program);
  if (is_one_of(program, {"grep", "egrep", "fgrep", "zgrep", "ugrep"})) {
    const bool recursive =
        arguments.has_flag("rR", {"--recursive", "--dereference-recursive", "--directories=recurse"}) ||
        contains(segment.command, "-d recurse");
    if (!recursive) return {};
    return searched_trees(arguments, {"-e", "-f", "-m", "-A", "-B", "-C", "-d", "-D", "--regexp", "--file"},
                          {"-e", "-f", "--regexp", "--file"});
  }
  if (is_one_of(program, {"rg", "ag", "ack", "ack-grep"})) {
    return searched_trees(arguments,
                          {"-e",
                           "-f",
                           "-g",
                           "-t",
                           "-T",
                           "-m",
                           "-A",
                           "-B",
                           "-C",
                           "-j",
                           "-M",
                           "-d",
                           "-r",
                           "-E",
                           "--regexp",
                           "--file",
                           "--glob",
                           "--iglob",
                           "--type",
                           "--type-not",
                           "--replace",
                           "--max-depth",
                           "--ignore-file",
                           "--pre",
                           "--encoding"},
                          {"-e", "-f", "--regexp", "--file"});
  }
  if (program == "find") {
    // A find only lists names, unless it hands them on to something that reads them.
    if (!contains_any(segment.command, {"-exec", "-ok"}) && !feeds_others(segment)) return {};
    Strings roots;
    for (size_t at = 0; at < arguments.bare.size(); ++at) {
      const std::string& word = arguments.bare[at];
      if (is_one_of(word, {"-H", "-L", "-P"})) continue;
      if (word.starts_with('-') || word.starts_with('(') || word == "!") break;
      roots.push_back(arguments.raw[at]);
    }
    if (roots.empty()) roots.emplace_back(".");
    return roots;
  }
  if (is_one_of(program, {"cp", "scp", "rsync"})) {
    if (!arguments.has_flag("rRa", {"--recursive", "--archive"})) return {};
    Strings roots = arguments.positionals({"-t", "--target-directory", "-e", "-P", "-i", "-o", "-F", "-S", "-l"});
    if (!arguments.has_flag("t", {"--target-directory"}) && roots.size() > 1) roots.pop_back();
    return roots;
  }
  if (program == "ln") {
    // A link to a folder of keys lets whatever follows links read them under another name.
    Strings roots = arguments.positionals({"-t", "--target-directory", "-S", "--suffix"});
    if (!arguments.has_flag("t", {"--target-directory"}) && roots.size() > 1) roots.pop_back();
    return roots;
  }
  if (program == "diff") {
    return arguments.has_flag("rR", {"--recursive"}) ? arguments.positionals({"-x", "-X", "--exclude"}) : Strings{};
  }
  if (program == "tar") {
    // Every word may name what goes in: the value of -C too, which names where the rest is read from.
    const bool creates = !arguments.bare.empty() && (arguments.has_flag("cru", {"--create", "--append", "--update"}) ||
                                                     contains_any(arguments.bare.front(), {"c", "r", "u"}));
    if (!creates) return {};
    Strings roots;
    std::ranges::copy_if(arguments.raw, std::back_inserter(roots), [](const auto& w) { return !w.starts_with('-'); });
    return roots;
  }
  if (is_one_of(program, {"zip", "7z", "7za", "7zr"})) {
    const bool recursive = program != "zip" || arguments.has_flag("rR", {"--recurse-paths"});
    Strings roots = recursive ? arguments.positionals({"-x", "-i", "-b", "-t", "-tt"}) : Strings{};
    if (!roots.empty()) roots.erase(roots.begin());  // the archive, or 7z's command letter
    if (program != "zip" && !roots.empty()) roots.erase(roots.begin());
    return roots;
  }
  return {};
}

}  // namespace

void remember_shell_line(std::string_view shell, std::string_view command, const Path& cwd) {
  best_effort("learn a shell's startup files", [&] {
    const Snapshot before = values_of(shell);
    const std::string directory = (cwd.empty() ? current_dir() : cwd).native();
    // Each value is read with what was known before it, the line's own earlier values included.
    Lookup lookup(before.get(), {directory});
    std::vector<std::pair<std::string, std::string>> given;
    for (const auto& group : syntax::split_groups(unwrap_sudo(command))) {
      for (const auto& [name, value] : assignments(group.words)) {
        for (std::string& form : word_forms(value, lookup)) {
          lookup.assign(name, form);
          given.emplace_back(name, std::move(form));
        }
      }
    }
    // Most lines give no value and run where the last one did: then nothing changes.
    if (given.empty() && before) {
      const auto last = before->find("OLDPWD");
      if (last != before->end() && !last->second.empty() && last->second.back() == directory) return;
    }
    const auto known = shells().lock();
    auto place = known->find(shell);
    if (place == known->end()) {
      if (known->size() >= most_shells) known->erase(known->begin());
      place = known->emplace(std::string(shell), nullptr).first;
    }
    // What another thread told the shell meanwhile is kept too.
    auto values = place->second ? std::make_shared<Values>(*place->second) : std::make_shared<Values>();
    for (auto& [name, value] : given) add_value(*values, name, std::move(value));
    add_value(*values, "OLDPWD", directory);
    place->second = std::move(values);
  });
}

void forget_shell_lines() { shells().lock()->clear(); }

const std::vector<Path>& known_credential_stores() { return known_stores(); }

bool reads_credential_material(std::string_view command, const std::vector<Path>& directories, std::string_view shell,
                               const Analysis* analysis) {
  return true_unless_cleared([&] {
    const Snapshot remembered = values_of(shell);
    CredentialReads reads(command, directories, remembered.get(), analysis);
    return reads.found();
  });
}

bool holds_credential_material(const Path& tree, const Path& trusted) {
  const Path lexical = absolute_path(tree).lexically_normal();
  const Path real = real_path(lexical);
  for (const Path& root : {lexical, real}) {
    if (named_text(root.native() + "/")) return true;
    if (std::ranges::any_of(known_stores(), [&](const Path& store) {
          return (is_within(store, root) || is_within(real_path(store), root)) && entry_exists(store);
        }))
      return true;
  }
  if (!is_dir(real)) return named(lexical) || named(real);
  const bool inside = !trusted.empty() && is_within(real, real_path(trusted));
  return walk_finds_credentials(real, inside);
}

}  // namespace qorvane::safety
