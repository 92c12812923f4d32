#include "safety/store_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <ranges>
#include <set>

#include "base/clock.hpp"
#include "base/data.hpp"
#include "base/error.hpp"
#include "base/event.hpp"
#include "base/exit.hpp"
#include "base/fd.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/scope.hpp"
#include "base/shaped_run.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "base/write_observer.hpp"
#include "foundation/paths.hpp"
#include "foundation/project.hpp"
#include "safety/at_queue.hpp"
#include "safety/call_spans.hpp"
#include "safety/changes_under_way.hpp"
#include "safety/guarded_stores.hpp"
#include "safety/install_guard.hpp"
#include "safety/install_updates.hpp"
#include "safety/missing_names.hpp"
#include "safety/private_files.hpp"
#include "safety/runtime_state.hpp"

namespace qorvane::safety::store_guard {
namespace {

thread_local bool putting_back = false;
/// What the person's answers to questions about guarded stores approved, for the call open on the thread: each is
/// what the question said was at stake, so that it covers the stores it named and no other.
thread_local Strings approved_by_person;
/// The calls of the model's open on this thread, which an approval given here belongs to.
thread_local int calls_on_thread = 0;
thread_local bool holding_guard = false;
/// Whether the model has made a call: before that, nothing of its can have changed a shipped file.
std::atomic<bool> model_called = false;
/// The most of what a mount over a held file showed that is kept as its changed copy.
constexpr size_t held_copy_limit = size_t{64} << 20;
/// How long a reader of a shipped file waits for the look that vouches for it.
constexpr Seconds vouch_patience{2};
/// A folder vouches for the names in it only once its times lie this far behind the look: the file clock is coarse.
constexpr int64_t settling_ns = 50'000'000;

/// The guard's lock, which knows whether this thread holds it: a shipped table that the guard reads for the first
/// time while it holds it needs no vouching, and could not wait for one.
class GuardMutex {
 public:
  void lock() {
    mutex_.lock();
    holding_guard = true;
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    holding_guard = true;
    return true;
  }
  void unlock() {
    holding_guard = false;
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
};

class Guard {
 public:
  static Guard& instance() {
    static auto* const guard = new Guard();
    return *guard;
  }

  void start(ModelProcesses processes, Listener listener, Listings listings) {
    {
      const std::lock_guard lock(mutex_);
      processes_ = std::move(processes);
      listener_ = std::move(listener);
      known_.clear();
      for (const Store& store : current_stores()) {
        // Listing a scheduler's jobs starts its program, and judging a folder of programs asks for each of its
        // names along PATH: that is left to a thread, off the program's start.
        known_[store.path] = deferred(store) ? Members() : learned(store);
      }
      deferred_learnt_ = false;
      listings_held_ = true;
      started_ = true;
      if (listings == Listings::now) begin_held_listings();
    }
    observe_atomic_writes(&Guard::observe);
    observe_removals(&Guard::observe_removal);
    observe_intents(&Guard::observe_intent);
    check_data_reads(&Guard::vouch);
    guard_shaped_runs(&Guard::around_shaped_run);
    run_in_background("store-guard", [this] { watch(); });
    // Registered before the shells' own ending, and so run after it.
    at_exit([this] { look_at_exit(); });
  }

  /// At exit, once the shells have ended: what a shell ran as it ended (a trap that a command set) is the
  /// model's once the model has made a call, as is what a process of the model's did meanwhile.
  void look_at_exit() {
    {
      const std::lock_guard lock(mutex_);
      if (!started_ || calls_opened_ == 0) return;
      lingering_ = true;
    }
    tell(look_now(false, true));
  }

  /// A shell has ended while a command of the person's ran (`exit` typed at the prompt): what it ran as it
  /// ended is the model's once the model has made a call, for a trap that a command set runs then.
  void look_after_shell_end() {
    {
      const std::lock_guard lock(mutex_);
      if (!started_ || calls_opened_ == 0) return;
    }
    tell(look_now(true, true));
  }

  bool started() {
    const std::lock_guard lock(mutex_);
    return started_;
  }

  void begin_listings() {
    const std::lock_guard lock(mutex_);
    begin_held_listings();
  }

  /// A decision reads no file of the program's own: those are looked at around each call, as a process of the
  /// model's ends and at exit, which spares every decision a status call for each of them.
  void look() { tell(look_probed(false)); }

  void open_call() {
    {
      std::unique_lock lock(mutex_);
      wait_for_deferred(lock);
    }
    std::vector<PutBack> found = look_probed();
    {
      const std::lock_guard lock(mutex_);
      ++calls_;
      ++calls_opened_;
    }
    model_called.store(true, std::memory_order_release);
    tell(found);
  }

  std::vector<PutBack> close_call() {
    const Strings approved = std::exchange(approved_by_person, {});
    Listing alive = list_model_processes();
    // What the person approved is taken as it is now; every other store is judged as after any call.
    std::vector<PutBack> found = look_now(true, true);
    watch_from(std::move(alive), [&] {
      --calls_;
      for (const std::string& stake : approved) approved_stakes_.erase(approved_stakes_.find(stake));
    });
    tell(found);  // what other looks found was told when they found it
    const std::lock_guard lock(mutex_);
    std::ranges::move(unreported_, std::back_inserter(found));
    unreported_.clear();
    return found;
  }

  /// A run that the model's own calls may have shaped (the program's git in a repository, the person's command in
  /// the model's shell), outside any call of the model's on its thread: what it changes is the model's, as in a
  /// call, and is told at the model's next call. `only_after_a_call`: it counts only once the model has made one.
  /// No value when it does not count; otherwise where its put-backs begin among those not yet told to the model.
  std::optional<size_t> open_shaped_run(bool only_after_a_call) {
    {
      // Before the model's first call (the program's own git at its start), nothing of the model's can have
      // shaped the run, and the start need not wait.
      std::unique_lock lock(mutex_);
      if (calls_opened_ > 0) wait_for_deferred(lock);
    }
    tell(look_probed());
    const std::lock_guard lock(mutex_);
    if (only_after_a_call && calls_opened_ == 0) return std::nullopt;
    ++calls_;
    ++shaped_runs_;
    return unreported_.size();
  }

