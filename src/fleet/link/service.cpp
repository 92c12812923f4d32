#include "fleet/link/service.hpp"

#include <signal.h>

#include <cerrno>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/regex.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "foundation/admission.hpp"
#include "terminal/process_table.hpp"

namespace qorvane::fleet::link {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
using foundation::accounts::Admission;

constexpr const char* parent_invalid = "Controller relation is invalid or has been released";
constexpr size_t clipped_bytes = 256;

thread_local bool delegation_mark = false;

Locked<std::shared_ptr<Service>>& service_slot() {
  static Locked<std::shared_ptr<Service>> slot;
  return slot;
}

std::string valid_name(const std::string& value) {
  static const Regex form(R"(^[A-Za-z0-9._-]{1,48}$)");
  if (!form.test(value) || value == "term0")
    throw LinkError("Use a terminal name of 1-48 letters, digits, dot, underscore or hyphen; term0 is reserved");
  return value;
}

bool is_hex(const Json& value, size_t digits) { return value.is_string() && qorvane::is_hex(value.str(), digits); }

std::string new_id() { return random_hex(32); }

std::string fingerprint(const Json& payload) {
  return sha256_hex(canonical_json(
      Json::object({{"agent", payload["agent"]}, {"task", payload["task"]}, {"tools", payload["tools"]}})));
}

Strings sorted_tools(Strings tools) {
  std::ranges::sort(tools);
  tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
  return tools;
}

}  // namespace

Service::Service(std::shared_ptr<Adapter> adapter, const Path& root_home, const std::string& instance_id,
                 const std::string& user_id)
    : adapter_(std::move(adapter)), user_id_(user_id) {
  transport_ = std::make_unique<LocalTransport>(
      root_home, instance_id, user_id,
      [this](const std::string& source, const std::string& source_user, const std::string& op, const Json& payload) {
        return dispatch(source, source_user, op, payload);
      });
}

Service::~Service() { close(); }

void Service::start() {
  transport_->start();
  watcher_ = run_in_background("term-relations", [this, stop = stop_] {
    while (!stop.wait_for(1s)) {
      best_effort([&] { transport_->publish(); });
      best_effort([&] { tick(); });
    }
  });
}

bool Service::has_children() const {
  return !children_.empty() || !pending_.empty() || adapter_->has_child_terminals();
}

bool Service::alias_taken(const std::string& alias) const {
  if (adapter_->has_terminal(alias) || children_.contains(alias)) return true;
  return std::ranges::any_of(pending_, [&](const auto& each) { return each.second["alias"] == alias; });
}

std::string Service::adopt(const std::string& target, const std::string& alias, const std::string& owner) {
  const Admission admission;
  if (!admission) return "";
  valid_ref(target);
  valid_name(alias);
  Json invitation;
  {
    const Lock lock(lock_);
    if (parent_) throw LinkError("An adopted terminal cannot adopt another terminal");
    if (alias_taken(alias)) throw LinkError("Terminal name is already in use");
    if (children_.size() + pending_.size() >= relation_capacity) throw LinkError("Terminal relation capacity is full");
    if (!adapter_->manager_exists(owner)) throw LinkError("Manager is unavailable");
    const std::string source = transport_->source(target);
    if (source == target) throw LinkError("A terminal cannot adopt itself");
    invitation = Json::object({{"id", new_id()},
                               {"token", random_hex(64)},
                               {"target", target},
                               {"alias", alias},
                               {"owner", owner},
                               {"source", source},
                               {"expires", unix_time() + invite_ttl},
                               {"created", false},
                               {"offline", false}});
    pending_[invitation["id"].str()] = invitation;
  }
  try {
    transport_->call(target, "offer",
                     Json::object({{"id", invitation["id"]},
                                   {"token", invitation["token"]},
                                   {"alias", alias},
                                   {"owner", owner},
                                   {"expires", invitation["expires"]}}));
  } catch (const LinkRefused&) {
    // Refused there, so nothing waits for it: this terminal stays as adoptable as it was. An invitation that
    // got no answer may have arrived, and stays until it expires or is released.
    const Lock lock(lock_);
    pending_.erase(invitation["id"].str());
    throw;
  }
  return invitation["id"].str();
}

