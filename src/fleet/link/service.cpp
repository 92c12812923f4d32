/*
 * Keeps a two-level control relation between terminals, with the code for both ends in one class.
 * An offer waits in pending_ at its sender and in invitations_ at its receiver; accepting it sends
 * a commit back, which turns the sender's entry into a child and leaves the receiver with a
 * parent_. From then on the controller's requests travel through the transport to dispatch at the
 * other end, which takes lock_ and lets handle check the sender and act through the adapter. A
 * watcher thread publishes and polls the children about once a second, and both sides measure
 * silence against the same lease. State is changed under lock_, but calls to the other endpoint go
 * out with it released, so code that resumes after such a call looks its relation up again before
 * changing it.
 */
#include "fleet/link/service.hpp"

#include <signal.h>

#include <cerrno>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/admission.hpp"
#include "safety/credential_content.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::fleet::link {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using foundation::accounts::Admission;

// One text covers each mismatch that check_parent can find, so the answer does not tell the sender
// whether the id, the account, the token or the state was wrong.
constexpr const char* parent_invalid = "Controller relation is invalid or has been released";
// Bytes of a job's task and error that status sends; the tail is kept, not the head.
constexpr size_t clipped_bytes = 256;

// Set per thread, so that admitting a job for the controller opens local admission only on the
// thread that starts it. Other threads stay refused as long as there is a parent.
thread_local bool delegation_mark = false;

// Built on first use. The slot holds a shared pointer, so a caller that copied it out keeps the
// service alive even when the slot is emptied meanwhile.
Locked<std::shared_ptr<Service>>& service_slot() {
  static Locked<std::shared_ptr<Service>> slot;
  return slot;
}

// Returns the name unchanged or throws. "term0" fits the pattern and so needs its own test:
// "build-2" passes, while "", "a b" and "a/b" do not. As a slash is refused, the first slash in
// "<alias>/<id>" ends the alias.
std::string valid_name(const std::string& value) {
  static const Regex form(R"(^[A-Za-z0-9._-]{1,48}$)");
  if (!form.test(value) || value == "term0")
    throw LinkError("Use a terminal name of 1-48 letters, digits, dot, underscore or hyphen; term0 is reserved");
  return value;
}

bool is_hex(const Json& value, size_t digits) { return value.is_string() && qorvane::is_hex(value.str(), digits); }

std::string new_id() { return random_hex(32); }

// Identifies what a job asks for, without its id or token, so that admit can tell a repeat from
// another task under the same id. The order of the tools counts, which is why the sending side
// sorts them first.
std::string fingerprint(const Json& payload) {
  return sha256_hex(canonical_json(
      Json::object({{"agent", payload["agent"]}, {"task", payload["task"]}, {"tools", payload["tools"]}})));
}

// std::unique drops only equal neighbours, so the sort has to come first: {"b", "a", "b"} becomes
// {"a", "b"}.
Strings sorted_tools(Strings tools) {
  std::ranges::sort(tools);
  tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
  return tools;
}

// An operation added to the enum needs a row here as well; without one its requests are refused as
// invalid.
Operation operation_named(std::string_view op) {
  static constexpr std::pair<std::string_view, Operation> names[] = {
      {"inspect", Operation::inspect}, {"offer", Operation::offer},   {"commit", Operation::commit},
      {"release", Operation::release}, {"status", Operation::status}, {"deploy", Operation::deploy},
      {"cancel", Operation::cancel},   {"assign", Operation::assign}, {"writer", Operation::writer},
  };
  for (const auto& [name, operation] : names) {
    if (name == op) return operation;
  }
  throw LinkError("Invalid terminal operation");
}

/// The payload's `key` is the string `expected`; a value of another type never is.
bool same_text(const Json& payload, std::string_view key, const std::string& expected) {
  return payload[key].is_string() && payload[key].str() == expected;
}

/// The work of one thread that nothing may end but its own return.
template <typename Work>
void contained(const Work& work) {
  try {
    best_effort("run the link watcher's work", work);
  } catch (...) {  // NOLINT(bugprone-empty-catch): an interrupt or an exit request is the main thread's to act on
  }
}

}  // namespace

Json Offer::to_json() const {
  Json record = Json::object({{"id", id},
                              {"token", token},
                              {"target", target},
                              {"alias", alias},
                              {"owner", owner},
                              {"source", source},
                              {"expires", expires},
                              {"created", created},
                              {"offline", offline}});
  // The contact time is set by commit and by answered polls. Until then the key is left out, so
  // that a reader does not take 0 for a real time.
  if (contact > 0) record.set("contact", contact);
  return record;
}

Json Invitation::to_json() const {
  return Json::object({{"id", id},
                       {"parent", parent},
                       {"user_id", user_id},
                       {"token", token},
                       {"owner", owner},
                       {"alias", alias},
                       {"expires", expires}});
}

// Reads the keys that to_json writes. Nothing is checked here; accept tests the expiry before it
// uses a record.
Invitation Invitation::from_json(const Json& record) {
  return {.id = record["id"].text(),
          .parent = record["parent"].text(),
          .user_id = record["user_id"].text(),
          .token = record["token"].text(),
          .owner = record["owner"].text(),
          .alias = record["alias"].text(),
          .expires = record["expires"].as_double()};
}