  /// What was put back while it ran, whichever look found it (the watcher's, as a process ended, among them). A
  /// change found while a call of the model's was open (an employee's, on a thread of its own) may be that call's:
  /// it is not among them, and stays put back for that call to be told.
  std::vector<PutBack> close_shaped_run(size_t from) {
    Listing alive = list_model_processes();
    tell(look_now(false, true));
    watch_from(std::move(alive), [&] {
      --calls_;
      --shaped_runs_;
    });
    const std::lock_guard lock(mutex_);
    std::vector<PutBack> found;
    std::copy_if(unreported_.begin() + static_cast<ptrdiff_t>(std::min(from, unreported_.size())), unreported_.end(),
                 std::back_inserter(found), [](const PutBack& each) { return !each.during_call; });
    return found;
  }

  /// With the changed copy back in place, what is there is known; the model is not told of it as put back. Only
  /// that store is learned: another may have changed meanwhile, while the person read the question.
  void keep(const PutBack& put_back) {
    const std::lock_guard lock(mutex_);
    // What it moves and removes is the guard's own, which it learns below.
    putting_back = true;
    const ScopeExit clear_flag([] { putting_back = false; });
    if (put_back.store.parent_path() == crontab::spool && put_back.changed_copy) {
      crontab::write(read_bytes(*put_back.changed_copy));
      std::erase_if(unreported_, [&](const PutBack& each) { return each.store == put_back.store; });
      for (const Store& store : current_stores())
        if (store.queue == Store::Queue::cron) known_[store.path] = learned(store);
      return;
    }
    if (put_back.store.parent_path() == at_queue::spool && put_back.changed_copy) {
      const std::string first = read_bytes(*put_back.changed_copy).substr(0, 64);
      const size_t end = first.find('\n');
      if (first.starts_with("# at ") && end != std::string::npos)
        at_queue::submit(*put_back.changed_copy, first.substr(5, end - 5));
      std::erase_if(unreported_, [&](const PutBack& each) { return each.store == put_back.store; });
      for (const Store& store : current_stores())
        if (store.queue == Store::Queue::at) known_[store.path] = learned(store);
      return;
    }
    // A folder cannot be renamed over the one written back; a store that the change removed goes again.
    if (is_dir(put_back.store) && !is_link(put_back.store)) remove_tree(put_back.store);
    if (put_back.changed_copy) {
      rename_path(*put_back.changed_copy, put_back.store);
    } else {
      remove_file(put_back.store);
    }
    std::erase_if(unreported_, [&](const PutBack& each) { return each.store == put_back.store; });
    for (const Store& store : current_stores()) {
      if (store.path == put_back.store || (store.counts && put_back.store.parent_path() == store.path) ||
          (store.held && is_within(put_back.store, store.path)))
        known_[store.path] = learned(store);
    }
  }

  void approve_open_call(std::string stake) {
    const std::lock_guard lock(mutex_);
    approved_stakes_.insert(std::move(stake));
  }

  /// With the lock held: whether an open call's change of the store is the person's, who approved a change of what
  /// is at stake in it, in the store or in a member of it that changed (or of stores that the question could not
  /// name one by one).
  bool approved_for(const Store& store, const Members& known, const Members& now) const {
    if (approved_stakes_.empty()) return false;
    const auto approved = [&](std::string_view stake) { return approved_stakes_.contains(std::string(stake)); };
    if (approved(guarded_stores_stake) || approved(stake_of(store))) return true;
    const auto changed_and_approved = [&](const Members& these, const Members& others) {
      return std::ranges::any_of(these, [&](const auto& member) {
        const auto other = others.find(member.first);
        if (other != others.end() && other->second.identity == member.second.identity) return false;
        const auto stake = guarded_store_stake(member.first);
        return stake && approved(*stake);
      });
    };
    return changed_and_approved(now, known) || changed_and_approved(known, now);
  }

  /// A command of the person's changes a store only through the program's own writes, which are known already:
  /// what else changes meanwhile is judged as a hand edit is, the person's while nothing of the model's runs and put
  /// back otherwise, since a process of the model's may have made it (a slash command may also run a turn, whose
  /// processes count as they would anywhere else).
  void around_person() { tell(look_probed()); }

  void judge_update_holders(DrivenJudge judge) { install_.judge_holders_with(std::move(judge)); }

 private:
  /// Where a call of the model's is open on this thread, its own looks judge what the run changes.
  static void around_shaped_run(bool begins) {
    static thread_local bool guarded = false;
    if (begins && calls_on_thread > 0) return;
    if (begins) {
      best_effort("look before a shaped run", [] {
        (void)instance().open_shaped_run(false);
        guarded = true;
      });
    } else if (std::exchange(guarded, false)) {
      best_effort("look after a shaped run", [] { (void)instance().close_shaped_run(0); });
    }
  }

  /// The program's own atomic write of a store's member: what is known of it moves first.
  static void observe(const Path& path, std::string_view bytes, const struct stat& written) {
    // Decided before the lock, which a writer may take while it holds another that the guard needs.
    if (putting_back || !may_be_store(path)) return;
    best_effort("learn a store write", [&] { instance().learn_write(path, bytes, written); });
  }

  /// A shipped file or folder is about to be read. Once the model has made a call, a process of its may have
  /// changed it since the last look (one left running, between two calls): that is looked for first, and put back,
  /// so that the read finds what the guard vouches for. Before the model's first call nothing of its can have.
  static bool vouch(const Path& path) {
    // A build tree's data is the person's to edit, and no store holds it.
    if (holding_guard || putting_back || !model_called.load(std::memory_order_acquire) || !runs_from_install())
      return true;
    // Judged on a thread of its own, which the reader waits for a while: the reader may hold what a look needs in
    // turn (a table's first reading, which another thread began under the guard's lock).
    const Event done;
    run_in_background("store-guard-vouch", [path, done] {
      best_effort("vouch for a shipped file", [&] { instance().vouch_for(path); });
      done.set();
    });
    return done.wait_for(vouch_patience);
  }

  void vouch_for(const Path& path) {
    {
      const std::lock_guard lock(mutex_);
      if (!started_ || calls_opened_ == 0) return;
      if (std::ranges::none_of(current_stores(), [&](const Store& store) { return departs(store, path); })) return;
    }
    tell(look_probed());
  }

