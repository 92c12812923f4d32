#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"

/// The guard of the stores that set the model's rights: the policy, the trust, the backends, the keys
/// and providers, the Evolution Lab's approvals, the organisation layer, the private-file rules and
/// the project's modes. It knows each one's identity (inode, size, modification and status change
/// times) and content, looks again around everything the model runs and before every decision that
/// reads a store, and puts back a change of the model's that widens what the model may do, whatever
/// command made it. A change that only tightens is kept, and so is one made while nothing of the
/// model's runs (a hand edit, another instance). The program's own writes move what it knows first.
namespace qorvane::safety::store_guard {

struct PutBack {
  Path store;
  std::string name;   ///< as the person and the model read it: "policy.json"
  std::string stake;  ///< what the store decides, as the rest of a sentence
  /// Where the changed copy is kept, beside the store; none when the change removed it.
  std::optional<Path> changed_copy;
  /// Found as the call that reads of it ended; otherwise a process that some call left running made it.
  bool during_call = false;
  /// False when what was known could not be written back (a file of the program's own whose held copy was
  /// gone or changed too): the change stands, and the model is told so.
  bool restored = true;
};

/// What the model reads of it.
std::string blocked_text(const PutBack& put_back);
/// What the person reads of it: the same, and where the changed copy is.
std::string notice_text(const PutBack& put_back);

/// The processes that the model's commands started and that still run. Without one, no process of
/// the model's is known, and only a change during a call is the model's.
using ModelProcesses = std::function<std::vector<pid_t>()>;
/// Told of each put-back, on whatever thread found it, outside the guard's lock.
using Listener = std::function<void(const PutBack&)>;

/// When the stores that take a program to list (the schedulers' queues) or many looks (the folders that PATH
/// searches) are learned, on a thread of the guard's own: at once, or at `begin_listings`. A call of the
/// model's, or a run it shaped, begins them in any case and waits for them.
enum class Listings { now, when_begun };

/// Tells whether an agent (this instance's or another's) may drive a process. An update of the install that a
/// process makes while it holds the update's lock is the person's when no agent drives that process, and the model's
/// otherwise, whatever else runs meanwhile.
using DrivenJudge = std::function<bool(pid_t)>;
/// Without a judge, every process that holds the update's lock counts as driven. Called before `start`.
void judge_update_holders(DrivenJudge judge);

/// Learns the stores as they are and starts to hear of the program's own writes. Called once at
/// start-up, before anything of the model's runs.
void start(ModelProcesses model_processes, Listener listener, Listings listings = Listings::now);
bool started();
/// Begins the listings that `start` left for later; once.
void begin_listings();

/// Looks at the stores before a decision that reads them. A change found is the model's when a call
/// of the model's ran since the last look or a process of the model's was alive; never throws.
void look();

/// Looks once a shell has ended under a command of the person's: what the shell ran as it ended (a trap
/// that a command set) is the model's once the model has made a call.
void look_after_shell_end();

/// Opened around one call of the model's (a shell command, keys sent to a terminal, a tool): every
/// change made while it is open is the model's.
class ModelCall {
 public:
  ModelCall();
  ModelCall(const ModelCall&) = delete;
  ModelCall& operator=(const ModelCall&) = delete;
  ~ModelCall();
  /// Closes the call and looks again. Returns what was put back during it, and what was put back
  /// since the last call that the model has not read of yet.
  std::vector<PutBack> finish();

 private:
  bool open_ = true;
  uint64_t span_ = 0;
};

/// Whether a call of the model's was open, on any thread, at `ticks` (clock ticks since boot, as a process's start
/// is told): what started then may be the call's doing, even while a command of the person's ran (a slash command
/// that runs a lab candidate's tests or a workflow's agents).
bool model_call_open_at(int64_t ticks);
/// Whether a call of the model's was open at any time from `first` to `last` (clock ticks since boot): what a
/// process of that call's forks after the call has closed (a detached grandchild) begins later, and is still its doing.
bool model_call_open_between(int64_t first, int64_t last);

/// Whether a call of the model's is open on this thread: what the thread starts now is started for the model.
bool model_call_on_this_thread();

/// The person has just approved, on this thread, a change of a guarded store that was shown to them, of what
/// `stake` says: what the call of the model's that is open on this thread changes in such stores is taken as the
/// person's. A change of any other store meanwhile, by that call or anything else, is judged as ever.
void note_person_approval(std::string_view stake);

/// Held while a command that the person typed runs, which changes the stores through the program's own writes:
/// the guard looks as it begins and ends, and what else changed meanwhile is judged as a hand edit is.
class PersonCommand {
 public:
  PersonCommand();
  PersonCommand(const PersonCommand&) = delete;
  PersonCommand& operator=(const PersonCommand&) = delete;
  ~PersonCommand();
};

/// Held while a command that the person typed runs in the shell where the model's commands have run. What that
/// shell runs of its own around the command (a function, an alias, a trap, a prompt command) may be the model's,
/// whatever the command's words: a store that it widens is put back as a change of the model's is, and `finish`
/// returns what was, for the person to keep. Before the model's first call it is an ordinary command of the
/// person's.
class PersonCommandInModelShell {
 public:
  PersonCommandInModelShell();
  PersonCommandInModelShell(const PersonCommandInModelShell&) = delete;
  PersonCommandInModelShell& operator=(const PersonCommandInModelShell&) = delete;
  ~PersonCommandInModelShell();
  std::vector<PutBack> finish();
  /// Whether it counts: the model has made a call.
  bool guarded() const { return from_.has_value(); }

 private:
  std::optional<size_t> from_;
};

/// The person keeps a change that was put back: its changed copy goes back in place, and is known from now on.
void keep_change(const PutBack& put_back);

/// Whether the content `after` of a store named `name` only narrows what `before` allowed: the
/// policy toward enforce or with more rules, trust records removed, private rules added or made
/// stricter. Every other change of a store widens.
bool only_tightens(std::string_view name, std::string_view before, std::string_view after);

}  // namespace qorvane::safety::store_guard