Json Controller::to_json() const {
  return invitation.to_json().set("contact", contact).set("prepared", prepared).set("offline", offline);
}

Service::Service(std::shared_ptr<Adapter> adapter, const Path& root_home, const std::string& instance_id,
                 const std::string& user_id)
    : adapter_(std::move(adapter)), user_id_(user_id) {
  // The callback holds a bare this, so the transport must stop before the service goes. close()
  // sees to that, and the destructor calls it.
  transport_ = std::make_unique<LocalTransport>(
      root_home, instance_id, user_id,
      [this](const std::string& source, const std::string& source_user, const std::string& op, const Json& payload) {
        return dispatch(source, source_user, op, payload);
      });
}

// Does nothing more when close() has already run, since close() returns at once once stop_ is set.
Service::~Service() { close(); }

void Service::start() {
  transport_->start();
  // The thread holds its own copy of stop_. Publishing and ticking are contained one by one, so a
  // failure in the first does not cost the round its polls.
  watcher_ = named_thread("term-relations", [this, stop = stop_] {
    while (!stop.wait_for(1s)) {
      contained([&] { transport_->publish(); });
      contained([&] { tick(); });
    }
  });
}

// Offers still waiting for an answer count as children too, so a terminal that has invited another
// cannot be adopted until those offers are gone. It takes no lock itself: accept, offer and handle
// call it with lock_ held.
bool Service::has_children() const {
  return !children_.empty() || !pending_.empty() || adapter_->has_child_terminals();
}

// pending_ is keyed by invitation id, so its aliases have to be searched one by one. They count as
// taken because commit stores the child under its alias, and two open offers with one alias would
// end up in the same entry.
bool Service::alias_taken(const std::string& alias) const {
  if (adapter_->has_terminal(alias) || children_.contains(alias)) return true;
  return std::ranges::any_of(pending_, [&](const auto& each) { return each.second.alias == alias; });
}

// Returns the new invitation's id, or an empty string when admission is refused. The relation does
// not exist yet at that point: it begins when the other side commits.
std::string Service::adopt(const std::string& target, const std::string& alias, const std::string& owner) {
  const Admission admission;
  if (!admission) return "";
  valid_ref(target);
  valid_name(alias);
  Offer invitation;
  {
    const Lock lock(lock_);
    if (parent_) throw LinkError("An adopted terminal cannot adopt another terminal");
    if (alias_taken(alias)) throw LinkError("Terminal name is already in use");
    // Open offers are counted with the children because commit does not test the capacity again.
    // With room for one more, a second offer is refused here even though the first may never be
    // accepted.
    if (children_.size() + pending_.size() >= relation_capacity) throw LinkError("Terminal relation capacity is full");
    if (!adapter_->manager_exists(owner)) throw LinkError("Manager is unavailable");
    // The sender's own reference is worked out for this target, so finding the two equal means
    // that the terminal was asked to adopt itself.
    const std::string source = transport_->source(target);
    if (source == target) throw LinkError("A terminal cannot adopt itself");
    invitation = {.id = new_id(),
                  .token = random_hex(64),
                  .target = target,
                  .alias = alias,
                  .owner = owner,
                  .source = source,
                  .expires = unix_time() + invite_ttl};
    // Stored before the offer goes out: the other side may commit as soon as it has the offer, and
    // commit looks for it here.
    pending_[invitation.id] = invitation;
  }
  safety::note_peer_secret(invitation.token);
  try {
    transport_->call(target, "offer",
                     Json::object({{"id", invitation.id},
                                   {"token", invitation.token},
                                   {"alias", alias},
                                   {"owner", owner},
                                   {"expires", invitation.expires}}));
  } catch (const LinkRefused&) {
    // Refused there, so nothing waits for it: this terminal stays as adoptable as it was. An invitation that
    // got no answer may have arrived, and stays until it expires or is released.
    const Lock lock(lock_);
    pending_.erase(invitation.id);
    throw;
  }
  return invitation.id;
}

// Makes the offer for an instance that is yet to be started, so nothing is sent: the caller gets
// the instance name and the record to hand over. The target is fixed in advance as "local:" plus
// that name, and commit later requires its sender to be exactly this target. Both parts are empty
// when admission is refused.
std::pair<std::string, Json> Service::prepare_created(const std::string& alias, const std::string& owner) {
  const Admission admission;
  if (!admission) return {};
  valid_name(alias);
  const Lock lock(lock_);
  if (parent_ || alias_taken(alias)) throw LinkError("Terminal name is unavailable or this terminal is controlled");
  if (!adapter_->manager_exists(owner) || children_.size() + pending_.size() >= relation_capacity)
    throw LinkError("Manager unavailable or terminal capacity full");
  const std::string instance = "term-" + random_hex(32);
  const Offer invitation{.id = new_id(),
                         .token = random_hex(64),
                         .target = "local:" + instance,
                         .alias = alias,
                         .owner = owner,
                         .source = transport_->ref(),
                         .expires = unix_time() + invite_ttl,
                         .created = true};
  // Holds the alias and a place in the capacity while the instance starts. If it does not commit
  // in time, tick drops the entry at its expiry.
  pending_[invitation.id] = invitation;
  // It goes into the nested instance's environment, which the model's processes can read.
  safety::note_peer_secret(invitation.token);
  return {instance, invitation.to_json()};
}