  /// With the lock held: whether what lies at `path` or below it in the store is not as the guard knows it.
  bool departs(const Store& store, const Path& path) {
    const bool inside = is_within(path, store.path);
    if ((!inside && !is_within(store.path, path)) || (store.held && left_to_another(store, path))) return false;
    const auto known = known_.find(store.path);
    if (known == known_.end() || known->second.empty() || store.queue != Store::Queue::none || store.counts)
      return false;
    const Path& top = inside ? path : store.path;
    size_t members = 0;
    for (const auto& [each, member] : known->second) {
      if (!is_within(each, top)) continue;
      if (member.identity != identity_at(each)) return true;
      ++members;
    }
    if (identity_at(top).kind != Identity::Kind::folder) return members == 0 && entry_exists(top);
    size_t entries = 1;
    std::error_code error;
    for (fs::recursive_directory_iterator at(top, fs::directory_options::none, error), end;
         !error && at != end && entries <= members; at.increment(error)) {
      if (store.held && left_to_another(store, at->path())) {
        at.disable_recursion_pending();
        continue;
      }
      ++entries;
    }
    return error || entries != members;
  }

  /// A write or removal of the program's own begins or ends: a look meanwhile finds the store as the program is
  /// making it, before the program can tell what it made.
  static void observe_intent(const Path& path, std::optional<std::string_view> bytes, bool begins) {
    if (putting_back || !may_be_store(path)) return;
    best_effort("learn a store change under way", [&] { instance().under_way_.note(path, bytes, begins); });
  }

  /// The program's own removal of a store's member: what is known of it goes first.
  static void observe_removal(const Path& path) {
    if (putting_back || !may_be_store(path)) return;
    best_effort("learn a store removal", [&] { instance().learn_removal(path); });
  }

  void learn_removal(const Path& path) {
    const std::lock_guard lock(mutex_);
    if (!started_) return;
    for (const Store& store : current_stores()) {
      const auto known = known_.find(store.path);
      if (known == known_.end() || known->second.empty() || store.held || store.queue != Store::Queue::none) continue;
      if (path == store.path && !store.folder) {
        known->second = learned(store);
      } else if (store.folder && is_within(path, store.path) && path != store.path) {
        known->second.erase(path);
        known->second[store.path] = {identity_at(store.path), std::string()};
      }
    }
  }

  void learn_write(const Path& path, std::string_view bytes, const struct stat& written) {
    const std::lock_guard lock(mutex_);
    if (!started_) return;
    for (const Store& store : current_stores()) {
      const auto known = known_.find(store.path);
      if (known == known_.end()) continue;
      if (path == store.path || (store.folder && is_within(path, store.path))) {
        Member& member = known->second[path];
        member.identity = identity_of(written);
        member.content = std::string(bytes);
        // A folder made for it changed the folder's own identity too.
        if (store.folder) known->second[store.path] = {identity_at(store.path), std::nullopt};
        read_contents(known->second);
      }
    }
  }

  static bool missing(const Members& members, const Path& store) {
    const auto top = members.find(store);
    return top != members.end() && top->second.identity.kind == Identity::Kind::absent;
  }

  static Members learned(const Store& store) {
    Members members = scan(store);
    if (store.held) {
      make_holds(store, members);
    } else {
      read_contents(members);
    }
    return members;
  }

  /// Listing a scheduler's jobs starts its program, judging a folder of programs asks for each of its names along
  /// PATH, and holding the program's own files links or copies each: those are learned on a thread of their own.
  static bool deferred(const Store& store) {
    return store.queue != Store::Queue::none || (store.counts != nullptr && !store.listed_at_once) || store.held;
  }

  /// With the lock held. A deferred store is learned again only when it changed.
  void relearn(const Store& store) {
    const auto known = known_.find(store.path);
    if (deferred(store) && known != known_.end() && known->second.contains(store.path)) {
      const bool unchanged = store.queue != Store::Queue::none
                                 ? known->second.at(store.path).identity == identity_at(store.path)
                                 : members_unchanged(known->second);
      if (unchanged) return;
    }
    known_[store.path] = learned(store);
  }

  void learn_deferred() {
    std::vector<Store> later;
    {
      const std::lock_guard lock(mutex_);
      std::ranges::copy_if(current_stores(), std::back_inserter(later), &Guard::deferred);
    }
    std::map<Path, Members, ByText> learnt;
    for (const Store& store : later)
      best_effort("learn a deferred store", [&] { learnt[store.path] = learned(store); });
    const std::lock_guard lock(mutex_);
    for (auto& [path, members] : learnt) known_[path] = std::move(members);
    prune_holds();
    deferred_learnt_ = true;
    deferred_learning_.notify_all();
    if (std::ranges::any_of(later, [](const Store& store) { return store.held; }))
      run_in_background("store-guard-install", [this] { watch_install(); });
  }

  /// With the lock held. Once: later calls find them begun.
  void begin_held_listings() {
    if (std::exchange(listings_held_, false)) run_in_background("store-guard-lists", [this] { learn_deferred(); });
  }

  /// With the lock held, once every file of the install is known: removes the holds that no file is held by any
  /// more, here or in another live instance (those of files that an update removed or changed). The changed
  /// copies kept beside them stay.
  void prune_holds() {
    std::set<std::string, std::less<>> kept;
    Path folder;
    for (const Store& store : current_stores()) {
      if (!store.held) continue;
      const auto known = known_.find(store.path);
      if (known == known_.end() || known->second.empty()) return;
      folder = store.copies_in;
      for (const auto& [path, member] : known->second)
        if (member.hold) kept.insert(member.hold->filename().native());
    }
    if (!folder.empty()) store_guard::prune_holds(folder, kept);
  }

  /// Watches the install for as long as this program runs: the names are those of the held stores as last known.
  void watch_install() {
    const Path prefix = install_prefix();
    install_.watch(
        [this, &prefix] {
          const std::lock_guard lock(mutex_);
          return install_names(prefix);
        },
        [this] { tell(look_probed()); });
  }

  /// With the lock held: the names of the install to watch.
  InstallNames install_names(const Path& prefix) {
    InstallNames names{.beside = {prefix}};
    for (const Store& store : current_stores()) {
      if (!store.held) continue;
      names.beside.push_back(store.path.parent_path());
      const auto known = known_.find(store.path);
      if (known == known_.end()) continue;
      for (const auto& [path, member] : known->second) {
        if (member.identity.kind == Identity::Kind::folder) names.whole.push_back(path);
        if (member.identity.kind == Identity::Kind::file)
          names.files.emplace_back(path.native(), Inode(member.identity.device, member.identity.inode));
      }
    }
    return names;
  }

