#pragma once

#include <optional>
#include <string>

#include "base/event.hpp"
#include "base/json.hpp"
#include "net/http.hpp"

/// The sign-in record, `session.json`: token, cookies, headers, userId, userName, userEmail.
namespace qorvane::gateway {

/// The selected account's record. A file that is linked, foreign or of another account gives none.
std::optional<Json> load_session();
/// Saves it into the profile of its own user, whoever this process runs as. Throws AccountError.
void save_session(const Json& session);
/// Signs out.
void clear_session();
/// The one cookie that carries the session; empty when the record has none.
net::Fields session_cookie(const Json& session);

struct SignedInUser {
  std::string id;
  std::string name;
  std::string email;
};

struct SessionCheck {
  /// `unreachable` says nothing about the session.
  enum class Result { ok, invalid, unreachable };
  Result result = Result::invalid;
  SignedInUser user;  ///< with `ok` only
};
/// Asks the official service. Throws Interrupted when cancelled.
SessionCheck check_session(const Json& session, const std::optional<Event>& cancel = {});
std::optional<SignedInUser> verify_session(const Json& session);

/// The device sign-in, which tells the user how it goes. The record is saved before it is returned.
/// When cancelled it gives none without a word.
std::optional<Json> login_via_browser(const Event& cancel = {});
/// The start-up sign-in: checks the saved record or, when interactive, signs in. Ctrl+C cancels that.
std::optional<Json> ensure_auth(bool interactive = true);

}  // namespace qorvane::gateway