// Files an invitation that did not arrive as an offer message. No notice is given and nothing is
// accepted yet; accept finds it by its id like any other.
void Service::receive_created(const Json& invitation) {
  const Lock lock(lock_);
  Invitation received = Invitation::from_json(invitation);
  safety::note_peer_secret(received.token);
  invitations_[received.id] = std::move(received);
}

// Works in three steps: claim parent_ as prepared under the lock, send the commit without the
// lock, then finish under the lock. While it is prepared, other offers are refused, but the
// controller's requests are too, except a release.
Json Service::accept(const std::string& invitation_id) {
  const Admission admission;
  if (!admission) return Json();
  Invitation invitation;
  Json inventory;
  {
    const Lock lock(lock_);
    const auto found = invitations_.find(invitation_id);
    if (found == invitations_.end() || found->second.expires <= unix_time())
      throw LinkError("Unknown or expired invitation");
    invitation = found->second;
    // The same id may be accepted again. This is the retry after a commit that got no answer, and
    // the controller answers such a repeat from the relation it already holds.
    if (parent_ && parent_->invitation.id != invitation_id) throw LinkError("This terminal already has a controller");
    if (has_children()) throw LinkError("A terminal with execution children cannot be adopted (two levels only)");
    // Idleness is required until the relation is complete. Once it is, the work in progress may be
    // the controller's own, so a repeat does not ask for it.
    if ((!parent_ || parent_->prepared) && !adapter_->idle())
      throw LinkError("Finish active work before accepting a controller");
    // Claimed before the call, so that during the commit this terminal can neither be claimed
    // under another invitation nor adopt one itself.
    if (!parent_) parent_ = Controller{.invitation = invitation, .contact = unix_time()};
    inventory = adapter_->inventory();
  }
  Json result;
  try {
    result =
        transport_->call(invitation.parent, "commit",
                         Json::object({{"id", invitation_id}, {"token", invitation.token}, {"inventory", inventory}}));
  } catch (const LinkRefused&) {
    // The controller answered no: it holds no relation, so none is kept here. Without an answer the commit may
    // have been made there, and this terminal stays prepared for a retry or a release.
    const Lock lock(lock_);
    if (parent_ && parent_->invitation.id == invitation_id && parent_->prepared) parent_.reset();
    throw;
  }
  const Lock lock(lock_);
  // The lock was free during the call, so a release may have removed the parent. Going on without
  // this test would enter the child state for a relation that has ended.
  if (!parent_ || parent_->invitation.id != invitation_id) throw LinkError("Invitation was released during acceptance");
  // Tested so that the adapter enters the child state once, even if two acceptances of the same
  // invitation overlap.
  if (parent_->prepared) adapter_->enter_child(parent_->to_json());
  parent_->prepared = false;
  parent_->contact = unix_time();
  parent_->offline = false;
  invitations_.erase(invitation_id);  // used up: it is offered no more
  return result;
}

// The entry point for requests from the transport. Failures of type Error leave as {"ok": false,
// "error": ...} and do not reach the transport as exceptions; a success is wrapped as {"ok": true,
// "result": ...}.
Json Service::dispatch(const std::string& source, const std::string& user_id, const std::string& op,
                       const Json& payload) {
  const Admission admission;
  if (!admission) return Json::object({{"ok", false}, {"error", "Account switch is in progress"}});
  try {
    valid_ref(source);
    if (!is_operation(op) || !payload.is_object()) throw LinkError("Invalid terminal operation");
    const Operation operation = operation_named(op);
    canonical_json(payload);
    // An empty account matches nothing, not even another empty one: with "" on both sides a remote
    // request is still refused. Sources that do not start with "remote:" are not held to this
    // rule.
    if (source.starts_with("remote:") && (user_id_.empty() || user_id_ != user_id))
      throw LinkError("Remote terminal linking requires the same account");
    const Lock lock(lock_);
    // close() sets stop_ before it lists the children under this same lock. A commit that passes
    // this test is therefore finished before the list is made, and a later one is refused, so no
    // child is left out of the releases.
    if (stop_.is_set()) throw LinkError("Terminal is shutting down");
    return Json::object({{"ok", true}, {"result", handle(source, user_id, operation, payload)}});
  } catch (const Error& error) {
    return Json::object({{"ok", false}, {"error", error.what()}});
  }
}