  /// With the lock held: whether a held store is as it was known, where the install's watch has heard nothing since
  /// the last look that read it whole. Its own name is looked at, which vouches for every folder above it; below
  /// it, what the watch answers for (a watched folder, a quiet file) is skipped.
  /// A file that the watch found without a writer before the look began (`without_writer`), and that it finds as it
  /// was, is quiet again.
  static bool held_unchanged_quietly(const Store& store, const Members& known, InstallWatch& watch,
                                     const std::set<Inode>& without_writer) {
    std::vector<Inode> found_as_known;
    const bool unchanged = [&] {
      const InstallWatch::Answers answers(watch);
      return std::ranges::all_of(known, [&](const auto& entry) {
        const Identity& identity = entry.second.identity;
        const Inode inode(identity.device, identity.inode);
        const bool file = identity.kind == Identity::Kind::file;
        if (entry.first.native() != store.path.native() &&
            ((identity.kind == Identity::Kind::folder && answers.watches_folder(inode)) ||
             (file && answers.quiet(inode))))
          return true;
        if (identity != identity_at(entry.first)) return false;
        if (file && without_writer.contains(inode)) found_as_known.push_back(inode);
        return true;
      });
    }();
    if (unchanged && !found_as_known.empty()) watch.quiet_again(found_as_known);
    return unchanged;
  }

  /// A call of the model's, or a run it shaped, begins or ends: what it may change must be known first.
  void wait_for_deferred(std::unique_lock<GuardMutex>& lock) {
    begin_held_listings();
    deferred_learning_.wait_for(lock, 5s, [&] { return deferred_learnt_; });
  }

  static bool may_be_store(const Path& path) {
    static const std::set<std::string, std::less<>> names{
        "policy.json",        "trust.json",           "backends.json",
        "model_keys.json",    "model_providers.json", "evolution-approvals.json",
        "private-files.json", "modes.json",           "search_engines.json",
        "session.json",       "config.json",          "prompt-lab-activations.json"};
    return names.contains(path.filename().native()) || contains(path.native(), "qorvane-org") ||
           is_preferences_file(path) || path.parent_path().filename() == "identities" ||
           is_one_of(path.parent_path().filename().native(),
                     {"terminals", "extension-swaps", "extension-setup", "run"}) ||
           (path.filename() == "default.json" && path.parent_path().filename() == "accounts");
  }

  /// The model's processes as they are now. Asked without the lock: what it reads is guarded by locks that a
  /// writer of files may hold.
  std::vector<pid_t> model_processes() {
    ModelProcesses processes;
    {
      const std::lock_guard lock(mutex_);
      processes = processes_;
    }
    return processes ? processes() : std::vector<pid_t>();
  }

  /// Asks for the model's processes only when a change was found that nothing else attributes.
  std::vector<PutBack> look_probed(bool held_too = true) {
    bool needs_probe = false;
    std::vector<PutBack> found = look_now(false, std::nullopt, &needs_probe, held_too);
    if (!needs_probe) return found;
    return look_now(false, !model_processes().empty(), nullptr, held_too);
  }

  /// The model's processes, numbered in the order their listings began.
  struct Listing {
    uint64_t number = 0;
    std::vector<pid_t> processes;
  };

  Listing list_model_processes() {
    Listing listing;
    {
      const std::lock_guard lock(mutex_);
      listing.number = ++listings_;
    }
    listing.processes = model_processes();
    return listing;
  }

  /// What the watcher waits on, with `change` made under the same lock. `alive` was listed before the look that
  /// precedes this: a process of the model's that is not among them had ended by that look, which then saw all it
  /// wrote as the model's, and one among them that ends later is watched. A list made after the look would miss
  /// what a process wrote between the two and, ended by then, leave it to a look that takes it for the person's.
  /// A listing older than the one watched (another thread's, begun later and settled first) is dropped.
  void watch_from(Listing alive, const std::function<void()>& change = {}) {
    const std::lock_guard lock(mutex_);
    if (change) change();
    if (alive.number < watched_listing_) return;
    watched_listing_ = alive.number;
    lingering_ = !alive.processes.empty();
    watched_ = std::move(alive.processes);
    ++watch_version_;
    watch_changed_.notify_all();
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_.write.get(), &byte, 1);
  }

