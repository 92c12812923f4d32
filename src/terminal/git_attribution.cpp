/*
 * Rewrites a shell command so that each `git commit` found in it carries a co-author trailer. The
 * command is split into words, the end offset of each `commit` word is collected, and the trailer
 * is inserted at those offsets. An empty co-author, an unsplittable command or a git that is too
 * old returns the text unchanged.
 */
#include "terminal/git_attribution.hpp"

#include <array>
#include <vector>

#include "base/process.hpp"
#include "base/regex.hpp"
#include "base/shell_words.hpp"
#include "foundation/settings.hpp"
#include "terminal/command_line.hpp"

namespace qorvane::terminal::git_attribution {
namespace {

constexpr std::array<std::optional<int64_t>, 2> first_with_trailers{2, 32};

bool git_accepts_trailers() {
  static const bool accepts = [] {
    const std::string banner = run_process({"git", "--version"}, {.timeout = 5s}).out;
    const auto version = Regex(R"((\d+)\.(\d+))").search(banner);
    // Arrays compare element by element and an empty optional sorts below any number: 2.31 fails,
    // 2.32 and 3.0 pass. Without a match the result is false, and the static keeps it until the
    // process ends.
    return version && std::array{parse_int(version->view(1)), parse_int(version->view(2))} >= first_with_trailers;
  }();
  return accepts;
}

/// How many words a global option of git takes up; 0 for anything else.
size_t option_length(std::string_view word) {
  if (is_one_of(word, {"-C", "-c", "--git-dir", "--exec-path", "--namespace", "--work-tree", "--config-env",
                       "--super-prefix"})) {
    return 2;
  }
  const bool stands_alone = is_one_of(
      word, {"-p", "--bare", "--no-pager", "--paginate", "--no-lazy-fetch", "--glob-pathspecs", "--icase-pathspecs",
             "--noglob-pathspecs", "--literal-pathspecs", "--no-optional-locks", "--no-replace-objects"});
  return stands_alone || (word.starts_with("--") && contains(word, "=")) ? 1 : 0;
}

std::vector<size_t> commit_word_ends(std::string_view command) {
  const auto words = command_words(command).value_or(std::vector<CommandWord>{});
  std::vector<size_t> ends;
  for (size_t at = 0; at < words.size(); ++at) {
    const CommandWord& word = words[at];
    // A word that merely follows a blank is an argument, as in `echo git commit`.
    if (word.after == Separator::blank || (word.text != "git" && !word.text.ends_with("/git"))) continue;
    // In `git -C /src commit`, `-C` skips two words. A trailing `-C` carries `next` past the end,
    // hence the bounds checks.
    size_t next = at + 1;
    while (next < words.size() && option_length(words[next].text) > 0) next += option_length(words[next].text);
    if (next < words.size() && words[next].text == "commit") ends.push_back(words[next].end);
  }
  return ends;
}

}  // namespace

std::string configured_co_author() {
  Json settings;
  best_effort("read the git attribution setting", [&] { settings = foundation::load_config(); });
  const Json* setting = settings.find("gitCoAuthor");
  // A blank string trims to "", which also turns attribution off.
  if (setting && setting->is_string()) return trim(setting->str());
  if (setting && (setting->is_null() || !setting->as_bool(true))) return "";
  return std::string(default_co_author);
}

std::string apply(const std::string& command, const std::string& co_author) {
  if (co_author.empty() || contains_any(to_lower(command), {"--trailer", "co-authored-by", "<<"})) return command;
  const std::vector<size_t> ends = commit_word_ends(command);
  if (ends.empty() || !git_accepts_trailers()) return command;
  const std::string trailer = " --trailer " + shell_quote("Co-Authored-By: " + co_author);
  std::string rewritten = command;
  // Goes from last to first, since an insertion shifts all later offsets: in `git commit && git
  // commit`, 24 is handled before 10.
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) rewritten.insert(*end, trailer);
  return rewritten;
}

}  // namespace qorvane::terminal::git_attribution
