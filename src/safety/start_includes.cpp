/*
 * Scans the text of a shell, git, ssh, tmux or vim start file for the places it pulls in; the
 * files it names are not read in turn. include_syntax_of picks a syntax from the file's path, and
 * included_places hands the text to the scanner for that syntax. The scanners differ in how they
 * find a spelling, but each passes it unquoted to place_of, which alone decides whether it names a
 * place. They append to one list in the order of the text, so a place named twice is listed twice.
 */
#include "safety/start_includes.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "base/text.hpp"

namespace qorvane::safety {
namespace {

bool has_glob(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Quotes of the other kind inside a quoted part are kept: `"it's"` gives `it's`. A backslash stays
// as it is, which makes place_of refuse the spelling.
std::string unquoted(std::string_view word) {
  std::string out;
  char quote = 0;
  for (const char c : word) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else {
      out += c;
    }
  }
  return out;
}

/// The place a spelling names, relative to `base` when it is relative; nothing for another expansion, a place
/// outside the home or a glob before the last part.
std::optional<IncludedPlace> place_of(std::string spelling, const Path& base, const Path& home) {
  if (spelling.empty()) return std::nullopt;
  // The prefix must be the whole spelling or end at a slash, so `$HOMEDIR/a` and `~bob/a` are not
  // taken for the home; the `$` or `~` left in them gets them refused below.
  const auto home_spelt = [&](std::string_view prefix) {
    return spelling == prefix || spelling.starts_with(std::string(prefix) + "/");
  };
  static constexpr std::array<std::string_view, 3> home_spellings = {"${HOME}", "$HOME", "~"};
  if (const auto prefix = std::ranges::find_if(home_spellings, home_spelt); prefix != home_spellings.end())
    spelling = home.native() + spelling.substr(prefix->size());
  if (spelling.find_first_of("$`~\\") != std::string::npos) return std::nullopt;
  // tmux and vim files are scanned with an empty base, so a relative spelling in them names
  // nothing.
  if (!Path(spelling).is_absolute() && base.empty()) return std::nullopt;
  Path path = Path(spelling).is_absolute() ? Path(spelling) : base / spelling;
  // Folding `..` first lets the home check judge the resulting place: with the home /home/u,
  // `~/../x` becomes /home/x.
  path = path.lexically_normal();
  // A trailing slash leaves an empty last part, which would hide the real one from the glob check:
  // `conf/` becomes `conf`.
  if (!path.has_filename()) path = path.parent_path();
  if (has_glob(path.parent_path().native())) return std::nullopt;
  IncludedPlace place{.path = path};
  if (has_glob(path.filename().native())) place = {.path = path.parent_path(), .folder = true};
  if (!is_within(place.path, home) || place.path == home) return std::nullopt;
  return place;
}

/// A shell file's words, with `;`, `&`, `|`, `(`, `)` and the end of a line as words of their own; a comment ends
/// at the line's end.
std::vector<std::string> shell_words(std::string_view text) {
  // Words keep their quotes, so that a quoted `";"` is not mistaken for a separator; shell_places
  // strips them later.
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  const auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    // A moved-from string has no specified value, so it must be cleared before the next word is
    // built.
    word.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      word += c;
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
      word += c;
    } else if (c == '#' && word.empty()) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
      end_word();
      // A line's end becomes `;`, which leaves one separator to test for; `&&` becomes two `&`
      // words.
      words.emplace_back(1, c == '\n' ? ';' : c);
    } else {
      word += c;
    }
  }
  end_word();
  return words;
}

// Keeps arguments from counting as commands: `source` counts in `then source x` but not in `echo
// source x`.
bool starts_command(const std::vector<std::string>& words, size_t at) {
  if (at == 0) return true;
  static const std::vector<std::string_view> before = {";", "&", "|", "(", ")", "then", "do", "else", "{", "!"};
  return std::ranges::find(before, words[at - 1]) != before.end();
}

// For `for f in ~/a ~/b; do . "$f"; done`, the loop stores `~/a` and `~/b` under `f`; the `.`
// after `do` starts a command, its argument unquotes to `$f`, and both places are added.
void shell_places(std::string_view text, const Path& file, const Path& home, std::vector<IncludedPlace>& out) {
  const std::vector<std::string> words = shell_words(text);
  std::map<std::string, std::vector<std::string>> loops;  // a loop's variable, with the words it takes
  for (size_t i = 0; i < words.size(); ++i) {
    if (!starts_command(words, i)) continue;
    if (words[i] == "for" && i + 2 < words.size() && words[i + 2] == "in") {
      std::vector<std::string>& each = loops[words[i + 1]];
      // A later loop over the same variable replaces the words of the earlier one.
      each.clear();
      for (size_t j = i + 3; j < words.size() && words[j] != ";"; ++j) each.push_back(unquoted(words[j]));
      continue;
    }
    if ((words[i] != "source" && words[i] != ".") || i + 1 >= words.size()) continue;
    const std::string named = unquoted(words[i + 1]);
    std::vector<std::string> spellings = {named};
    // Only an argument that is the variable alone takes the loop's words; `$f/rc` keeps its `$`
    // and is refused by place_of.
    for (const auto& [variable, each] : loops)
      if (named == "$" + variable || named == "${" + variable + "}") spellings = each;
    for (const std::string& spelling : spellings)
      if (auto place = place_of(spelling, file.parent_path(), home)) out.push_back(*place);
  }
}

