/*
 * Builds what the critic model is asked and turns its loose JSON reply into a bounded `Verdict`.
 * `build_system_prompt` joins the built-in prompt, an optional profile and an optional guidance
 * file, while `assess` composes the request and hands `read_verdict` to `ask` as the parser.
 * `similar_issues` and `nudge_text` serve the caller afterwards, to spot repeats and to word the
 * correction. Nothing here keeps state between calls.
 */
#include "agents/supervision/critic.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "base/regex.hpp"
#include "base/terms.hpp"
#include "base/utf8.hpp"

namespace qorvane::agents::supervision::critic {
namespace {

constexpr int64_t max_custom_prompt_bytes = 65536;
constexpr size_t max_custom_prompt_chars = 12000;
constexpr size_t report_text_limit = 300;
constexpr size_t report_line_limit = 4;
constexpr size_t goal_head_chars = 800;
constexpr size_t goal_tail_chars = 700;
constexpr double similarity_threshold = 0.7;

/// Throws an Error that is worded for the user.
std::string load_prompt_file(const std::string& name, const Path& cwd) {
  // A relative name is resolved against `cwd`, not against the process's own directory.
  const Path path = real_path(cwd / expand_user(name));
  const auto unreadable = [&](std::string_view why) { return Error(fmt::format("{}: {}", name, why)); };
  const auto stamp = file_stamp(path);
  if (!stamp) throw unreadable(OsError(ENOENT, path.native()).what());
  if (!is_file(path)) throw Error("not a regular file: " + path.native());
  // The size is checked before reading, so a huge file isn't loaded just to be refused. The
  // character limit below is a separate rule: 12000 characters of UTF-8 take at most 48000 bytes,
  // so the byte limit mainly leaves room for surrounding blanks, which are trimmed before
  // counting.
  if (stamp->size > max_custom_prompt_bytes) {
    throw Error(fmt::format("file is too large ({} bytes; maximum {}): {}", stamp->size, max_custom_prompt_bytes,
                            path.native()));
  }
  std::string text;
  try {
    text = read_bytes(path);
  } catch (const OsError& error) {
    throw unreadable(error.what());
  }
  if (!is_valid_utf8(text)) throw unreadable("not valid UTF-8");
  text = trim(text);
  if (const size_t length = char_count(text); length > max_custom_prompt_chars) {
    throw Error(fmt::format("file has too much text ({} characters; maximum {}): {}", length, max_custom_prompt_chars,
                            path.native()));
  }
  return text;
}

/// Keeps both ends: acceptance criteria tend to come last.
std::string clip_goal(std::string_view goal) {
  goal = trim_view(goal);
  if (char_count(goal) <= goal_head_chars + goal_tail_chars) return std::string(goal);
  // A goal of 1500 characters passes whole. One of 2000 keeps its first 800 and last 700 and loses
  // the 500 between; the marker comes on top of the 1500.
  return first_chars(goal, goal_head_chars) + "\n[...middle omitted...]\n" + last_chars(goal, goal_tail_chars);
}

/// The nearest of 10, 30, 50, 70 and 90; a tie goes up.
int score_band(const Json& score) {
  const auto number = score.to_double();
  // A missing or non-numeric score takes the default of a fresh `Verdict`, 90.
  if (!number) return Verdict().score;
  // Integer division finds the band: 79 gives 3 * 20 + 10 = 70, and 80 gives 90. The clamp to 99
  // keeps a score of 100 in the top band, where it would otherwise become 110.
  return static_cast<int>(std::clamp(std::round(*number), 0.0, 99.0)) / 20 * 20 + 10;
}

// A report needs a known kind and some text; without either it is dropped and the rest of the
// verdict still stands. Blank lines don't count towards the four that are kept.
std::optional<UserReport> read_report(const Json& report) {
  const auto kind = report_kinds.parse(to_lower(trim(report["kind"].str())));
  Strings lines;
  for (const auto line : line_views(report["text"].str())) {
    if (!is_blank(line) && lines.size() < report_line_limit) lines.push_back(trim(line));
  }
  if (!kind || lines.empty()) return std::nullopt;
  return UserReport{*kind, first_chars(join(lines, "\n"), report_text_limit)};
}

Verdict read_verdict(const Json& reply) {
  return {.on_track = affirms(reply["on_track"]),
          .score = score_band(reply["score"]),
          .issue = one_line(reply["issue"], 160),
          .suggestion = one_line(reply["suggestion"], 200),
          .user_report = read_report(reply["user_report"])};
}

// Lowercases first, so that comparisons ignore case and punctuation.
Terms words_of(std::string_view text) {
  static const Regex word(R"(\w+)");
  const Strings words = word.find_texts(to_lower(text));
  return {words.begin(), words.end()};
}

}  // namespace

SystemPrompt build_system_prompt(std::string_view profile, std::string_view prompt_file, const Path& cwd) {
  SystemPrompt prompt{.text = prompt_text("critic_system")};
  std::string additions;
  // An unrecognised profile name adds nothing and raises no error.
  if (const std::string name = to_lower(trim(profile)); is_one_of(name, {"lenient", "strict"})) {
    additions +=
        fmt::format("\n\n<critic_profile name=\"{}\">\n{}\n</critic_profile>", name, prompt_text("critic_" + name));
  }
  try {
    const std::string guidance = is_blank(prompt_file) ? "" : load_prompt_file(trim(prompt_file), cwd);
    if (!guidance.empty())
      additions += fmt::format("\n\n<user_critic_guidance>\n{}\n</user_critic_guidance>", guidance);
  } catch (const Error& error) {
    // A bad guidance file doesn't stop the critic: the reason is handed back and the prompt goes
    // on with the profile, if any, alone.
    prompt.file_error = error.what();
  }
  // The closing text follows the additions so that it has the last word after them; with no
  // additions the built-in prompt stays as it is.
  if (!additions.empty()) prompt.text += additions + "\n\n" + prompt_text("critic_closing");
  return prompt;
}

Finding<Verdict> assess(std::string_view goal, const std::string& actions, const std::string& contract,
                        const ModelFunction& model) {
  // With nothing to judge, the model isn't called at all. The caller receives this as a failure,
  // not as a good verdict.
  if (is_blank(actions)) return Finding<Verdict>::failed("empty_actions");
  const std::string owed = contract.empty() ? "" : prompt_text("critic_contract", {{"contract", contract}}) + "\n\n";
  const std::string message =
      prompt_text("critic_request", {{"goal", clip_goal(goal)}, {"contract", owed}, {"actions", actions}});
  return ask<Verdict>(model, message, read_verdict);
}

bool similar_issues(std::string_view left, std::string_view right) {
  const auto ours = words_of(left);
  const auto theirs = words_of(right);
  // Two texts without words count as similar; one without words never matches one that has some.
  // This also keeps the division below from dividing by zero.
  if (ours.empty() || theirs.empty()) return ours == theirs;
  const auto shared = count_shared(ours, theirs);
  // Measured against the shorter text: with 5 and 12 words, 4 shared give 0.8 and match, while 3
  // give 0.6 and don't.
  return static_cast<double>(shared) / static_cast<double>(std::min(ours.size(), theirs.size())) >=
         similarity_threshold;
}

std::string nudge_text(const Verdict& verdict) {
  return fmt::format("<progress_check score=\"{}\">\nIssue: {}\nNext: {}\n</progress_check>", verdict.score,
                     or_default(verdict.issue, "Progress may be drifting from the original goal."),
                     or_default(verdict.suggestion, "Reassess the evidence and take the most direct next action."));
}

}  // namespace qorvane::agents::supervision::critic