std::pair<std::string, Json> Service::prepare_created(const std::string& alias, const std::string& owner) {
  const Admission admission;
  if (!admission) return {};
  valid_name(alias);
  const Lock lock(lock_);
  if (parent_ || alias_taken(alias)) throw LinkError("Terminal name is unavailable or this terminal is controlled");
  if (!adapter_->manager_exists(owner) || children_.size() + pending_.size() >= relation_capacity)
    throw LinkError("Manager unavailable or terminal capacity full");
  const std::string instance = "term-" + random_hex(32);
  Json invitation = Json::object({{"id", new_id()},
                                  {"token", random_hex(64)},
                                  {"target", "local:" + instance},
                                  {"alias", alias},
                                  {"owner", owner},
                                  {"source", transport_->ref()},
                                  {"expires", unix_time() + invite_ttl},
                                  {"created", true},
                                  {"offline", false}});
  pending_[invitation["id"].str()] = invitation;
  return {instance, invitation};
}

void Service::receive_created(const Json& invitation) {
  const Lock lock(lock_);
  invitations_[invitation["id"].str()] = invitation;
}

Json Service::accept(const std::string& invitation_id) {
  const Admission admission;
  if (!admission) return Json();
  Json invitation;
  Json inventory;
  {
    const Lock lock(lock_);
    const auto found = invitations_.find(invitation_id);
    if (found == invitations_.end() || found->second["expires"].as_double() <= unix_time())
      throw LinkError("Unknown or expired invitation");
    invitation = found->second;
    if (parent_ && (*parent_)["id"] != invitation_id) throw LinkError("This terminal already has a controller");
    if (has_children()) throw LinkError("A terminal with execution children cannot be adopted (two levels only)");
    if ((!parent_ || (*parent_)["prepared"].as_bool()) && !adapter_->idle())
      throw LinkError("Finish active work before accepting a controller");
    if (!parent_) {
      Json relation = invitation;
      relation.set("contact", unix_time()).set("prepared", true).set("offline", false);
      parent_ = relation;
    }
    inventory = adapter_->inventory();
  }
  Json result;
  try {
    result = transport_->call(
        invitation["parent"].str(), "commit",
        Json::object({{"id", invitation_id}, {"token", invitation["token"]}, {"inventory", inventory}}));
  } catch (const LinkRefused&) {
    // The controller answered no: it holds no relation, so none is kept here. Without an answer the commit may
    // have been made there, and this terminal stays prepared for a retry or a release.
    const Lock lock(lock_);
    if (parent_ && (*parent_)["id"] == invitation_id && (*parent_)["prepared"].as_bool()) parent_.reset();
    throw;
  }
  const Lock lock(lock_);
  if (!parent_ || (*parent_)["id"] != invitation_id) throw LinkError("Invitation was released during acceptance");
  if ((*parent_)["prepared"].as_bool()) adapter_->enter_child(*parent_);
  parent_->set("prepared", false).set("contact", unix_time()).set("offline", false);
  invitations_.erase(invitation_id);  // used up: it is offered no more
  return result;
}

Json Service::dispatch(const std::string& source, const std::string& user_id, const std::string& op,
                       const Json& payload) {
  const Admission admission;
  if (!admission) return Json::object({{"ok", false}, {"error", "Account switch is in progress"}});
  try {
    valid_ref(source);
    if (!is_operation(op) || !payload.is_object()) throw LinkError("Invalid terminal operation");
    canonical_json(payload);
    if (source.starts_with("remote:") && (user_id_.empty() || user_id_ != user_id))
      throw LinkError("Remote terminal linking requires the same account");
    const Lock lock(lock_);
    if (stop_.is_set()) throw LinkError("Terminal is shutting down");
    return Json::object({{"ok", true}, {"result", handle(source, user_id, op, payload)}});
  } catch (const Error& error) {
    return Json::object({{"ok", false}, {"error", error.what()}});
  }
}

