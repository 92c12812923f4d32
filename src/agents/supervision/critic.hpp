#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/supervision/side_call.hpp"
#include "base/enum_names.hpp"
#include "base/files.hpp"

/// The progress critic: whether a long turn is still on its way to the user's goal.
namespace qorvane::agents::supervision::critic {

enum class ReportKind { progress, milestone, blocked };
inline constexpr EnumNames<ReportKind, 3> report_kinds{{"progress", "milestone", "blocked"}};

/// For the user alone: the agent never sees it.
struct UserReport {
  ReportKind kind = ReportKind::progress;
  std::string text;
};

struct Verdict {
  bool on_track = true;
  int score = 90;  ///< 10, 30, 50, 70 or 90
  std::string issue;
  std::string suggestion;
  std::optional<UserReport> user_report;

  bool is_off_track(int64_t threshold) const { return !on_track || score < threshold; }
};

struct SystemPrompt {
  std::string text;
  std::string file_error;  ///< why the guidance file was left out
};
/// The built-in prompt, specialised by a review profile and by the user's guidance file, if any.
SystemPrompt build_system_prompt(std::string_view profile, std::string_view prompt_file, const Path& cwd);

/// One assessment of a transcript of actions. `contract` is what the agent has agreed to deliver, or empty.
Finding<Verdict> assess(std::string_view goal, const std::string& actions, const std::string& contract,
                        const ModelFunction& model);

/// Whether two texts say the same: most words of the shorter are in the longer.
bool similar_issues(std::string_view left, std::string_view right);
/// The `<progress_check>` block.
std::string nudge_text(const Verdict& verdict);

}  // namespace qorvane::agents::supervision::critic