// Call with lock_ held. The first switch serves the operations that check their sender themselves,
// and inspect, which needs no relation; those that break out of it must pass check_parent before
// the second switch runs them.
Json Service::handle(const std::string& source, const std::string& user_id, Operation op, const Json& payload) {
  switch (op) {
    case Operation::inspect:
      return Json::object(
          {{"user_id", user_id_}, {"controlled", parent_.has_value()}, {"has_children", has_children()}});
    case Operation::offer:
      return offer(source, user_id, payload);
    case Operation::commit:
      return commit(source, payload);
    case Operation::release:
      return receive_release(source, user_id, payload);
    case Operation::status:
    case Operation::deploy:
    case Operation::cancel:
    case Operation::assign:
    case Operation::writer:
      break;
  }
  // What only the controller may ask.
  check_parent(source, user_id, payload, false);
  // Each accepted request from the controller renews the lease that tick measures, not only its
  // status polls. It also brings an offline relation back.
  parent_->contact = unix_time();
  parent_->offline = false;
  switch (op) {
    case Operation::status:
      return status();
    case Operation::deploy:
      return adapter_->deploy(payload["agent"].text());
    case Operation::cancel:
      adapter_->cancel_job(parent_->invitation.id, payload["job_id"].text());
      return Json::object();
    case Operation::assign:
      return assign_here(payload);
    case Operation::writer:
      return note_writer_here(source, payload);
    default:
      throw LinkError("Invalid terminal operation");
  }
}

// Makes an assignment repeatable: the same job id with the same relation and fingerprint gets the
// stored answer and starts nothing. If the first answer was lost on its way, the sender can ask
// again and the job still runs once.
Json HeldJobs::admit(const std::string& job_id, const std::string& relation, const std::string& fingerprint,
                     const std::function<Json()>& start) {
  if (const auto held = jobs_.find(job_id); held != jobs_.end()) {
    if (held->second.relation == relation && held->second.fingerprint == fingerprint) return held->second.result;
    throw LinkError("Job identity conflicts with another task");
  }
  // Known ids are looked up first, so repeats are answered even when the history is full. Old
  // records are not dropped to make room, because a late repeat of a dropped one would start its
  // job a second time.
  if (jobs_.size() >= max_records) throw LinkError("Task request history is full; start a new runtime");
  Json result = start();
  // A missing "ok" counts as a failure too. A failed start is not recorded, so the same id may be
  // tried again.
  if (result["ok"] != Json(true)) throw LinkError(or_default(result["error"].text(), "Task admission failed"));
  jobs_[job_id] = {.relation = relation, .fingerprint = fingerprint, .result = result};
  return result;
}

// Runs after check_parent, so parent_ is set.
Json Service::assign_here(const Json& payload) {
  if (!is_hex(payload["job_id"], 32)) throw LinkError("Invalid job identity");
  const std::string relation = parent_->invitation.id;
  const std::string job_id = payload["job_id"].str();
  return jobs_.admit(job_id, relation, fingerprint(payload), [&] {
    // Held until the lambda returns, so local_admission_allowed lets this thread start the job
    // although the terminal has a controller.
    const ScopeExit mark = delegated();
    return adapter_->start_job(relation, job_id, payload);
  });
}

Json Service::note_writer_here(const std::string& source, const Json& payload) {
  static const Regex agent_id(R"(^[A-Za-z0-9._/-]{1,160}$)");
  const Json& tools = payload["tools"];
  // The whole payload is tested before the adapter is told anything, so one tool that is not a
  // string leaves nothing noted.
  if (!payload["agent"].is_string() || !agent_id.test(payload["agent"].str()) || !tools.is_array() ||
      !std::ranges::all_of(tools.items(), [](const Json& tool) { return tool.is_string(); }))
    throw LinkError("Invalid terminal operation");
  // Named as the controller's, so that no agent of this process shares its name.
  adapter_->note_writer(fmt::format("{}/{}", source, payload["agent"].str()), tools.strings());
  return Json::object();
}

// The receiving end of adopt. It only files the invitation and tells the user; control begins with
// accept.
Json Service::offer(const std::string& source, const std::string& user_id, const Json& payload) {
  if (parent_ || has_children()) throw LinkError("Terminal is not an independent leaf");
  if (!is_hex(payload["id"], 32) || !is_hex(payload["token"], 64)) throw LinkError("Invalid invitation");
  valid_name(payload["alias"].text());
  // The sender may shorten the time but not stretch it: an offer that asks for ten times
  // invite_ttl is kept for one invite_ttl by this side's clock.
  const double expires = std::min(payload["expires"].as_double(), unix_time() + invite_ttl);
  const std::string id = payload["id"].str();
  // A full inbox still takes a repeat of an invitation it already holds, since that adds no
  // record.
  if (expires <= unix_time() || (invitations_.size() >= max_records && !invitations_.contains(id)))
    throw LinkError("Invitation expired or inbox full");
  const Invitation invitation{.id = id,
                              .parent = source,
                              .user_id = user_id,
                              .token = payload["token"].str(),
                              .owner = payload["owner"].text(),
                              .alias = payload["alias"].text(),
                              .expires = expires};
  // A repeat with the same fields only moves the expiry and gives no second notice. Any other
  // sender, account, token, owner or alias under a held id is refused, so an invitation the user
  // has been told about cannot change before it is accepted.
  if (const auto held = invitations_.find(id); held != invitations_.end()) {
    const Invitation& same = held->second;
    if (same.parent != invitation.parent || same.user_id != invitation.user_id || same.token != invitation.token ||
        same.owner != invitation.owner || same.alias != invitation.alias) {
      throw LinkError("Invitation identity conflict");
    }
    held->second.expires = expires;
    return Json::object({{"invitation", id}});
  }
  invitations_[id] = invitation;
  adapter_->notice(fmt::format("Terminal {} requests control as {}. Accept explicitly: /term accept {}", source,
                               invitation.alias, id));
  return Json::object({{"invitation", id}});
}

