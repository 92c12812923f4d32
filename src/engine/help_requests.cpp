/*
 * Carries a child agent's question to its parent and the answer back, through the agents' inboxes
 * and a _help_request record in the child's state. ask_parent_for_help sets the record, sends the
 * question and blocks on the child's inbox; answer_child_help reads the record to learn which
 * request it answers. A parent about to wait uses take_open_questions under the registry lock and
 * then answer_as_blocked outside it, which ends the children's waits early. The request id ties
 * question, record and answer together.
 */
#include "engine/help_requests.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/hash.hpp"
#include "base/scope.hpp"
#include "base/utf8.hpp"
#include "runtime/agents.hpp"
#include "runtime/inbox.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/scheduler.hpp"

namespace qorvane::engine {
namespace {

using runtime::guarded;

// Used for both the record in the child's state and the message to the parent, so the two carry
// the same fields.
Json request_fields(const HelpRequest& request) {
  return Json::object({{"question", request.question},
                       {"blocker", request.blocker},
                       {"needed_capabilities", request.needed_capabilities},
                       {"options", request.options}});
}

/// Marks the child as waiting on that request until the scope ends.
ScopeExit mark_waiting(const runtime::AgentPtr& child, const std::string& request_id, const HelpRequest& request) {
  const auto lock = runtime::lock_registry();
  child->state->set("_help_request", Json::object({{"id", request_id}}).merge(request_fields(request)));
  // The previous stage is kept in the closure, so the end of the scope restores whatever it was.
  // The state is captured on its own, so the erase reaches the same object that received the
  // record.
  return ScopeExit([child, state = child->state, stage = std::exchange(child->stage, "waiting_parent")] {
    runtime::set_guarded(child->stage, stage);
    state->erase("_help_request");
  });
}

/// Whether the message answers that request. The answer is the asker's instruction: only its caller gives it, or the
/// person. What an agent sends with `agent.tell` carries its provenance, whatever it says it is, so a child of the
/// asker, which may always tell its parent, cannot pose as the caller.
bool answers(const Json& message, const std::string& request_id, const std::string& parent_id) {
  // An answer without an id is accepted for whichever question is open; one that names another
  // request is not.
  if (message["kind"].str() != "help-response" || !is_one_of(message["request_id"].str(), {request_id, ""}))
    return false;
  return message["from"].str() == parent_id || !message.has("provenance");
}

/// Other messages that arrive meanwhile are back in the inbox afterwards, in their order.
std::optional<Json> await_response(runtime::AgentInfo& child, const std::string& request_id,
                                   const std::string& parent_id, Seconds timeout) {
  Json::Array set_aside;
  // Runs on every way out, so no message set aside is lost. Returning each one inside the loop
  // could make pop deliver it again at once.
  const ScopeExit hand_back([&] { runtime::restore_inbox(child.id, std::move(set_aside)); });
  // One deadline spans the whole loop: with 300s, an unrelated message after 100s leaves 200s, not
  // a fresh 300s. A timeout of zero or less still waits one second.
  const Deadline deadline(std::max<Seconds>(timeout, 1s));
  while (auto message = child.inbox.pop(deadline.remaining(), child.abort_event)) {
    if (answers(*message, request_id, parent_id)) return message;
    set_aside.push_back(std::move(*message));
  }
  return std::nullopt;
}

// Given both when the parent is already waiting and when it starts to wait later, so the child
// reads the same advice either way.
HelpAnswer blocked_answer() {
  return {.kind = HelpAnswer::Kind::caller_blocked,
          .guidance =
              "your caller is blocked waiting for this batch to finish and cannot answer while it waits; "
              "proceed on your own judgement and record the blocker in your result"};
}

}  // namespace

HelpAnswer ask_parent_for_help(const std::string& child_id, const HelpRequest& request, Seconds timeout) {
  const auto child = runtime::get_agent(child_id);
  // This return and the next leave kind at its default, refused.
  if (!child) return {.guidance = "no such agent"};
  const auto parent = runtime::get_agent(guarded(child->parent_id));
  if (!parent) return {.guidance = "you have no caller to ask; decide yourself and record the decision in your result"};

  const std::string request_id = random_hex(12);
  const auto record = [&](std::string_view type, const Json& fields = {}) {
    runtime::journal::append(type, Json::object({{"agent_id", child_id}, {"request_id", request_id}}).merge(fields));
  };
  // Under one lock with the parent's start of a wait: either this sees it waiting, or its wait sees this question.
  ScopeExit waiting;
  {
    const auto lock = runtime::lock_registry();
    if (parent->status == runtime::AgentStatus::waiting) return blocked_answer();
    // Moved into the outer variable so that the mark outlasts the lock and holds until the
    // function returns.
    waiting = mark_waiting(child, request_id, request);
  }
  record("child_help_requested",
         Json::object({{"parent_id", parent->id}, {"blocker", first_chars(request.blocker, 300)}}));
  // Sent after the lock is released. The mark is already set, so a parent that starts to wait in
  // between still finds the question through the child's record.
  runtime::send_to_agent(parent->id,
                         Json::object({{"from", child_id}, {"kind", "child-help"}, {"request_id", request_id}})
                             .merge(request_fields(request)));
  // Declared after `waiting` and therefore ended before it: the child still reads as waiting until
  // this scope is over.
  const ScopeExit without_slot = runtime::waiting_scope(child_id);

  const auto response = await_response(*child, request_id, parent->id, timeout);
  // An aborted wait also ends here and is reported as a timeout.
  if (!response) {
    record("child_help_timeout");
    return {.kind = HelpAnswer::Kind::timeout,
            .guidance = fmt::format("no answer within {}s; proceed on your own judgement and record in your result "
                                    "what you assumed and why",
                                    static_cast<int>(timeout.count()))};
  }
  if ((*response)["caller_blocked"].truthy()) {
    // Left in the parent's inbox, the question would tell it that the child still waits.
    parent->inbox.remove_if([&](const Json& message) {
      // The id is compared too, so questions from other children stay in the inbox.
      return message["kind"].str() == "child-help" && message["request_id"].str() == request_id;
    });
    record("child_help_timeout", Json::object({{"reason", "caller_blocked"}}));
    return blocked_answer();
  }
  HelpAnswer answer{HelpAnswer::Kind::answered, (*response)["decision"].text(), (*response)["guidance"].text()};
  record("child_help_answered", Json::object({{"decision", first_chars(answer.decision, 120)}}));
  return answer;
}

HelpDelivery answer_child_help(const std::string& parent_id, const std::string& child_id, const std::string& decision,
                               const std::string& guidance) {
  const auto child = runtime::get_agent(child_id);
  if (!child) return {Outcome::failure(fmt::format("no such agent '{}'", child_id))};
  // Only the direct parent passes; an agent further up the chain is refused as well.
  if (guarded(child->parent_id) != parent_id) {
    return {Outcome::failure(
        fmt::format("'{}' is not your child; only the agent that spawned it can answer it", child_id))};
  }
  // The id is null when the child has no open question. The answer is sent all the same, and the
  // returned `waiting` flag tells the two cases apart.
  const Json pending_id = guarded(child->state)->get("_help_request")["id"];
  runtime::send_to_agent(child_id, Json::object({{"from", parent_id},
                                                 {"kind", "help-response"},
                                                 {"request_id", pending_id},
                                                 {"decision", decision},
                                                 {"guidance", guidance}}));
  return {.waiting = pending_id.truthy()};
}

std::vector<OpenQuestion> take_open_questions(const std::string& parent_id) {
  const auto lock = runtime::lock_registry();
  const auto parent = runtime::get_agent(parent_id);
  std::vector<OpenQuestion> questions;
  for (const std::string& id : parent ? parent->child_ids : Strings{}) {
    const auto child = runtime::get_agent(id);
    const Json pending_id = child ? child->state->get("_help_request")["id"] : Json();
    if (!pending_id.is_string()) continue;
    // Erasing the record hands each question out once: a second call finds nothing here. The
    // child's stage is left alone, as its own scope restores it.
    child->state->erase("_help_request");
    questions.push_back({id, pending_id.str()});
  }
  return questions;
}

// caller_blocked takes the place of a decision and makes ask_parent_for_help return
// blocked_answer. The id keeps a late message from ending a newer question: one sent for "a1" does
// not match "b2".
void answer_as_blocked(const std::string& parent_id, const std::vector<OpenQuestion>& questions) {
  for (const auto& [child_id, request_id] : questions) {
    runtime::send_to_agent(
        child_id,
        Json::object(
            {{"from", parent_id}, {"kind", "help-response"}, {"request_id", request_id}, {"caller_blocked", true}}));
  }
}

}  // namespace qorvane::engine