Json Service::handle(const std::string& source, const std::string& user_id, const std::string& op,
                     const Json& payload) {
  if (op == "inspect") {
    return Json::object({{"user_id", user_id_}, {"controlled", parent_.has_value()}, {"has_children", has_children()}});
  }
  if (op == "offer") return offer(source, user_id, payload);
  if (op == "commit") return commit(source, payload);
  if (op == "release") return receive_release(source, user_id, payload);
  check_parent(source, user_id, payload, false);
  parent_->set("contact", unix_time()).set("offline", false);
  const std::string relation = (*parent_)["id"].str();
  if (op == "status") return status();
  if (op == "deploy") return adapter_->deploy(payload["agent"].text());
  if (op == "cancel") {
    adapter_->cancel_job(relation, payload["job_id"].text());
    return Json::object();
  }
  // assign
  if (!is_hex(payload["job_id"], 32)) throw LinkError("Invalid job identity");
  const std::string job_id = payload["job_id"].str();
  const std::string print = fingerprint(payload);
  if (const auto held = jobs_.find(job_id); held != jobs_.end()) {
    if (held->second["relation"] == relation && held->second["fingerprint"] == print) return held->second["result"];
    throw LinkError("Job identity conflicts with another task");
  }
  if (jobs_.size() >= max_records) throw LinkError("Task request history is full; start a new runtime");
  Json result;
  {
    const ScopeExit mark = delegated();
    result = adapter_->start_job(relation, job_id, payload);
  }
  if (result["ok"] != Json(true)) throw LinkError(or_default(result["error"].text(), "Task admission failed"));
  jobs_[job_id] = Json::object({{"relation", relation}, {"fingerprint", print}, {"result", result}});
  return result;
}

Json Service::offer(const std::string& source, const std::string& user_id, const Json& payload) {
  if (parent_ || has_children()) throw LinkError("Terminal is not an independent leaf");
  if (!is_hex(payload["id"], 32) || !is_hex(payload["token"], 64)) throw LinkError("Invalid invitation");
  valid_name(payload["alias"].text());
  const double expires = std::min(payload["expires"].as_double(), unix_time() + invite_ttl);
  const std::string id = payload["id"].str();
  if (expires <= unix_time() || (invitations_.size() >= max_records && !invitations_.contains(id)))
    throw LinkError("Invitation expired or inbox full");
  Json invitation = Json::object({{"id", id},
                                  {"parent", source},
                                  {"user_id", user_id},
                                  {"token", payload["token"]},
                                  {"owner", payload["owner"].text()},
                                  {"alias", payload["alias"]},
                                  {"expires", expires}});
  if (const auto held = invitations_.find(id); held != invitations_.end()) {
    Json same = held->second;
    same.set("expires", invitation["expires"]);
    if (same != invitation) throw LinkError("Invitation identity conflict");
    return Json::object({{"invitation", id}});
  }
  invitations_[id] = invitation;
  adapter_->notice(fmt::format("Terminal {} requests control as {}. Accept explicitly: /term accept {}", source,
                               invitation["alias"].str(), id));
  return Json::object({{"invitation", id}});
}

void Service::check_child(const Json& relation, const std::string& source, const Json& payload) const {
  if (payload["id"] != relation["id"] || relation["target"] != source ||
      !equal_in_constant_time(payload["token"].text(), relation["token"].text())) {
    throw LinkError("Invalid child identity or relation token");
  }
}