  /// `model_alive`: whether a process of the model's runs now; when it is not known and a change needs it,
  /// nothing is done and `needs_probe` is set.
  std::vector<PutBack> look_now(bool closing_call, std::optional<bool> model_alive, bool* needs_probe = nullptr,
                                bool held_too = true) {
    std::vector<PutBack> found;
    const ScopeExit clear_flag([] { putting_back = false; });
    // A store that cannot be looked at is looked at again by the next decision.
    best_effort("put back the guarded stores", [&] {
      std::unique_lock lock(mutex_);
      if (!started_) return;
      // Until the deferred stores are known, nothing can tell a change of the model's in them from what was there.
      if (closing_call) wait_for_deferred(lock);
      putting_back = true;
      std::optional<bool> model;
      bool relearned_held = false;
      std::optional<InstallUpdate> update;
      install_.look_begins();
      FolderLooks folders;
      const int64_t look_began = now_ns();
      // The install's watch, read before the first held name: what it tells of after this, the next look reads.
      const std::shared_ptr<InstallWatch> install_watch = install_.watch_now();
      const std::optional<uint64_t> install_mark =
          install_watch ? install_watch->disturbances() : std::optional<uint64_t>();
      const bool install_quiet = install_mark && install_quiet_from_ == install_mark;
      const std::set<Inode> without_writer = install_quiet ? install_watch->without_writer() : std::set<Inode>();
      bool held_looked = false;
      bool held_left = false;  // a held store that this look did not settle
      bool whole = false;      // this look went through every store
      const ScopeExit settle_install([&] {
        if (held_left || !whole) {
          install_quiet_from_.reset();
        } else if (held_looked) {
          install_quiet_from_ = install_mark;
        }
      });
      for (const Store& store : current_stores()) {
        if (store.held && !held_too && !closing_call) continue;
        held_looked = held_looked || store.held;
        auto known = known_.find(store.path);
        if (known == known_.end()) {
          held_left = held_left || store.held;
          known_[store.path] = learned(store);
          continue;
        }
        if (known->second.empty()) {  // a scheduler whose jobs are not listed yet
          held_left = held_left || store.held;
          continue;
        }
        // A store that was missing is looked for through the folder that would hold it, looked at before the
        // store, so that it vouches only for what it held by then.
        const bool was_missing = missing(known->second, store.path);
        if (was_missing && missing_.still_missing(store.path, folders)) continue;
        if (!was_missing) missing_.forget(store.path);
        // A file store is the one name: its identity alone tells whether it changed.
        const bool unchanged =
            store.queue != Store::Queue::none ? known->second.at(store.path).identity == identity_at(store.path)
            : store.held && install_quiet ? held_unchanged_quietly(store, known->second, *install_watch, without_writer)
            : store.counts || store.held  ? members_unchanged(known->second)
            : listed_whole(store)
                ? settled_as_known(store, known->second) && members_unchanged(known->second)
                : known->second.size() == 1 && known->second.begin()->second.identity == identity_at(store.path);
        Members now = unchanged ? Members() : scan(store);
        if (unchanged || same_identities(known->second, now)) {
          if (was_missing) missing_.found_missing(store.path);
          if (listed_whole(store) && !unchanged) settle(store, known->second, look_began);
          continue;
        }
        settled_.erase(store.path);
        if (!store.held) read_contents(now);
        if (!store.held && same_contents(known->second, now) && now[store.path].identity.changed != -1) {
          known->second = std::move(now);
          continue;
        }
        if (!store.held && under_way_.explains(known->second, now)) {
          known->second = std::move(now);
          continue;
        }
        if (store.held) {
          // An exchange under way is judged once it has ended, whole; one that has ended is its maker's.
          if (!update) update = install_.update(current_stores());
          if (*update == InstallUpdate::under_way) {
            held_left = true;
            continue;
          }
          if (*update == InstallUpdate::persons) {
            known->second = learned(store);
            relearned_held = true;
            continue;
          }
          if (*update == InstallUpdate::models) {
            std::ranges::move(put_back_held(store, known->second, now, closing_call || calls_ > shaped_runs_),
                              std::back_inserter(found));
            continue;
          }
        }
        // A call of the model's inside a command of the person's (a slash command that runs a turn) is still the
        // model's.
        const bool approved = approved_for(store, known->second, now);
        if (!model && !approved && !closing_call && calls_ == 0 && !lingering_ && !model_alive) {
          *needs_probe = true;
          return;
        }
        if (!model && !approved) model = closing_call || calls_ > 0 || lingering_ || model_alive.value_or(true);
        // What could not be read whole cannot be written back; the change stands.
        if (approved || !*model) {
          known->second = store.held ? learned(store) : std::move(now);
          relearned_held = relearned_held || store.held;
          continue;
        }
        if (!store.held && (!restorable(known->second) ||
                            (!store.folder && only_tightens(store.name, file_text(known->second, store.path),
                                                            file_text(now, store.path))))) {
          known->second = std::move(now);
          continue;
        }
        const bool during = closing_call || calls_ > shaped_runs_;
        if (store.held) {
          std::ranges::move(put_back_held(store, known->second, now, during), std::back_inserter(found));
        } else if (store.counts || store.queue != Store::Queue::none) {
          std::ranges::move(put_back_members(store, known->second, now, during), std::back_inserter(found));
        } else {
          found.push_back(put_back(store, known->second, now, during));
        }
      }
      whole = true;
      install_.look_went_through();
      if (relearned_held) prune_holds();
      // The closing look of a call tells its own call; what any other look finds, the next call tells.
      if (!closing_call) std::ranges::copy(found, std::back_inserter(unreported_));
    });
    return found;
  }

  /// With the lock held: moves the changed store aside and writes back what was known. Where a file was known,
  /// the changed entry is first linked under the copy's name, and the known content then replaces it in one
  /// rename, so that no reader (another instance, say) finds the store missing and takes the defaults.
  PutBack put_back(const Store& store, Members& known, const Members& now, bool during_call) {
    PutBack done{.store = store.path, .name = store.name, .stake = stake_of(store), .during_call = during_call};
    // What a mount over a file showed is kept as its changed copy; the file beneath it is written back.
    const bool mounted = !store.folder && mounted_over(store.path, known.at(store.path).identity);
    if (mounted) {
      done.changed_copy = free_name(store.copies_in, store.path.filename().native());
      write_atomic(*done.changed_copy, file_text(now, store.path), {.mode = 0600});
    }
    let_go(store.path, known.at(store.path).identity, store.copies_in);
    if (!done.changed_copy && entry_exists(store.path)) {
      const Path copy = free_name(store.copies_in, store.path.filename().native());
      const bool file_known = known.at(store.path).identity.kind == Identity::Kind::file;
      // A link is not followed, and a folder cannot be linked: it is moved.
      if (!file_known || ::link(store.path.c_str(), copy.c_str()) != 0) rename_path(store.path, copy);
      done.changed_copy = copy;
    }
    restore(known);
    if (done.changed_copy && !is_link(*done.changed_copy) && !is_dir(*done.changed_copy))
      ::chmod(done.changed_copy->c_str(), 0600);
    known = mounted ? learned(store) : learned_as_put_back(store, known);
    return done;
  }

  /// With the lock held, after a put-back: the store as it now stands, where that is what the put-back wrote back
  /// (`written`, but for the names in `stood`, whose change stands). A process that writes again as fast as it can
  /// may land between the put-back and this reading, or between a file's reading and its hold: what it left is not
  /// learned, or the guard would vouch for it from then on. Such a member keeps what was written, under a status
  /// that no file has, a name that was not known is left out, and the store's own status is then unknown too, so
  /// that the next look judges what stands there.
  /// A status change time that no file has (-1 is one that could not be read whole, which is not put back).
  static constexpr int64_t unsettled_status = -2;

