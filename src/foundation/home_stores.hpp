#pragma once

#include <string_view>

#include "base/files.hpp"

/// What each file under a home confers, judged by its place there. The table beside the home's path
/// table is the one source: the policy guards a store by what it confers, not by a list of names.
namespace qorvane::foundation {

enum class StoreRole {
  /// Its content decides what a model may do, where a credential goes or which code runs. Only the
  /// program itself changes it; the model's change always asks, and no standing approval answers.
  authority,
  /// Code or configuration that runs only once its exact content is approved, so a change voids that.
  trust_held,
  /// What conversations, memories and records leave behind.
  data,
};

struct StoreJudgement {
  StoreRole role = StoreRole::authority;
  /// For an authority: how a question names what is at stake, as the rest of a sentence ("decides
  /// where model requests and their credential go").
  std::string_view stake;
};

/// `relative` is a path under a home (the root home or an account's), in the form the table uses:
/// an account's home reads as the root's. A name the table does not know is an authority, and so is a
/// folder that holds one, or the home itself.
StoreJudgement judge_home_store(const Path& relative);

/// The project's own file that defines modes, some of which may approve by themselves.
bool is_project_modes_file(const Path& path);
inline constexpr std::string_view project_modes_stake = "defines modes, which may approve or confirm by themselves";

}  // namespace qorvane::foundation