Json Service::commit(const std::string& source, const Json& payload) {
  const std::string id = payload["id"].text();
  for (const auto& [alias, relation] : children_) {
    if (relation["id"] != id) continue;
    check_child(relation, source, payload);
    return Json::object({{"alias", alias}});
  }
  const auto found = pending_.find(id);
  if (found == pending_.end() || found->second["expires"].as_double() <= unix_time())
    throw LinkError("Invitation is no longer valid");
  const Json invitation = found->second;
  check_child(invitation, source, payload);
  if (parent_ || !adapter_->manager_exists(invitation["owner"].str()))
    throw LinkError("Controller changed before acceptance");
  const std::string alias = invitation["alias"].str();
  if (invitation["created"].as_bool() && !adapter_->has_terminal(alias))
    throw LinkError("Created terminal is still starting");
  const Json& inventory = payload["inventory"];
  if (!inventory.is_array() || inventory.size() < 1 || inventory.size() > 128)
    throw LinkError("Invalid Agent inventory");
  adapter_->import_child(invitation, inventory);
  pending_.erase(id);
  children_[alias] = invitation;
  children_[alias].set("contact", unix_time());
  return Json::object({{"alias", alias}});
}

void Service::check_parent(const std::string& source, const std::string& user_id, const Json& payload,
                           bool allow_prepared) {
  if (!parent_ || (*parent_)["parent"] != source || (*parent_)["user_id"].text() != user_id ||
      (*parent_)["id"] != payload["id"] || (!allow_prepared && (*parent_)["prepared"].as_bool()) ||
      !equal_in_constant_time(payload["token"].text(), (*parent_)["token"].text())) {
    throw LinkError(parent_invalid);
  }
}

Json Service::receive_release(const std::string& source, const std::string& user_id, const Json& payload) {
  if (parent_ && (*parent_)["parent"] == source) {
    check_parent(source, user_id, payload, true);
    drop_parent();
    return Json::object();
  }
  for (const auto& [alias, relation] : children_) {
    if (relation["id"] != payload["id"]) continue;
    check_child(relation, source, payload);
    drop_child(alias);
    return Json::object();
  }
  const std::string id = payload["id"].text();
  if (const auto held = invitations_.find(id);
      held != invitations_.end() && held->second["parent"] == source &&
      equal_in_constant_time(payload["token"].text(), held->second["token"].text())) {
    invitations_.erase(held);
  }
  if (const auto sent = pending_.find(id); sent != pending_.end()) {
    check_child(sent->second, source, payload);
    pending_.erase(sent);
  }
  return Json::object();
}

Json Service::status() {
  const std::string relation = (*parent_)["id"].str();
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
  const int64_t spare = static_cast<int64_t>(max_bytes) - static_cast<int64_t>(canonical_json(result).size()) - 1024;
  const int64_t budget = std::max<int64_t>(0, spare / std::max<int64_t>(1, static_cast<int64_t>(results.size())) / 6);
  Json trimmed = Json::array();
  for (size_t i = 0; i < results.size(); ++i) {
    Json row = jobs.items()[i];
    const std::string kept = budget == 0 ? "" : tail_bytes(results[i], static_cast<size_t>(budget));
    row.set("result", kept).set("result_truncated", kept != results[i]);
    trimmed.push_back(std::move(row));
  }
  result.set("jobs", std::move(trimmed));
  canonical_json(result);
  return result;
}

Json Service::assign(const runtime::AgentPtr& agent, const agents::RouteRequest& request, const Strings& tools) {
  const std::string alias = runtime::guarded(agent->remote_terminal);
  Json relation, payload;
  {
    const Lock lock(lock_);
    const auto child = children_.find(alias);
    if (child == children_.end() || child->second["owner"] != request.owner_id)
      throw LinkError("Agent is not owned by this controller");
    relation = child->second;
    const auto key =
        std::tuple(relation["id"].str(), request.session_id, request.run_id, request.owner_id, request.request_id);
    const Json sent = Json::object({{"id", relation["id"]},
                                    {"token", relation["token"]},
                                    {"agent", runtime::guarded(agent->remote_agent)},
                                    {"task", request.task},
                                    {"tools", sorted_tools(tools)}});
    if (const auto held = outgoing_.find(key); held != outgoing_.end()) {
      if (held->second["agent"] != sent["agent"] || held->second["task"] != sent["task"] ||
          held->second["tools"] != sent["tools"]) {
        throw LinkError("Request identity conflicts with another task");
      }
      payload = held->second;
    } else {
      if (outgoing_.size() >= max_records) throw LinkError("Terminal request history is full");
      payload = sent;
      payload.set("job_id", new_id());
      outgoing_[key] = payload;
    }
  }
  const Json result = transport_->call(relation["target"].str(), "assign", payload);
  const Lock lock(lock_);
  const auto child = children_.find(alias);
  if (child == children_.end() || child->second["id"] != relation["id"])
    throw LinkError("Relation was released during task admission");
  adapter_->admitted(agent, result, request.task);
  return result;
}