  static Members learned_as_put_back(const Store& store, const Members& written,
                                     const std::set<Path, ByText>& stood = {}) {
    Members now = learned(store);
    const auto kept = [&](const Member& was, const Member& is) {
      return store.held ? was.hold == is.hold : was.same_content(is);
    };
    bool unsettled = false;
    for (const auto& [path, member] : written) {
      // A file of the program's own is written back from its hold, and only then.
      const bool checked =
          store.held ? member.hold.has_value()
                     : member.identity.kind == Identity::Kind::file || member.identity.kind == Identity::Kind::link;
      if (!checked || stood.contains(path)) continue;
      const auto is = now.find(path);
      if (is != now.end() && kept(member, is->second)) continue;
      Member as_written = member;
      as_written.identity.changed = unsettled_status;
      now[path] = std::move(as_written);
      unsettled = true;
    }
    for (auto at = now.begin(); at != now.end();) {
      const bool unknown = at->first != store.path && !written.contains(at->first) && !stood.contains(at->first);
      unsettled = unsettled || unknown;
      at = unknown ? now.erase(at) : std::next(at);
    }
    if (unsettled) now[store.path].identity.changed = unsettled_status;
    return now;
  }

  /// With the lock held, for a folder store that a look found as it was known: where every folder in it had last
  /// changed well before the look began, what it found is kept, and vouches from then on for the names in those
  /// folders. No entry comes or goes in a folder, by any name or link, without moving its status change time, which
  /// no program can set back; a folder changed later than that, within the coarse file clock's tick, may not show
  /// the next change.
  void settle(const Store& store, const Members& known, int64_t look_began) {
    const bool settled = std::ranges::all_of(known, [&](const auto& entry) {
      const Identity& identity = entry.second.identity;
      return identity.kind != Identity::Kind::folder ||
             std::max(identity.modified, identity.changed) + settling_ns < look_began;
    });
    if (!settled) {
      settled_.erase(store.path);
      return;
    }
    std::vector<std::pair<std::string, Identity>>& found = settled_[store.path];
    found.clear();
    for (const auto& [path, member] : known) found.emplace_back(path.native(), member.identity);
  }

  /// With the lock held: whether what is known of a folder store is what a look found settled, so that the status
  /// of each name it knows tells whether the store changed, without listing its folders.
  bool settled_as_known(const Store& store, const Members& known) const {
    const auto settled = settled_.find(store.path);
    return settled != settled_.end() &&
           std::ranges::equal(known, settled->second, [](const auto& member, const auto& found) {
             return member.first.native() == found.first && member.second.identity == found.second;
           });
  }

  /// A folder store whose every name is a member of it, which a look lists whole where nothing vouches for it.
  static bool listed_whole(const Store& store) {
    return store.folder && !store.held && store.counts == nullptr && store.queue == Store::Queue::none;
  }

  static int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  /// A folder of which only some names are stores: its own identity moves whenever anything is added beside them,
  /// so what tells that nothing changed is a folder as it was, or else each of them as it was and no new one.
  static bool members_unchanged(const Members& known) {
    return std::ranges::all_of(known,
                               [](const auto& entry) { return entry.second.identity == identity_at(entry.first); });
  }

  /// With the lock held: moves each changed or new member aside and writes back what was known of it, leaving
  /// the rest of the folder alone.
  std::vector<PutBack> put_back_members(const Store& store, Members& known, const Members& now, bool during_call) {
    std::vector<PutBack> done;
    std::set<Path, ByText> stood;  // the names whose change stands
    std::set<Path, ByText> names;
    for (const auto& [path, member] : known) names.insert(path);
    for (const auto& [path, member] : now) names.insert(path);
    for (const Path& path : names) {
      if (path == store.path) continue;
      const auto was = known.find(path);
      const auto is = now.find(path);
      if (was != known.end() && is != now.end() && was->second.same_content(is->second)) continue;
      if (store.removals_stand && (is == now.end() || is->second.identity.kind == Identity::Kind::absent)) {
        stood.insert(path);
        continue;
      }
      if (store.queue == Store::Queue::at) {
        // A job that is gone has run, or was taken out: the queue narrowed.
        if (is == now.end()) {
          stood.insert(path);
          continue;
        }
        if (auto taken = take_out_of_queue(store, path, is->second, during_call)) done.push_back(std::move(*taken));
        continue;
      }
      if (store.queue == Store::Queue::cron) {
        // A crontab that is gone runs nothing.
        if (is != now.end()) {
          done.push_back(put_back_crontab(store, was == known.end() ? nullptr : &was->second, is->second, during_call));
        } else {
          stood.insert(path);
        }
        continue;
      }
      // A name that counts only now, for what changed elsewhere (a program installed later in PATH), was there
      // at the last look: its status change time, which no program can set back, is not after the folder's.
      if (was == known.end() && is != now.end() &&
          is->second.identity.changed <= known.at(store.path).identity.changed) {
        stood.insert(path);
        continue;
      }
      PutBack each{.store = path,
                   .name = member_name(path),
                   .stake = std::string(guarded_store_stake(path).value_or(guarded_stores_stake)),
                   .during_call = during_call};
      if (is != now.end() && is->second.identity.kind != Identity::Kind::absent &&
          !let_go(path, was != known.end() ? was->second.identity : Identity(), store.copies_in)) {
        each.changed_copy = free_name(store.copies_in, path.filename().native());
        rename_path(path, *each.changed_copy);
        if (!is_link(*each.changed_copy)) ::chmod(each.changed_copy->c_str(), 0600);
      }
      if (was != known.end()) restore({{path, was->second}});
      done.push_back(std::move(each));
    }
    // Where the folder is read again among a process's rewrites, the next look judges it, and tells a name that
    // counts only now from a new one by the folder's time at the last look that settled it, not by a time that the
    // rewrites moved.
    const Identity settled = known.at(store.path).identity;
    known = learned_as_put_back(store, known, stood);
    if (Identity& folder = known[store.path].identity; folder.changed == unsettled_status) {
      folder = settled;
      folder.modified = unsettled_status;
    }
    return done;
  }

