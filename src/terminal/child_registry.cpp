#include "terminal/child_registry.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <mutex>

#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"
#include "base/memory_file.hpp"
#include "base/process.hpp"
#include "base/sole_fd.hpp"
#include "base/text.hpp"
#include "foundation/paths.hpp"
#include "terminal/leftovers.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::terminal::child_registry {
namespace {

using Groups = std::map<pid_t, OwnedGroup>;
/// The kinds of the groups about to start, by the token of their claim.
using Claims = std::map<std::string, std::string>;

struct Registry {
  Groups groups;
  Claims claims;
  /// What other instances read of the groups (`publish_sealed`); none before the first group. A child forked
  /// without exec holds none, so that no ledger of its own can borrow this instance's.
  SoleFd sealed;
};

/// The groups as other instances read them: a sealed memory file that this process holds at one number, whose
/// bytes no process can change once it is sealed. The ledger under `run/` serves the sweep after a crash and tells
/// where the instances are, but any process of the account can rewrite it, so no instance reads groups from it.
constexpr const char* sealed_name = "qorvane-groups";
constexpr int sealed_seals = all_seals;
constexpr size_t most_sealed_bytes = size_t{1} << 20;

constexpr useconds_t poll_micros = 10'000;
constexpr Seconds tmux_timeout = 5s;
/// The kind of a sub-terminal's tmux pane.
constexpr const char* tmux_window = "tmux-window";
constexpr int forced_exit_polls = 50;

/// The registry as the forced exit reads it, without a lock. A free slot has no id.
struct Slot {
  std::atomic<pid_t> pgid;
  std::atomic<int64_t> start;
};
std::array<Slot, 256> slots;

Locked<Registry>& registry() {
  static Locked<Registry> registry;
  return registry;
}

const Path& own_ledger() {
  static const Path file = foundation::active_home() / "run" /
                           fmt::format("{}-{}-{}.json", boot_id(), getpid(), start_ticks(getpid()).value_or(0));
  return file;
}

Json ledger_of(const Registry& registry) {
  Json ledger = Json::object();
  for (const auto& [pgid, group] : registry.groups) {
    Json record = Json::object({{"start", group.start}, {"kind", group.kind}});
    if (group.whole_session) record.set("session", true);
    if (group.window)
      record.set("tmux", Json::object({{"server", group.window->server}, {"window", group.window->name}}));
    ledger.set(std::to_string(pgid), std::move(record));
  }
  if (!registry.claims.empty()) {
    Json& claims = ledger.slot("claims");
    for (const auto& [token, kind] : registry.claims) claims.set(token, kind);
  }
  return ledger;
}

void write_ledger(const std::string& text) {
  const Path directory = own_ledger().parent_path();
  make_dirs(directory, 0700);
  chmod(directory.c_str(), 0700);
  write_atomic(own_ledger(), text, {.mode = 0600, .sync = false});
}

/// Replaces what other instances read in one step, at the number they found it under.
void publish_sealed(Registry& registry, const std::string& text) {
  Fd fresh = sealed_memory_file(sealed_name, text);
  if (!fresh) return;
  if (!registry.sealed) {
    registry.sealed = SoleFd::open([&] { return fresh.release(); });
  } else {
    ::dup3(fresh.get(), registry.sealed.get(), O_CLOEXEC);
  }
}

/// Call with the registry locked, after every change.
void publish(Registry& registry) {
  auto group = registry.groups.begin();
  for (Slot& slot : slots) {
    const bool used = group != registry.groups.end();
    slot.start = used ? group->second.start : 0;
    slot.pgid = used ? (group++)->first : 0;
  }
  const std::string text = ledger_of(registry).dump();
  if (registry.groups.empty() && registry.claims.empty()) {
    remove_file(own_ledger());
  } else {
    best_effort("write the children ledger", [&] { write_ledger(text); });
  }
  if (registry.sealed || !registry.groups.empty()) publish_sealed(registry, text);
}

/// Whether the number now names somebody else's group. The kernel never reuses it while the group has
/// members, so once the leader is gone, whatever else carries it is ours.
bool taken_over(pid_t pgid, int64_t start) {
  const auto leader = process_stat(pgid);
  return leader && leader->start != start && leader->group == pgid;
}

bool is_running(const Groups::value_type& entry) {
  const auto& [pgid, group] = entry;
  if (start_ticks(pgid) == group.start) return true;
  return !taken_over(pgid, group.start) && !group_members(pgid, group.start).empty();
}

/// Whether a record still names something to end: a window until it is closed, and a sub-terminal while anything
/// runs in its session or below it, whatever group it is in.
bool still_holds_anything(const Groups::value_type& entry) {
  const auto& [pgid, group] = entry;
  return group.window || is_running(entry) || (group.whole_session && !what_runs_in(pgid, group.start).empty());
}

/// What a window's name looks like: `qorvane-<instance>-<hex>`.
bool names_a_sub_terminal(const std::string& window) {
  const Strings parts = split(window, "-");
  return parts.size() == 3 && parts[0] == "qorvane" && is_digits(parts[1]) && !parts[2].empty() &&
         is_hex(parts[2], parts[2].size());
}

/// Closes a window that a sub-terminal left: by its id, as a name is looked up in one session of the server only.
void close_window(const TmuxWindow& window) {
  struct stat socket{};
  if (!names_a_sub_terminal(window.name) || ::lstat(window.server.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode) ||
      socket.st_uid != ::getuid() || !which("tmux"))
    return;
  const auto tmux = [&](Strings arguments) {
    arguments.insert(arguments.begin(), {"tmux", "-S", window.server});
    return run_process(arguments, {.timeout = tmux_timeout});
  };
  const RunResult listed = tmux({"list-windows", "-a", "-F", "#{window_id} #{window_name}"});
  if (!listed.ok()) return;
  for (const std::string& line : split_lines(listed.out)) {
    if (const auto [id, name] = split_once(line, " "); name == window.name) tmux({"kill-window", "-t", id});
  }
}

/// A claimed process that leads no group is signalled alone.
void signal_group(pid_t pgid, const OwnedGroup& group, int number) {
  if (start_ticks(pgid) == group.start && (::kill(-pgid, number) == 0 || ::kill(pgid, number) == 0)) return;
  for (const pid_t member : group_members(pgid, group.start)) ::kill(member, number);
}

/// Ends the groups together, so that they share one grace period, and closes their windows. Returns how many were
/// running.
int end_groups(Groups groups, Seconds grace) {
  // Found first, while the leaders that keep their sessions' detached processes below them may still run.
  Groups sessions;
  std::vector<ProcessRecord> left_in_sessions;
  std::vector<TmuxWindow> windows;
  for (const auto& entry : groups) {
    if (entry.second.window) windows.push_back(*entry.second.window);
    if (!entry.second.whole_session) continue;
    sessions.insert(entry);
    std::ranges::move(what_runs_in(entry.first, entry.second.start), std::back_inserter(left_in_sessions));
  }
  const auto forget_ended = [&] { std::erase_if(groups, [](const auto& entry) { return !is_running(entry); }); };
  forget_ended();
  const auto running = static_cast<int>(groups.size());
  for (const auto& [pgid, group] : groups) {
    signal_group(pgid, group, SIGTERM);
    // An interactive shell ignores SIGTERM, and only a hang-up makes it end its jobs.
    if (group.kind == pty_shell || group.window) signal_group(pgid, group, SIGHUP);
  }
  for (const Deadline deadline(grace); !groups.empty() && !deadline.expired(); forget_ended()) usleep(poll_micros);
  for (const auto& [pgid, group] : groups) signal_group(pgid, group, SIGKILL);
  for (const auto& [pgid, group] : sessions)
    std::ranges::move(what_runs_in(pgid, group.start), std::back_inserter(left_in_sessions));
  end_together(left_in_sessions, grace);
  for (const TmuxWindow& window : windows) close_window(window);
  return running;
}

void signal_slots(int number) {
  for (const Slot& slot : slots) {
    if (const pid_t pgid = slot.pgid; pgid > 1 && !taken_over(pgid, slot.start)) ::kill(-pgid, number);
  }
}

/// Leaves the ledger behind, for the next start to clear.
void kill_at_forced_exit() {
  const auto leader_lives = [](const Slot& slot) {
    return slot.pgid > 1 && start_ticks(slot.pgid) == slot.start.load();
  };
  signal_slots(SIGTERM);
  signal_slots(SIGHUP);
  for (int poll = 0; poll < forced_exit_polls && std::ranges::any_of(slots, leader_lives); ++poll) usleep(poll_micros);
  signal_slots(SIGKILL);
}

bool is_foreign_group(int64_t pgid) { return pgid > 1 && pgid <= INT32_MAX && pgid != getpgrp(); }

/// The processes other than this one that carry one of the claims, but none of `ours`, in their environment,
/// each as a group of its own.
Groups claimed_processes(const Json& claims, const Claims& ours) {
  Groups found;
  if (claims.empty()) return found;
  for (const Path& entry : list_dir("/proc")) {
    const auto pid = static_cast<pid_t>(parse_int(entry.filename().native()).value_or(0));
    const auto start = is_foreign_group(pid) && pid != getpid() ? start_ticks(pid) : std::nullopt;
    const auto environment = start ? try_read_bytes(entry / "environ") : std::nullopt;
    if (!environment) continue;
    for (const std::string& variable : split(*environment, std::string_view("\0", 1))) {
      const auto [name, token] = split_once(variable, "=");
      if (name == claim_variable && claims.has(token) && !ours.contains(token)) {
        found[pid] = {*start, claims[token].str()};
      }
    }
  }
  return found;
}

/// The groups that a ledger names, and the processes started under its claims but `ours`.
Groups read_ledger(const Path& file, const Claims& ours = {}) {
  const Json ledger = Json::parse_or_null(try_read_bytes(file).value_or(""));
  Groups groups = claimed_processes(ledger["claims"], ours);
  for (const auto& [key, record] : ledger.members()) {
    const int64_t pgid = parse_int(key).value_or(0);
    if (!is_foreign_group(pgid)) continue;
    OwnedGroup& group = groups[static_cast<pid_t>(pgid)];
    group = {record["start"].as_int(), record["kind"].str(), record["session"].as_bool()};
    if (const Json& window = record["tmux"]; window.is_object())
      group.window = TmuxWindow{window["server"].str(), window["window"].str()};
  }
  return groups;
}

/// Our own ledger may stem from before an `exec`, which kept the process id.
int reap_own_ledger(Seconds grace) {
  Groups inherited;
  {
    const auto registered = registry().lock();
    inherited = read_ledger(own_ledger(), registered->claims);
    std::erase_if(inherited, [&](const auto& entry) { return registered->groups.contains(entry.first); });
    publish(*registered);
  }
  return end_groups(std::move(inherited), grace);
}

int reap_ledger(const Path& file, Seconds grace) {
  if (file == own_ledger()) return reap_own_ledger(grace);
  const Strings owner = split(file.stem().native(), "-", 2);
  int ended = 0;
  if (owner.size() == 3 && std::ranges::all_of(owner, is_digits) && parse_int(owner[0]) == boot_id()) {
    const auto started = start_ticks(static_cast<pid_t>(parse_int(owner[1]).value_or(0)));
    if (started && started == parse_int(owner[2])) return 0;
    ended = end_groups(read_ledger(file), grace);
  }
  remove_file(file);
  return ended;
}

void arrange_cleanup() {
  static std::once_flag arranged;
  std::call_once(arranged, [] {
    at_exit([] { kill_all(); });
    at_forced_exit(kill_at_forced_exit);
  });
}

}  // namespace