// The token alone is not enough: the request must also come from the terminal that the offer was
// made to.
bool speaks_for(const Offer& child, const std::string& source, const Json& payload) {
  return same_text(payload, "id", child.id) && child.target == source &&
         equal_in_constant_time(payload["token"].text(), child.token);
}

// Compares the account as well as the sender, id and token. A prepared relation counts only where
// allow_prepared is set, which receive_release does so that a controller can withdraw during
// acceptance.
bool speaks_for(const Controller& parent, const std::string& source, const std::string& user_id, const Json& payload,
                bool allow_prepared) {
  return parent.invitation.parent == source && parent.invitation.user_id == user_id &&
         same_text(payload, "id", parent.invitation.id) && (allow_prepared || !parent.prepared) &&
         equal_in_constant_time(payload["token"].text(), parent.invitation.token);
}

void Service::check_child(const Offer& relation, const std::string& source, const Json& payload) const {
  if (!speaks_for(relation, source, payload)) throw LinkError("Invalid child identity or relation token");
}

// The controller's end of accept. Every check comes before the import, and a refusal leaves the
// offer pending.
Json Service::commit(const std::string& source, const Json& payload) {
  const std::string id = payload["id"].text();
  // A relation that is already a child is answered again with its alias and not imported twice.
  // This serves a child whose first commit was made but whose answer was lost.
  for (const auto& [alias, relation] : children_) {
    if (relation.id != id) continue;
    check_child(relation, source, payload);
    return Json::object({{"alias", alias}});
  }
  const auto found = pending_.find(id);
  // An expired offer stays in the map until the next tick, so finding it does not prove that it is
  // still open.
  if (found == pending_.end() || found->second.expires <= unix_time()) throw LinkError("Invitation is no longer valid");
  // Copied because the entry is erased below, while its fields are still needed for the child.
  const Offer invitation = found->second;
  check_child(invitation, source, payload);
  // Tested in adopt or prepare_created already, but this terminal may have gained a controller or
  // lost the manager since.
  if (parent_ || !adapter_->manager_exists(invitation.owner)) throw LinkError("Controller changed before acceptance");
  // A created instance may commit before its terminal is registered here. The refusal undoes its
  // claim but keeps its invitation, so it can accept again.
  if (invitation.created && !adapter_->has_terminal(invitation.alias))
    throw LinkError("Created terminal is still starting");
  const Json& inventory = payload["inventory"];
  if (!inventory.is_array() || inventory.size() < 1 || inventory.size() > 128)
    throw LinkError("Invalid Agent inventory");
  // The import comes before the maps change: if it throws, the offer is still pending and the
  // commit can be repeated.
  adapter_->import_child(invitation.to_json(), inventory);
  pending_.erase(id);
  Offer& child = children_[invitation.alias] = invitation;
  // The lease starts at the commit, so the child has its full length before a missing answer
  // counts as out of reach.
  child.contact = unix_time();
  return Json::object({{"alias", invitation.alias}});
}

void Service::check_parent(const std::string& source, const std::string& user_id, const Json& payload,
                           bool allow_prepared) {
  if (!parent_ || !speaks_for(*parent_, source, user_id, payload, allow_prepared)) throw LinkError(parent_invalid);
}

// Serves a release from either end and at any stage: from the controller, from a child, or for an
// invitation not yet accepted. An id that matches nothing gets an empty answer and no error, so
// repeating a finished release does no harm.
Json Service::receive_release(const std::string& source, const std::string& user_id, const Json& payload) {
  if (parent_ && parent_->invitation.parent == source) {
    check_parent(source, user_id, payload, true);
    drop_parent();
    return Json::object();
  }
  for (const auto& [alias, relation] : children_) {
    if (!same_text(payload, "id", relation.id)) continue;
    check_child(relation, source, payload);
    // drop_child erases the entry that this loop stands on, so the method has to return without
    // another step of the loop.
    drop_child(alias);
    return Json::object();
  }
  const std::string id = payload["id"].text();
  if (const auto held = invitations_.find(id); held != invitations_.end() && held->second.parent == source &&
                                               equal_in_constant_time(payload["token"].text(), held->second.token)) {
    invitations_.erase(held);
  }
  if (const auto sent = pending_.find(id); sent != pending_.end()) {
    check_child(sent->second, source, payload);
    pending_.erase(sent);
  }
  return Json::object();
}