void git_places(std::string_view text, const Path& file, const Path& home, std::vector<IncludedPlace>& out) {
  // Holds from one section header to the next, so several `path` lines in one section each count.
  bool including = false;
  for (const std::string& raw : split(text, "\n")) {
    const std::string line = trim(raw);
    if (line.starts_with("[")) {
      // The name ends at a blank, a quote or the bracket: `[includeIf "gitdir:~/w/"]` gives
      // `includeif`. The condition is not evaluated, so its path counts whether or not it applies.
      const std::string section = to_lower(line.substr(1, line.find_first_of(" \t]\"", 1) - 1));
      including = section == "include" || section == "includeif";
      continue;
    }
    if (!including) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos || to_lower(trim(line.substr(0, equals))) != "path") continue;
    std::string value = trim(line.substr(equals + 1));
    // In an unquoted value `#` or `;` starts a comment. Finding one also proves that the value is
    // not empty, so its first character can be read.
    if (const size_t comment = value.find_first_of("#;"); comment != std::string::npos && value[0] != '"')
      value = trim(value.substr(0, comment));
    if (auto place = place_of(unquoted(value), file.parent_path(), home)) out.push_back(*place);
  }
}

/// Lines of one keyword and its arguments (ssh's `Include`, tmux's `source-file`, vim's `source`).
void keyword_places(std::string_view text, const std::vector<std::string_view>& keywords, const Path& base,
                    const Path& home, bool many, std::vector<IncludedPlace>& out) {
  for (const std::string& raw : split(text, "\n")) {
    std::string line = trim(raw);
    // Turns `Include=a` into `Include a`. An equals sign after the first space belongs to an
    // argument and stays; without a space, find gives the largest value and the test still holds.
    if (const size_t equals = line.find('='); equals != std::string::npos && equals < line.find(' '))
      line[equals] = ' ';
    std::vector<std::string> words;
    for (const std::string& word : split(line, " ")) {
      if (!trim(word).empty()) words.push_back(trim(word));
    }
    // The first word is lowered before the comparison, so the keywords must be given in lower
    // case.
    if (words.empty() || std::ranges::find(keywords, to_lower(words[0])) == keywords.end()) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with("-")) continue;  // tmux's flags
      if (auto place = place_of(unquoted(words[i]), base, home)) out.push_back(*place);
      // Without `many`, the first argument that is not a flag ends the line's search, even when
      // place_of refused it.
      if (!many) break;
    }
  }
}

}  // namespace

IncludeSyntax include_syntax_of(const Path& file, const Path& home) {
  const std::string name = file.filename().native();
  // Empty for a file outside the home, which can then match by its name alone. A bare `config` is
  // told apart only by its place, since git and ssh both use that name.
  const std::string inside = is_within(file, home) ? file.lexically_relative(home).native() : "";
  if (name == ".gitconfig" || inside == ".config/git/config") return IncludeSyntax::git;
  if (inside == ".ssh/config") return IncludeSyntax::ssh;
  if (name == ".tmux.conf" || inside == ".config/tmux/tmux.conf") return IncludeSyntax::tmux;
  if (name == ".vimrc" || name == ".exrc") return IncludeSyntax::vim;
  static const std::vector<std::string_view> shells = {
      ".bashrc", ".bash_aliases", ".bash_profile", ".bash_login", ".profile", ".bash_logout",
      ".zshrc",  ".zshenv",       ".zprofile",     ".zlogin",     ".zlogout", ".bash_completion"};
  if (std::ranges::find(shells, name) != shells.end()) return IncludeSyntax::shell;
  return IncludeSyntax::none;
}

std::vector<IncludedPlace> included_places(IncludeSyntax syntax, std::string_view text, const Path& file,
                                           const Path& home) {
  std::vector<IncludedPlace> out;
  switch (syntax) {
    case IncludeSyntax::none:
      break;
    case IncludeSyntax::shell:
      shell_places(text, file, home, out);
      break;
    case IncludeSyntax::git:
      git_places(text, file, home, out);
      break;
    case IncludeSyntax::ssh:
      keyword_places(text, {"include"}, home / ".ssh", home, true, out);
      break;
    case IncludeSyntax::tmux:
      keyword_places(text, {"source-file", "source"}, {}, home, true, out);
      break;
    case IncludeSyntax::vim:
      keyword_places(text, {"source", "so", "source!", "so!"}, {}, home, false, out);
      // A glob in a vim file is dropped here instead of standing for its folder.
      std::erase_if(out, [](const IncludedPlace& place) { return place.folder; });
      break;
  }
  return out;
}

}  // namespace qorvane::safety