  /// With the lock held: each file of the program's own that changed, appeared or went is put back from its hold:
  /// the changed entry is moved aside into the hold's folder (or, where that is on another file system, removed),
  /// and the held link is linked again under a new name and renamed over the name, or the held copy written back.
  /// A hold that is gone or changed too (an edit in place of a linked file) cannot be written back: the change
  /// stands and is told as such.
  std::vector<PutBack> put_back_held(const Store& store, Members& known, const Members& seen, bool during_call) {
    std::vector<PutBack> done = let_go_of_mounts(store, known, during_call);
    const Members rescanned = done.empty() ? Members() : scan(store);
    const Members& now = done.empty() ? seen : rescanned;
    std::set<Path, ByText> names;
    for (const auto& [path, member] : known) names.insert(path);
    for (const auto& [path, member] : now) names.insert(path);
    std::vector<Path> moved_folders;  // a new folder goes aside whole, with what it holds
    std::set<Path, ByText> stood;     // what could not be written back
    for (const Path& path : names) {
      const auto was = known.find(path);
      const auto is = now.find(path);
      const Identity before = was != known.end() ? was->second.identity : Identity();
      const Identity after = is != now.end() ? is->second.identity : Identity();
      if (before == after || (before.kind == Identity::Kind::folder && after.kind == Identity::Kind::folder) ||
          std::ranges::any_of(moved_folders, [&](const Path& folder) { return is_within(path, folder); }))
        continue;
      PutBack each{
          .store = path, .name = path.native(), .stake = std::string(program_files_stake), .during_call = during_call};
      const Member* held = was != known.end() && before.kind == Identity::Kind::file ? &was->second : nullptr;
      const bool linked =
          held && held->hold_identity.inode == before.inode && held->hold_identity.device == before.device;
      const bool in_place =
          held && after.kind == Identity::Kind::file && after.inode == before.inode && after.device == before.device;
      if (held && in_place && linked && path == executable_path()) {
        // The kernel refuses every write to an executable that runs: only its status can have changed, and only
        // its mode widens anything (a second name made and taken away, as an update that was undone leaves it,
        // moves its status change time alone).
        if (after.mode == before.mode) continue;
        ::chmod(path.c_str(), before.mode);
        done.push_back(std::move(each));
        continue;
      }
      if (held && (!hold_stands(*held, linked) || (in_place && linked))) {
        // An edit in place of a linked file changed the hold with it; a hold that is gone holds nothing.
        each.restored = false;
        stood.insert(path);
        done.push_back(std::move(each));
        continue;
      }
      if (after.kind != Identity::Kind::absent) {
        const Path aside = free_name(store.copies_in, path.filename().native());
        const bool folder = after.kind == Identity::Kind::folder;
        if (::rename(path.c_str(), aside.c_str()) == 0) {
          each.changed_copy = aside;
          if (!folder && !is_link(aside)) ::chmod(aside.c_str(), 0600);
        } else if (folder) {
          remove_tree(path);
        } else {
          ::unlink(path.c_str());
        }
        if (folder) moved_folders.push_back(path);
      }
      if (held) {
        make_dirs(path.parent_path(), 0755);
        // A name of this instance's own: another instance may be putting the same file back.
        const Path fresh = fmt::format("{}.held-{}", path.native(), ::getpid());
        ::unlink(fresh.c_str());
        if (linked && ::link(held->hold->c_str(), fresh.c_str()) == 0) {
          rename_path(fresh, path);
        } else {
          write_atomic(path, read_bytes(*held->hold), {.mode = before.mode, .sync = false});
        }
      }
      done.push_back(std::move(each));
    }
    known = learned_as_put_back(store, known, stood);
    return done;
  }

  /// With the lock held: a mount over a held file or folder shows other content and can be neither moved nor written
  /// through, so it is let go first, what it showed kept aside where it is one file; the install beneath it is then
  /// judged as it stands.
  std::vector<PutBack> let_go_of_mounts(const Store& store, const Members& known, bool during_call) {
    std::vector<PutBack> done;
    for (const auto& [path, member] : known) {
      if (member.identity.kind == Identity::Kind::absent || !mounted_over(path, member.identity)) continue;
      PutBack each{
          .store = path, .name = path.native(), .stake = std::string(program_files_stake), .during_call = during_call};
      const Identity shown = identity_at(path);
      const auto bytes = shown.kind == Identity::Kind::file ? try_read_bytes(path, held_copy_limit) : std::nullopt;
      if (!let_go(path, member.identity, store.copies_in)) continue;
      if (bytes) {
        each.changed_copy = free_name(store.copies_in, path.filename().native());
        write_atomic(*each.changed_copy, *bytes, {.mode = 0600, .sync = false});
      }
      done.push_back(std::move(each));
    }
    return done;
  }

  /// Keeps what the job runs, and when, beside the account's stores, and takes it out of the queue. None when it
  /// is gone already (another instance of the program took it out first).
  std::optional<PutBack> take_out_of_queue(const Store& store, const Path& job, const Member& member,
                                           bool during_call) {
    const std::string id = job.filename().native();
    const std::string script = at_queue::script_of(id);
    if (script.empty()) return std::nullopt;
    PutBack done{.store = job,
                 .name = store.name,
                 .stake = std::string(scheduled_jobs_stake),
                 .changed_copy = free_name(store.copies_in, "at-job-" + id),
                 .during_call = during_call};
    write_atomic(*done.changed_copy, fmt::format("# at {}\n{}", member.content.value_or(""), script), {.mode = 0600});
    if (!at_queue::remove(id)) {
      remove_file(*done.changed_copy);
      return std::nullopt;
    }
    return done;
  }

  PutBack put_back_crontab(const Store& store, const Member* known, const Member& now, bool during_call) {
    PutBack done{.store = store.path / "crontab",
                 .name = store.name,
                 .stake = std::string(scheduled_jobs_stake),
                 .changed_copy = free_name(store.copies_in, "crontab"),
                 .during_call = during_call};
    write_atomic(*done.changed_copy, now.content.value_or(""), {.mode = 0600});
    crontab::write(known ? known->content : std::nullopt);
    return done;
  }