Claim::Claim(const std::string& kind) : token_(random_hex(16)) {
  arrange_cleanup();
  const auto registered = registry().lock();
  registered->claims[token_] = kind;
  publish(*registered);
}

Claim::~Claim() {
  const auto registered = registry().lock();
  if (registered->claims.erase(token_) > 0) publish(*registered);
}

void register_group(pid_t pgid, const std::string& kind, const Claim* claim, bool whole_session) {
  const auto start = is_foreign_group(pgid) ? start_ticks(pgid) : std::nullopt;
  if (!start) return;
  arrange_cleanup();
  const auto registered = registry().lock();
  // Recorded before the ended groups are pruned, which reads every process.
  registered->groups[pgid] = {*start, kind, whole_session};
  if (claim) registered->claims.erase(claim->token());
  publish(*registered);
  if (std::erase_if(registered->groups, [](const auto& entry) { return !still_holds_anything(entry); }) > 0) {
    publish(*registered);
  }
}

void register_window(pid_t pane, TmuxWindow window) {
  const auto start = is_foreign_group(pane) ? start_ticks(pane) : std::nullopt;
  if (!start) return;
  arrange_cleanup();
  const auto registered = registry().lock();
  registered->groups[pane] = {*start, tmux_window, true, std::move(window)};
  publish(*registered);
}

