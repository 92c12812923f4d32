#include "commands/providers.hpp"

#include "base/files.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"

namespace qorvane::commands {

bool CompletionRule::matches(const Strings& words) const {
  Strings parts = split_words(pattern);
  if (!parts.empty() && parts.back() == "...") {
    parts.pop_back();
    parts.resize(std::max(parts.size(), words.size()), "*");
  }
  return std::ranges::equal(parts, words, [](const std::string& part, const std::string& word) {
    return part == "*" || has_item(split(part, "|"), case_fold(word));
  });
}

Provider static_candidates(Candidates rows) {
  return [rows = std::move(rows)](const std::string&, const Strings&) { return rows; };
}

Provider cached_candidates(std::function<Candidates()> loader) {
  struct Cache {
    Deadline fresh_until{0s};
    Candidates rows;
  };
  return [loader = std::move(loader), shared = std::make_shared<Locked<Cache>>()](const std::string&, const Strings&) {
    const auto cache = shared->lock();
    if (cache->fresh_until.expired()) {
      *cache = {Deadline(2s)};
      best_effort("load completion rows", [&] { cache->rows = loader(); });
      std::erase_if(cache->rows, [](const CompletionSpec& row) { return row.value.empty(); });
    }
    return cache->rows;
  };
}

Provider path_candidates(Strings suffixes) {
  return [suffixes = std::move(suffixes)](const std::string& fragment, const Strings&) {
    constexpr size_t most_rows = 200;
    const std::string directory = fragment.substr(0, fragment.rfind('/') + 1);
    const std::string start = to_lower(fragment.substr(directory.size()));
    Candidates rows;
    for (const Path& entry : list_dir(expand_user(or_default(directory, ".")))) {
      const std::string name = entry.filename();
      const std::string lower = to_lower(name);
      if (!lower.starts_with(start) || (name.starts_with('.') && start.empty())) continue;
      if (is_dir(entry)) {
        rows.push_back({directory + name + "/", "directory"});
      } else if (suffixes.empty() ||
                 std::ranges::any_of(suffixes, [&](const auto& end) { return lower.ends_with(end); })) {
        rows.push_back({directory + name, "file"});
      }
      if (rows.size() == most_rows) break;
    }
    return rows;
  };
}

Provider yes_flag() { return static_candidates({{"--yes", "Skip the confirmation prompt"}}); }

Provider flag_candidates(std::vector<Flag> flags) {
  return [flags = std::move(flags)](const std::string& fragment, const Strings& words) {
    Candidates unused;
    for (const Flag& flag : flags) {
      if (flag.values && !words.empty() && words.back() == flag.name) return flag.values(fragment, words);
      if (!has_item(words, flag.name)) unused.push_back({flag.name, flag.description});
    }
    return unused;
  };
}

Provider terminal_candidates(TerminalFilter filter) {
  return [filter](const std::string&, const Strings&) {
    Candidates rows;
    for (const auto& terminal : runtime::get_all_terminals()) {
      const std::string name = runtime::guarded(terminal->name);
      const std::string agent = runtime::guarded(terminal->stationed_agent_id);
      const auto session = runtime::guarded(terminal->session);
      const bool alive = session && session->is_alive();
      if ((name == "term0" && !filter.with_term0) || (filter.live_only && !alive) ||
          (filter.stationed_only && agent.empty()))
        continue;
      rows.push_back({name, join_present({alive ? "alive terminal" : "stopped terminal", agent}, " · ")});
    }
    return rows;
  };
}

Provider agent_candidates(bool active_only) {
  return [active_only](const std::string&, const Strings&) {
    Candidates rows;
    const auto lock = runtime::lock_registry();
    for (const auto& agent : runtime::get_all_agents()) {
      if (active_only && runtime::is_finished(agent->status)) continue;
      const bool named = !agent->name.empty() && agent->name != agent->id;
      rows.push_back(
          {agent->id, fmt::format("{} · {}", named ? agent->name : to_string(agent->role), to_string(agent->status))});
    }
    return rows;
  };
}

Provider tool_candidates() {
  return [](const std::string&, const Strings&) {
    Candidates rows;
    for (const auto& tool : runtime::get_registry().list())
      rows.push_back({tool->name, first_chars(tool->description, 80)});
    return rows;
  };
}

}  // namespace qorvane::commands