Json Service::deploy(const runtime::AgentPtr& agent, const std::string& terminal, const std::string& owner) {
  Json relation;
  {
    const Lock lock(lock_);
    const auto child = children_.find(runtime::guarded(agent->remote_terminal));
    if (child == children_.end() || child->second["owner"] != owner || child->first != terminal)
      throw LinkError("Remote Agents can only be stationed in their original execution terminal");
    relation = child->second;
  }
  const Json result = transport_->call(
      relation["target"].str(), "deploy",
      Json::object(
          {{"id", relation["id"]}, {"token", relation["token"]}, {"agent", runtime::guarded(agent->remote_agent)}}));
  tick();
  return result;
}

void Service::cancel(const runtime::AgentPtr& agent, const std::string& job_id) {
  Json relation;
  {
    const Lock lock(lock_);
    const auto child = children_.find(runtime::guarded(agent->remote_terminal));
    if (child == children_.end()) return;
    relation = child->second;
  }
  transport_->call(relation["target"].str(), "cancel",
                   Json::object({{"id", relation["id"]}, {"token", relation["token"]}, {"job_id", job_id}}));
}

void Service::drop_parent() {
  adapter_->cancel_owned((*parent_)["id"].str());
  adapter_->leave_child();
  parent_.reset();
}

void Service::drop_child(const std::string& alias) {
  const auto child = children_.find(alias);
  if (child == children_.end()) return;
  const Json relation = child->second;
  children_.erase(child);
  adapter_->remove_child(relation);
}

Release Service::send_release(const Json& relation, const std::string& target) {
  try {
    transport_->call(target, "release", Json::object({{"id", relation["id"]}, {"token", relation["token"]}}));
    return Release::delivered;
  } catch (const LinkError&) {
    adapter_->notice("Relation released locally; the other endpoint is offline. Its execution lease will expire");
  }
  const auto pid = transport_->publisher(target);
  if (!pid || *pid <= 0) return Release::unreachable;
  const auto process = static_cast<pid_t>(*pid);
  // Gone, or a zombie that nobody has reaped yet: /proc still lists it, but it runs no more.
  const bool gone = (::kill(process, 0) != 0 && errno == ESRCH) ||
                    (!terminal::process_stat(process) && is_dir(Path("/proc") / std::to_string(process)));
  return gone ? Release::ended : Release::unreachable;
}

Release Service::release(const std::string& alias) {
  Json relation;
  std::string target;
  {
    const Lock lock(lock_);
    if (alias.empty()) {
      if (!parent_) throw LinkError("This terminal has no controller");
      relation = *parent_;
      target = relation["parent"].str();
      drop_parent();
    } else if (children_.contains(alias)) {
      relation = children_.at(alias);
      target = relation["target"].str();
      drop_child(alias);
    } else {
      const auto sent = std::ranges::find_if(pending_, [&](const auto& each) { return each.second["alias"] == alias; });
      if (sent == pending_.end()) throw LinkError("No adopted terminal with this name");
      relation = sent->second;
      target = relation["target"].str();
      pending_.erase(sent);
    }
  }
  return send_release(relation, target);
}