void unregister_group(pid_t pgid) {
  const auto registered = registry().lock();
  if (registered->groups.erase(pgid) > 0) publish(*registered);
}

Groups owned() { return registry().lock()->groups; }

int kill_all(Seconds grace) {
  const Groups doomed = owned();
  const int ended = end_groups(doomed, grace);
  // Forgotten only now, so that a forced exit meanwhile still finds them.
  for (const auto& entry : doomed) unregister_group(entry.first);
  return ended;
}

namespace {

/// The instance that keeps the ledger `file`, while it runs.
std::optional<pid_t> running_owner(const Path& file) {
  const Strings owner = split(file.stem().native(), "-", 2);
  if (file.extension() != ".json" || owner.size() != 3 || !std::ranges::all_of(owner, is_digits)) return std::nullopt;
  if (parse_int(owner[0]) != boot_id()) return std::nullopt;
  const auto pid = static_cast<pid_t>(parse_int(owner[1]).value_or(0));
  const auto started = start_ticks(pid);
  if (!started || started != parse_int(owner[2])) return std::nullopt;
  return pid;
}

}  // namespace

std::vector<pid_t> running_instances(const Path& run_directory) {
  std::vector<pid_t> found;
  for (const Path& file : list_dir(run_directory)) {
    if (const auto owner = running_owner(file)) found.push_back(*owner);
  }
  return found;
}

