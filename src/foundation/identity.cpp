/*
 * Derives the ids of this process and its terminal from the environment, falling back to system
 * facts or a random part. Both are kept in function-local statics, so a variable changed after the
 * first call has no effect. Child ids are hashed from this terminal's own id, which makes them
 * repeat for as long as that does.
 */
#include "foundation/identity.hpp"

#include <unistd.h>

#include "base/env.hpp"
#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qorvane::foundation {
namespace {

/// Fit for a file name; a fresh launch id when nothing of it is.
std::string sanitized(std::string_view id) {
  std::u32string chars = to_utf32(id);
  std::ranges::replace_if(chars, [](char32_t c) { return !is_alnum(c) && c != '.' && c != '_'; }, U'-');
  // An id such as `../` turns into `..-` and trims to nothing, which leads to the fallback below.
  const std::string clean = first_chars(trim(to_utf8(chars), ".-_"), 64);
  return clean.empty() ? fmt::format("pid-{}-{}", ::getpid(), random_hex(8)) : clean;
}

std::string hashed_terminal_id(std::string_view source) { return "term-" + sha256_hex(source).substr(0, 24); }

std::string terminal_source() {
  // The first variable that is not blank wins; its name is hashed along with its value.
  for (const char* name : {"TERM_SESSION_ID", "TMUX_PANE", "WEZTERM_PANE", "KITTY_WINDOW_ID"}) {
    if (const std::string value = trim(env::get(name)); !value.empty()) return fmt::format("env:{}:{}", name, value);
  }
  std::array<char, 256> buffer{};
  const std::string tty = ::ttyname_r(STDIN_FILENO, buffer.data(), buffer.size()) == 0 ? buffer.data() : "";
  const pid_t session = ::getsid(0);
  // The parent's process id serves only when there is neither a terminal on standard input nor a
  // session id.
  if (tty.empty() && session < 0) return fmt::format("parent:{}", ::getppid());
  return fmt::format("tty:{}|sid:{}", tty, session < 0 ? "" : std::to_string(session));
}

}  // namespace

const std::string& process_instance_id() {
  static const std::string id = sanitized(env::get("QORVANE_INSTANCE_ID"));
  return id;
}

const std::string& terminal_id() {
  static const std::string id = [] {
    const std::string given = trim(env::get("QORVANE_TERMINAL_ID"));
    // An id from `child_terminal_id` passes through `sanitized` unchanged, so parent and child
    // agree on it.
    return given.empty() ? hashed_terminal_id(terminal_source()) : sanitized(given);
  }();
  return id;
}

std::string child_terminal_id(std::string_view name, std::string_view parent) {
  // The NUL separators keep the parts distinct: `ab` with `c` hashes differently from `a` with
  // `bc`.
  return hashed_terminal_id(fmt::format("{1}{0}{2}{0}{3}", '\0', terminal_id(), parent, name));
}

}  // namespace qorvane::foundation
