#pragma once

#include <memory>
#include <string>
#include <vector>

#include "web/browser/session.hpp"

/// The open browser sessions by name, in the order they were registered, under one re-entrant lock.
namespace qorvane::web {

using SessionPtr = std::shared_ptr<BrowserSession>;

/// Registers the session, closing and replacing one already registered under its name.
void register_browser_session(SessionPtr session);
SessionPtr get_browser_session(std::string_view name);
/// The most recently registered session that is alive.
SessionPtr get_latest_browser_session();
/// The session that a browser tool means when it names none: the most recently registered one that is
/// alive and that no fetch keeps open for itself.
SessionPtr get_default_browser_session();
std::vector<SessionPtr> browser_sessions();
/// Closes and forgets it; false when no session has the name.
bool close_browser_session(std::string_view name);
/// Closes and forgets every session; the failures of single sessions are ignored.
void close_all_browser_sessions();
/// A name that no open session has: "browser", "browser-2" and so on.
std::string unused_session_name();

}  // namespace qorvane::web