// Builds the answer in two passes: first with empty results to measure the rest, then with the
// remaining room shared equally among the jobs.
Json Service::status() {
  const std::string relation = parent_->invitation.id;
  Json inventory = Json::array();
  const Json rows_of_agents = adapter_->inventory();
  for (const Json& row : rows_of_agents.items())
    inventory.push_back(Json::object({{"id", row["id"]}, {"tools", row["tools"]}, {"status", row["status"]}}));
  Json rows = adapter_->jobs(relation);
  std::vector<std::string> results;
  Json jobs = Json::array();
  for (const Json& job : rows.items()) {
    Json row = job;
    results.push_back(job["result"].text());
    row.set("task", tail_bytes(job["task"].text(), clipped_bytes))
        .set("error", tail_bytes(job["error"].text(), clipped_bytes))
        .set("result", "")
        .set("result_truncated", true);
    jobs.push_back(std::move(row));
  }
  Json result = Json::object({{"inventory", inventory}, {"jobs", jobs}});
  // Signed on purpose: if the rest alone exceeds the limit, the difference is negative and becomes
  // a budget of 0, where an unsigned one would wrap to a huge number.
  const int64_t spare = static_cast<int64_t>(max_bytes) - static_cast<int64_t>(canonical_json(result).size()) - 1024;
  const int64_t budget = std::max<int64_t>(0, spare / std::max<int64_t>(1, static_cast<int64_t>(results.size())) / 6);
  Json trimmed = Json::array();
  for (size_t i = 0; i < results.size(); ++i) {
    Json row = jobs.items()[i];
    const std::string kept = budget == 0 ? "" : tail_bytes(results[i], static_cast<size_t>(budget));
    // Replaces the flag of the first pass. A result that fits whole is marked as not truncated,
    // and so is an empty one, even with a budget of 0.
    row.set("result", kept).set("result_truncated", kept != results[i]);
    trimmed.push_back(std::move(row));
  }
  result.set("jobs", std::move(trimmed));
  canonical_json(result);
  return result;
}

// Sends a job to the child and makes the request repeatable. If the answer is lost and the same
// request comes again, it goes out with the same job id, and admit at the other end returns the
// stored answer.
Json Service::assign(const runtime::AgentPtr& agent, const agents::RouteRequest& request, const Strings& tools) {
  const std::string alias = runtime::guarded(agent->remote_terminal);
  Offer relation;
  Json payload;
  {
    const Lock lock(lock_);
    const auto child = children_.find(alias);
    if (child == children_.end() || child->second.owner != request.owner_id)
      throw LinkError("Agent is not owned by this controller");
    relation = child->second;
    // The relation id is part of the key, so after a release and a new adoption the same request
    // counts as a new one.
    const auto key = std::tuple(relation.id, request.session_id, request.run_id, request.owner_id, request.request_id);
    const Json sent = Json::object({{"id", relation.id},
                                    {"token", relation.token},
                                    {"agent", runtime::guarded(agent->remote_agent)},
                                    {"task", request.task},
                                    {"tools", sorted_tools(tools)}});
    if (const auto held = outgoing_.find(key); held != outgoing_.end()) {
      // Only what defines the task is compared. The tools were sorted on both occasions, so
      // another order of the same tools is no conflict.
      if (held->second["agent"] != sent["agent"] || held->second["task"] != sent["task"] ||
          held->second["tools"] != sent["tools"]) {
        throw LinkError("Request identity conflicts with another task");
      }
      payload = held->second;
    } else {
      if (outgoing_.size() >= max_records) throw LinkError("Terminal request history is full");
      payload = sent;
      payload.set("job_id", new_id());
      // Kept before the call, so that a call that fails without an answer can be repeated under
      // the same job id.
      outgoing_[key] = payload;
    }
  }
  const Json result = transport_->call(relation.target, "assign", payload);
  const Lock lock(lock_);
  const auto child = children_.find(alias);
  // The alias may have been released and given to another terminal during the call. Only the id
  // shows that this is still the relation the job was sent to.
  if (child == children_.end() || child->second.id != relation.id)
    throw LinkError("Relation was released during task admission");
  adapter_->admitted(agent, result, request.task);
  return result;
}

Json Service::deploy(const runtime::AgentPtr& agent, const std::string& terminal, const std::string& owner) {
  Offer relation;
  {
    const Lock lock(lock_);
    const auto child = children_.find(runtime::guarded(agent->remote_terminal));
    // A linked Agent stays where it runs: the request passes only if the terminal named is the
    // Agent's own alias.
    if (child == children_.end() || child->second.owner != owner || child->first != terminal)
      throw LinkError("Remote Agents can only be stationed in their original execution terminal");
    relation = child->second;
  }
  const Json result = transport_->call(
      relation.target, "deploy",
      Json::object({{"id", relation.id}, {"token", relation.token}, {"agent", runtime::guarded(agent->remote_agent)}}));
  // Polls at once, so that the effect of the deployment shows here without waiting for the
  // watcher's next round.
  tick();
  return result;
}

void Service::cancel(const runtime::AgentPtr& agent, const std::string& job_id) {
  Offer relation;
  {
    const Lock lock(lock_);
    const auto child = children_.find(runtime::guarded(agent->remote_terminal));
    // Without the relation there is nobody to ask, so this is not an error.
    if (child == children_.end()) return;
    relation = child->second;
  }
  transport_->call(relation.target, "cancel",
                   Json::object({{"id", relation.id}, {"token", relation.token}, {"job_id", job_id}}));
}

