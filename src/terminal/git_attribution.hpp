#pragma once

#include <string>
#include <string_view>

/// Names the agent as co-author of the commits that its own commands make.
namespace qorvane::terminal::git_attribution {

inline constexpr std::string_view default_co_author = "Qorvane <noreply@qorvane.example>";

/// The account's `gitCoAuthor`, else the default; "" when attribution is off.
std::string configured_co_author();
/// The command with a trailer after each `git commit`. Any doubt about how it reads leaves it as it is.
std::string apply(const std::string& command, const std::string& co_author = configured_co_author());

}  // namespace qorvane::terminal::git_attribution