void Service::tick() {
  std::vector<Json> children;
  {
    const Lock lock(lock_);
    for (const auto& [alias, relation] : children_) children.push_back(relation);
    if (parent_ && !(*parent_)["prepared"].as_bool() &&
        unix_time() - (*parent_)["contact"].as_double() > lease_seconds) {
      parent_->set("offline", true);
      adapter_->cancel_owned((*parent_)["id"].str());
    }
    std::erase_if(pending_, [](const auto& each) { return each.second["expires"].as_double() <= unix_time(); });
  }
  parallel_for("term-poll", children.size(), 32, [&](size_t index) { poll(children[index]); });
}

void Service::poll(const Json& relation) {
  const std::string alias = relation["alias"].str();
  if (!adapter_->has_terminal(alias)) {
    best_effort([&] { release(alias); });
    return;
  }
  if (stop_.is_set()) return;
  std::optional<Json> result;
  try {
    result = transport_->call(relation["target"].str(), "status",
                              Json::object({{"id", relation["id"]}, {"token", relation["token"]}}));
  } catch (const LinkError&) {  // NOLINT(bugprone-empty-catch): an unreachable child has no status
  }
  std::unique_lock lock(lock_);
  const auto child = children_.find(alias);
  if (child == children_.end() || child->second["id"] != relation["id"]) return;
  Json& held = child->second;
  held.set("offline", !result);
  if (result) {
    held.set("contact", unix_time());
    const Strings abandoned = adapter_->sync(held, *result);
    lock.unlock();
    // What was reported here as aborted ends there too, so that the agent is free for the next job.
    for (const std::string& job : abandoned) {
      best_effort([&] {
        transport_->call(relation["target"].str(), "cancel",
                         Json::object({{"id", relation["id"]}, {"token", relation["token"]}, {"job_id", job}}));
      });
    }
    return;
  }
  // A missed poll is not an ended relation: the instance may be slow, stopped or restarting its network. Only
  // its running jobs end once it has been out of reach for the lease, each once, since the linked Agent then
  // has none running.
  adapter_->offline(held);
  if (unix_time() - held["contact"].as_double(unix_time()) > lease_seconds) adapter_->abandon_jobs(held);
}

void Service::close() {
  if (stop_.is_set()) return;
  stop_.set();
  Strings aliases;
  {
    const Lock lock(lock_);
    for (const auto& [alias, relation] : children_) aliases.push_back(alias);
  }
  for (const std::string& alias : aliases) best_effort([&] { release(alias); });
  if (parent()) best_effort([&] { release(); });
  transport_->close();
  if (watcher_ && thread_name() != "term-relations") watcher_->wait_for(30s);
  adapter_->close();
}

std::optional<Json> Service::parent() const {
  const Lock lock(lock_);
  return parent_;
}

std::optional<std::string> Service::child_owner(const std::string& alias) const {
  const Lock lock(lock_);
  const auto child = children_.find(alias);
  if (child == children_.end()) return std::nullopt;
  return child->second["owner"].str();
}

std::vector<Json> Service::sent_invitations() const {
  const Lock lock(lock_);
  std::vector<Json> sent;
  for (const auto& [id, invitation] : pending_) {
    if (!invitation["created"].as_bool() && invitation["expires"].as_double() > unix_time()) sent.push_back(invitation);
  }
  return sent;
}

std::vector<Json> Service::live_invitations() const {
  const Lock lock(lock_);
  std::vector<Json> live;
  for (const auto& [id, invitation] : invitations_) {
    if (invitation["expires"].as_double() > unix_time()) live.push_back(invitation);
  }
  return live;
}

ScopeExit delegated() {
  const bool previous = std::exchange(delegation_mark, true);
  return ScopeExit([previous] { delegation_mark = previous; });
}

std::shared_ptr<Service> running_service() { return *service_slot().lock(); }

bool local_admission_allowed() {
  const auto service = running_service();
  return !service || !service->parent() || delegation_mark;
}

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
  std::shared_ptr<Service> service = std::exchange(*service_slot().lock(), nullptr);
  if (service) service->close();
}

}  // namespace qorvane::fleet::link
