#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// The signed-in accounts under one root home, and which of them a launch runs as. The store is given
/// its root because it is used before the layout is bound to an account.
namespace qorvane::foundation::accounts {

QORVANE_ERROR(AccountError, ValueError);

struct Profile {
  std::string user_id;
  std::string name;
  std::string email;
  std::string alias;
  double updated_at = 0;
};

/// Throws AccountError for an empty id.
Path profile_dir(const Path& root, std::string_view user_id);
/// Sorted by alias or else e-mail address. A copied, misplaced or linked profile is not among them.
std::vector<Profile> profiles(const Path& root);
/// The one profile with that user id, or else that alias or e-mail address. Throws AccountError.
Profile resolve(const Path& root, std::string_view selector);
/// Saves a verified sign-in record into its own profile. Without `alias` the earlier one stays.
Profile remember(const Path& root, const Json& session, const std::optional<std::string>& alias = {});

/// What it takes to undo one selection.
struct SelectionReceipt {
  struct Replaced {
    Path file;
    std::optional<std::string> bytes;  ///< none: there was no such file
  };
  Path root;
  std::string selection_id;
  std::vector<Replaced> previous;
};
/// Records the account for the terminal and as the default: both or, when it throws, neither.
SelectionReceipt select(const Path& root, std::string_view terminal_id, const std::string& user_id);
/// Restores each file that no later selection has replaced.
void rollback_selection(const SelectionReceipt& receipt);

/// The user id that a launch with these arguments runs as; "" is the anonymous profile. Throws AccountError.
std::string launch_account(const Path& root, std::string_view terminal_id, const Strings& arguments);

/// Whether a task's state or saved session is that user's. One without an owner is the anonymous profile's.
bool owns(const Json& payload, std::string_view user_id);
/// Marks task state as the user's. Throws AccountError when it is another account's.
void stamp(Json& state, const std::string& user_id);
/// The copy of the sign-in record that a task keeps. Throws AccountError when it is not `user_id`'s.
Json frozen_auth(const Json& session, const std::optional<std::string>& user_id = {});

}  // namespace qorvane::foundation::accounts