// Returns false when the alias is not a child, and true once the child has answered; a failed call
// throws.
bool Service::note_writer(const std::string& alias, const std::string& agent_id, const Strings& tools) {
  Offer relation;
  {
    const Lock lock(lock_);
    const auto child = children_.find(alias);
    if (child == children_.end()) return false;
    relation = child->second;
  }
  transport_->call(
      relation.target, "writer",
      Json::object(
          {{"id", relation.id}, {"token", relation.token}, {"agent", agent_id}, {"tools", sorted_tools(tools)}}));
  return true;
}

// Call with parent_ set. The jobs are cancelled first, as they are found by the relation's id, and
// parent_ goes last because it holds that id.
void Service::drop_parent() {
  adapter_->cancel_owned(parent_->invitation.id);
  adapter_->leave_child();
  parent_.reset();
}

void Service::drop_child(const std::string& alias) {
  const auto child = children_.find(alias);
  if (child == children_.end()) return;
  // Copied before the erase because the adapter needs the record afterwards. The alias must not be
  // read after the erase either: receive_release passes the map's own key.
  const Offer relation = child->second;
  children_.erase(child);
  adapter_->remove_child(relation.to_json());
}

// Called after the relation has been dropped on this side. The result only tells how the other end
// stands: it got the message, its process has ended, or neither can be shown.
Release Service::send_release(const std::string& id, const std::string& token, const std::string& target) {
  try {
    transport_->call(target, "release", Json::object({{"id", id}, {"token", token}}));
    return Release::delivered;
  } catch (const LinkError&) {
    adapter_->notice("Relation released locally; the other endpoint is offline. Its execution lease will expire");
  }
  const auto pid = transport_->publisher(target);
  // Without a process id nothing can be tested. Zero and negative values are turned away too,
  // because kill() would take them for process groups.
  if (!pid || *pid <= 0) return Release::unreachable;
  // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves that it
  // is gone; a refusal for lack of permission means that it is still there.
  const auto process = static_cast<pid_t>(*pid);
  // Gone, or a zombie that nobody has reaped yet: /proc still lists it, but it runs no more.
  const bool gone = (::kill(process, 0) != 0 && errno == ESRCH) ||
                    (!terminal::process_stat(process) && is_dir(Path("/proc") / std::to_string(process)));
  return gone ? Release::ended : Release::unreachable;
}

// An empty alias means this terminal's own controller; otherwise children are searched before open
// offers. The relation ends here first, so a release takes effect even if the other end cannot be
// reached.
Release Service::release(const std::string& alias) {
  std::string id, token, target;
  {
    const Lock lock(lock_);
    if (alias.empty()) {
      if (!parent_) throw LinkError("This terminal has no controller");
      // Copied out before the drop, which destroys them; the message is sent after the lock is
      // released.
      id = parent_->invitation.id;
      token = parent_->invitation.token;
      target = parent_->invitation.parent;
      drop_parent();
    } else if (const auto child = children_.find(alias); child != children_.end()) {
      id = child->second.id;
      token = child->second.token;
      target = child->second.target;
      drop_child(alias);
    } else {
      const auto sent = std::ranges::find_if(pending_, [&](const auto& each) { return each.second.alias == alias; });
      if (sent == pending_.end()) throw LinkError("No adopted terminal with this name");
      id = sent->second.id;
      token = sent->second.token;
      target = sent->second.target;
      pending_.erase(sent);
    }
  }
  return send_release(id, token, target);
}

// Copies the children under the lock and polls them without it, so one slow child blocks neither
// incoming requests nor the polls of the others.
void Service::tick() {
  std::vector<Offer> children;
  {
    const Lock lock(lock_);
    for (const auto& [alias, relation] : children_) children.push_back(relation);
    // Losing the controller ends its jobs but not the relation: parent_ stays, and its next valid
    // request clears the offline mark. A prepared relation is exempt, since its controller may not
    // have answered yet.
    if (parent_ && !parent_->prepared && unix_time() - parent_->contact > lease_seconds) {
      parent_->offline = true;
      adapter_->cancel_owned(parent_->invitation.id);
    }
    // Also frees the alias and the place in the capacity that the offer held.
    std::erase_if(pending_, [](const auto& each) { return each.second.expires <= unix_time(); });
  }
  parallel_for("term-poll", children.size(), 32, [&](size_t index) { poll(children[index]); });
}

