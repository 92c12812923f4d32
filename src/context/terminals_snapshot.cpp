/*
 * Builds the prompt text about terminals other than the acting agent's own. The candidates are
 * copied under the registry lock, and the text is made after it is released, from the copied
 * session pointers. Live terminals go through a viewport kept in the agent's state, which also
 * records what was shown; this record lets a later call leave out a followed terminal without
 * news. Dead ones are listed by title only, and the joined text is masked last.
 */
#include "context/terminals_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "runtime/agents.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/terminals.hpp"
#include "safety/credential_content.hpp"
#include "terminal/viewport.hpp"

namespace qorvane::context {
namespace {

struct ListedTerminal {
  std::string name;
  std::string title;
  std::string stationed;
  runtime::SessionPtr session;
};

/// All but the agent's own, whose output it gets as tool results.
std::vector<ListedTerminal> other_terminals() {
  // Without an agent `own` is empty, so named terminals are all candidates.
  const runtime::AgentPtr agent = runtime::get_agent(runtime::acting_agent_id());
  const std::string own = agent ? runtime::agent_deployment_terminal(agent) : "";
  const auto lock = runtime::lock_registry();
  std::vector<ListedTerminal> listed;
  for (const runtime::TerminalPtr& info : runtime::get_all_terminals()) {
    if (!info->session || info->name == own) continue;
    listed.push_back(
        {info->name, fmt::format("  {} ({})", info->name, info->command), info->stationed_agent_id, info->session});
  }
  return listed;
}

/// Empty for a terminal that is followed and has nothing new.
std::string show_alive(const ListedTerminal& listed, runtime::AgentState& state) {
  // The total is read before the text: output arriving between the two calls is then not counted
  // as shown.
  const size_t total = listed.session->output_total();
  const Strings buffer = terminal::term_buffer_lines(listed.session->full_output());
  const int64_t length = std::ssize(buffer);
  const auto [start, is_live, height] = terminal::term_viewport(state, listed.name, length);
  // The call must stay on the left of `&&`: it records the showing, and a scrolled terminal would
  // otherwise skip it.
  if (!terminal::note_terminal_shown(state, listed.name, length, total) && is_live) return {};

  const int64_t end = std::min(length, start + height);
  const std::span window(buffer.begin() + start, buffer.begin() + end);
  std::string text = listed.title;
  if (!listed.stationed.empty()) text += fmt::format(" [stationed: {}]", listed.stationed);
  text += is_live ? fmt::format(": showing last {}/{}", window.size(), length)
                  : fmt::format(": scrolled up {} lines (lines {}-{}/{})", length - end, start + 1, end, length);
  // Also true for an empty window, so a terminal without lines gets this text too.
  if (std::ranges::all_of(window, is_blank)) return text + "\n    (no output yet)";
  for (const std::string& line : window) text += "\n    | " + line;
  return text;
}

std::string section(std::string_view condition, const Strings& entries) {
  const std::string body = join_present(entries, "\n");
  return body.empty() ? body : fmt::format("[SUB-TERMINALS — {}]\n{}", condition, body);
}

}  // namespace

std::string get_terminals_snapshot(runtime::AgentState& state) {
  Strings alive;
  Strings dead;
  for (const ListedTerminal& listed : other_terminals()) {
    if (listed.session->is_alive()) {
      alive.push_back(show_alive(listed, state));
    } else {
      dead.push_back(listed.title);
    }
  }
  // A terminal shows whatever its program printed: no private key or known secret goes on from here.
  return safety::mask_credential_content(join_present({section("Alive", alive), section("Dead", dead)}, "\n"));
}

}  // namespace qorvane::context