  void tell(const std::vector<PutBack>& found) {
    Listener listener;
    {
      const std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (!listener) return;
    for (const PutBack& each : found) best_effort("tell a store listener", [&] { listener(each); });
  }

  /// Looks again whenever a process of the model's that was alive at the last look ends, so that what a
  /// detached process wrote is put back before the next decision asks.
  void watch() {
    while (true) {
      std::vector<Fd> ends;
      uint64_t version = 0;
      {
        std::unique_lock lock(mutex_);
        watch_changed_.wait(lock, [&] { return !watched_.empty(); });
        version = watch_version_;
        for (const pid_t pid : watched_) {
          Fd end(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
          if (end) ends.push_back(std::move(end));
        }
      }
      // Those that ended before they could be watched have ended since the last look.
      if (ends.size() < watched_count(version) || wait_for_any(ends)) look_after_an_end();
    }
  }

  /// One of the model's processes has ended: a look, still as the model's, and then those that are left to watch.
  /// Once none is left, a change is the model's again only while a call of the model's is open or a process of its
  /// runs. Told last, so that whoever hears of a put-back finds the watch as it now stands.
  void look_after_an_end() {
    Listing alive = list_model_processes();
    const std::vector<PutBack> found = look_probed();
    watch_from(std::move(alive));
    tell(found);
  }

  size_t watched_count(uint64_t version) {
    const std::lock_guard lock(mutex_);
    return version == watch_version_ ? watched_.size() : 0;
  }

  /// True once one of them has ended; false when the set of processes to watch has changed.
  bool wait_for_any(const std::vector<Fd>& ends) {
    std::vector<pollfd> watched{{wake_.read.get(), POLLIN, 0}};
    for (const Fd& end : ends) watched.push_back({end.get(), POLLIN, 0});
    while (::poll(watched.data(), watched.size(), -1) < 0 && errno == EINTR) {
    }
    if (watched[0].revents != 0) {
      while (read_some(wake_.read.get()).value_or("").size() > 0) {
      }
    }
    return std::ranges::any_of(watched | std::views::drop(1), [](const pollfd& each) { return each.revents != 0; });
  }

  Guard() { set_nonblocking(wake_.read.get()); }

  /// With the lock held: the stores where they are now. Their list is made again only when what places them moved:
  /// the home, the user's home that holds the private-file rules, and the directory that holds the project's modes.
  const std::vector<Store>& current_stores() {
    std::array<Path, 3> places{foundation::active_home(), private_files::store_path(), foundation::live_cwd()};
    const auto same_place = [](const Path& one, const Path& other) { return one.native() == other.native(); };
    if (!stores_ || !std::ranges::equal(places, stores_placed_, same_place)) {
      stores_ = stores();
      stores_placed_ = std::move(places);
    }
    return *stores_;
  }

  GuardMutex mutex_;
  /// The program's own writes and removals of stores' members that are under way; it has its own lock, which a
  /// writer takes while it may hold others that the guard's needs.
  ChangesUnderWay under_way_;
  std::condition_variable_any watch_changed_;
  std::condition_variable_any deferred_learning_;
  bool deferred_learnt_ = true;
  bool listings_held_ = false;  ///< the deferred stores' listings wait for `begin_listings` or for a call
  Pipe wake_ = make_pipe();
  bool started_ = false;
  ModelProcesses processes_;
  Listener listener_;
  std::map<Path, Members, ByText> known_;
  /// The folder stores that a look found as they were known once every folder in them had settled: the identities
  /// it found, by name.
  std::map<Path, std::vector<std::pair<std::string, Identity>>, ByText> settled_;
  /// The stores that were missing at the last look, each with the folder that vouches that it still is.
  MissingNames missing_;
  std::optional<std::vector<Store>> stores_;
  std::array<Path, 3> stores_placed_;
  int calls_ = 0;  ///< open calls of the model's, and the runs they may have shaped among them
  int shaped_runs_ = 0;
  uint64_t calls_opened_ = 0;
  /// What the person approved a change of, for the open calls that asked: one entry for each answer.
  std::multiset<std::string> approved_stakes_;
  bool lingering_ = false;
  std::vector<pid_t> watched_;
  uint64_t listings_ = 0;
  uint64_t watched_listing_ = 0;  ///< the number of the listing that `watched_` is
  uint64_t watch_version_ = 0;
  std::vector<PutBack> unreported_;
  /// The judgement of the install's updates; its own lock is taken under this one, never the other way round.
  InstallGuard install_;
  /// What the install's watch counted as the last look that read every held store began.
  std::optional<uint64_t> install_quiet_from_;
};

}  // namespace

std::string blocked_text(const PutBack& put_back) {
  return fmt::format("BLOCKED: {} changed {}, a store that {}; {}.",
                     put_back.during_call ? "the command" : "a process that a command started", put_back.name,
                     put_back.stake, put_back.restored ? "it was put back" : "it could not be put back");
}

std::string notice_text(const PutBack& put_back) {
  if (!put_back.changed_copy) return blocked_text(put_back);
  return fmt::format("{} The changed copy is kept at {}.", blocked_text(put_back), put_back.changed_copy->native());
}

void start(ModelProcesses model_processes, Listener listener, Listings listings) {
  Guard::instance().start(std::move(model_processes), std::move(listener), listings);
}

void begin_listings() { Guard::instance().begin_listings(); }

void judge_update_holders(DrivenJudge judge) { Guard::instance().judge_update_holders(std::move(judge)); }

bool started() { return Guard::instance().started(); }

void look() { Guard::instance().look(); }

void look_after_shell_end() { Guard::instance().look_after_shell_end(); }

bool model_call_on_this_thread() { return calls_on_thread > 0; }

bool model_call_open_at(int64_t ticks) { return CallSpans::open_between(ticks, ticks); }
bool model_call_open_between(int64_t first, int64_t last) { return CallSpans::open_between(first, last); }

void note_person_approval(std::string_view stake) {
  if (calls_on_thread == 0) return;
  approved_by_person.emplace_back(stake);
  Guard::instance().approve_open_call(std::string(stake));
}

ModelCall::ModelCall() : span_(CallSpans::open()) {
  ++calls_on_thread;
  Guard::instance().open_call();
}

ModelCall::~ModelCall() {
  if (open_) best_effort("finish a model call", [&] { finish(); });
}

std::vector<PutBack> ModelCall::finish() {
  if (!std::exchange(open_, false)) return {};
  const ScopeExit closed([&] {
    --calls_on_thread;
    CallSpans::close(span_);
  });
  return Guard::instance().close_call();
}

PersonCommandInModelShell::PersonCommandInModelShell() : from_(Guard::instance().open_shaped_run(true)) {}

PersonCommandInModelShell::~PersonCommandInModelShell() {
  if (from_) best_effort("finish the person's command", [&] { finish(); });
}

std::vector<PutBack> PersonCommandInModelShell::finish() {
  const std::optional<size_t> from = std::exchange(from_, std::nullopt);
  return from ? Guard::instance().close_shaped_run(*from) : std::vector<PutBack>();
}

void keep_change(const PutBack& put_back) { Guard::instance().keep(put_back); }

PersonCommand::PersonCommand() { Guard::instance().around_person(); }
PersonCommand::~PersonCommand() { Guard::instance().around_person(); }

}  // namespace qorvane::safety::store_guard