void Service::poll(const Offer& relation) {
  // The terminal is no longer registered here, so its relation is released too, and the child is
  // told if it can be reached.
  if (!adapter_->has_terminal(relation.alias)) {
    best_effort("release a relation", [&] { release(relation.alias); });
    return;
  }
  if (stop_.is_set()) return;
  std::optional<Json> result;
  try {
    result =
        transport_->call(relation.target, "status", Json::object({{"id", relation.id}, {"token", relation.token}}));
  } catch (const LinkError&) {  // NOLINT(bugprone-empty-catch): an unreachable child has no status
  }
  // A unique_lock, because it must be let go before the cancel calls below.
  std::unique_lock lock(lock_);
  const auto child = children_.find(relation.alias);
  // The relation may have been released, or its alias reused, while the status was on its way.
  // Such an answer belongs to no relation held now and is dropped.
  if (child == children_.end() || child->second.id != relation.id) return;
  Offer& held = child->second;
  held.offline = !result;
  if (result) {
    held.contact = unix_time();
    const Strings abandoned = adapter_->sync(held.to_json(), *result);
    lock.unlock();
    // What was reported here as aborted ends there too, so that the agent is free for the next job.
    for (const std::string& job : abandoned) {
      best_effort("cancel a held job", [&] {
        transport_->call(relation.target, "cancel",
                         Json::object({{"id", relation.id}, {"token", relation.token}, {"job_id", job}}));
      });
    }
    return;
  }
  // A missed poll is not an ended relation: the instance may be slow, stopped or restarting its network. Only
  // its running jobs end once it has been out of reach for the lease, each once, since the linked Agent then
  // has none running.
  adapter_->offline(held.to_json());
  if (unix_time() - held.contact > lease_seconds) adapter_->abandon_jobs(held.to_json());
}

// The order matters: the releases need the transport, and the watcher needs the adapter, so the
// transport closes after the releases and the adapter after the watcher.
void Service::close() {
  if (stop_.is_set()) return;
  stop_.set();
  Strings aliases;
  {
    const Lock lock(lock_);
    // The names are copied because each release takes the lock itself and erases from children_.
    for (const auto& [alias, relation] : children_) aliases.push_back(alias);
  }
  for (const std::string& alias : aliases) best_effort("release a child relation", [&] { release(alias); });
  // Tested first because a release without an alias throws when there is no controller.
  if (parent()) best_effort("release the parent relation", [&] { release(); });
  transport_->close();
  // The watcher reads this service: it ends before the service does, after its tick in flight.
  if (watcher_.joinable()) {
    // close() may run on the watcher itself, for instance when the last reference is dropped
    // there. A thread cannot join itself, so it is detached instead.
    if (watcher_.get_id() == std::this_thread::get_id()) {
      watcher_.detach();
    } else {
      watcher_.join();
    }
  }
  adapter_->close();
}

// A parent that is only prepared is returned too, so the checks that rely on this already refuse
// while an acceptance is under way.
std::optional<Json> Service::parent() const {
  const Lock lock(lock_);
  if (!parent_) return std::nullopt;
  return parent_->to_json();
}

std::optional<std::string> Service::child_owner(const std::string& alias) const {
  const Lock lock(lock_);
  const auto child = children_.find(alias);
  if (child == children_.end()) return std::nullopt;
  return child->second.owner;
}

std::vector<Json> Service::sent_invitations() const {
  const Lock lock(lock_);
  std::vector<Json> sent;
  for (const auto& [id, invitation] : pending_) {
    // Offers from prepare_created are left out, and so are expired ones that tick has not removed
    // yet.
    if (!invitation.created && invitation.expires > unix_time()) sent.push_back(invitation.to_json());
  }
  return sent;
}

std::vector<Json> Service::live_invitations() const {
  const Lock lock(lock_);
  std::vector<Json> live;
  for (const auto& [id, invitation] : invitations_) {
    // The expiry is tested on reading, so an invitation that has run out is not listed even while
    // its record is still held.
    if (invitation.expires > unix_time()) live.push_back(invitation.to_json());
  }
  return live;
}

// Restores the former value, not false, so a nested mark does not end the outer one. Keep the
// result in a variable on the same thread: dropping it ends the mark at once.
ScopeExit delegated() {
  const bool previous = std::exchange(delegation_mark, true);
  return ScopeExit([previous] { delegation_mark = previous; });
}

std::shared_ptr<Service> running_service() { return *service_slot().lock(); }

// Work may start here if no service runs, if this terminal has no controller, or if this thread is
// admitting the controller's own job.
bool local_admission_allowed() {
  const auto service = running_service();
  return !service || !service->parent() || delegation_mark;
}

// Keeps the relation to two levels. The delegation mark is not consulted, so jobs from the
// controller are refused here as well.
void check_terminal_creation() {
  const auto service = running_service();
  if (service && service->parent()) {
    throw LinkError(
        "This terminal is adopted. Create execution terminals from its controller; a third terminal level is not "
        "allowed");
  }
}

std::shared_ptr<Service> get_service() {
  auto service = running_service();
  if (!service) throw LinkError("Terminal linking is not running in this CLI");
  return service;
}

void set_service(std::shared_ptr<Service> service) { *service_slot().lock() = std::move(service); }

void stop_service() {
  // The slot is emptied and its lock released before close() runs. close() waits for the watcher,
  // so holding the slot would block for good if the watcher's work asked for the running service.
  std::shared_ptr<Service> service = std::exchange(*service_slot().lock(), nullptr);
  if (service) service->close();
}

}  // namespace qorvane::fleet::link