namespace {

/// The groups that a running instance records, as it wrote them: from the sealed record that it holds, which no
/// other process can have written. Nothing from a process that runs another program or holds no such record; and
/// no instance records its own group.
Groups sealed_groups_of(pid_t owner) {
  Groups recorded;
  const auto own_group = process_stat(owner);
  if (!own_group || !runs_this_executable(owner)) return recorded;
  const std::string expected = fmt::format("/memfd:{} (deleted)", sealed_name);
  for (const Path& entry : list_dir(fmt::format("/proc/{}/fd", owner))) {
    std::error_code error;
    if (fs::read_symlink(entry, error).native() != expected) continue;
    const Fd file(::open(entry.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status{};
    if (!file || (::fcntl(file.get(), F_GET_SEALS) & sealed_seals) != sealed_seals ||
        ::fstat(file.get(), &status) != 0 || status.st_size <= 0 ||
        static_cast<size_t>(status.st_size) > most_sealed_bytes)
      continue;
    // Sealed, so its size is that of what its instance wrote.
    std::string text(static_cast<size_t>(status.st_size), '\0');
    if (::pread(file.get(), text.data(), text.size(), 0) != status.st_size) continue;
    const Json ledger = Json::parse_or_null(text);
    for (const auto& [key, record] : ledger.members()) {
      const int64_t pgid = parse_int(key).value_or(0);
      if (pgid > 1 && pgid <= INT32_MAX && pgid != own_group->group)
        recorded[static_cast<pid_t>(pgid)] = {record["start"].as_int(), record["kind"].str()};
    }
    break;
  }
  return recorded;
}

}  // namespace

std::map<pid_t, OwnedGroup> recorded_by(pid_t instance) {
  return instance == ::getpid() ? owned() : sealed_groups_of(instance);
}

std::map<pid_t, OwnedGroup> recorded_by_running_instances(const Path& run_directory) {
  Groups recorded;
  for (const Path& file : list_dir(run_directory)) {
    if (const auto owner = running_owner(file)) recorded.merge(recorded_by(*owner));
  }
  return recorded;
}

int reap_dead_owners(Seconds grace) {
  int ended = 0;
  for (const Path& file : list_dir(own_ledger().parent_path())) {
    if (file.extension() == ".json") best_effort("reap a children ledger", [&] { ended += reap_ledger(file, grace); });
  }
  return ended;
}

}  // namespace qorvane::terminal::child_registry
