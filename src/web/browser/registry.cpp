#include "web/browser/registry.hpp"

namespace qorvane::web {
namespace {

std::recursive_mutex& registry_mutex() {
  static auto* mutex = new std::recursive_mutex();
  return *mutex;
}

std::vector<SessionPtr>& registered() {
  static auto* sessions = new std::vector<SessionPtr>();
  return *sessions;
}

void close_quietly(const SessionPtr& session) {
  try {
    session->close();
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): closing is best effort
  }
}

}  // namespace

void register_browser_session(SessionPtr session) {
  SessionPtr replaced;
  {
    std::lock_guard lock(registry_mutex());
    auto& sessions = registered();
    const auto found = std::ranges::find(sessions, session->name(), &BrowserSession::name);
    if (found != sessions.end()) {
      replaced = *found;
      sessions.erase(found);
    }
    sessions.push_back(std::move(session));
  }
  if (replaced) close_quietly(replaced);
}

SessionPtr get_browser_session(std::string_view name) {
  std::lock_guard lock(registry_mutex());
  for (const SessionPtr& session : registered()) {
    if (session->name() == name) return session;
  }
  return nullptr;
}

SessionPtr get_latest_browser_session() {
  std::lock_guard lock(registry_mutex());
  const auto& sessions = registered();
  for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) {
    if ((*session)->is_alive()) return *session;
  }
  return nullptr;
}

SessionPtr get_default_browser_session() {
  std::lock_guard lock(registry_mutex());
  const auto& sessions = registered();
  for (auto session = sessions.rbegin(); session != sessions.rend(); ++session) {
    if ((*session)->is_alive() && !(*session)->background) return *session;
  }
  return nullptr;
}

std::vector<SessionPtr> browser_sessions() {
  std::lock_guard lock(registry_mutex());
  return registered();
}

bool close_browser_session(std::string_view name) {
  SessionPtr found;
  {
    std::lock_guard lock(registry_mutex());
    auto& sessions = registered();
    const auto at = std::ranges::find(sessions, name, &BrowserSession::name);
    if (at == sessions.end()) return false;
    found = *at;
    sessions.erase(at);
  }
  close_quietly(found);
  return true;
}

void close_all_browser_sessions() {
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lock(registry_mutex());
    sessions.swap(registered());
  }
  for (const SessionPtr& session : sessions) close_quietly(session);
}

std::string unused_session_name() {
  std::lock_guard lock(registry_mutex());
  for (int number = 1;; ++number) {
    std::string name = number == 1 ? "browser" : fmt::format("browser-{}", number);
    if (!get_browser_session(name)) return name;
  }
}

}  // namespace qorvane::web
