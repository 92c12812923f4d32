/*
 * Turns a step into one backend call and brings the answer back. prepare_request has to run first:
 * it fills the live state, lets the context compact, and leaves the user message and the outgoing
 * thread in the step. Requester::ask then builds the masked wire form from them, logs it, sends it
 * and records a snapshot of what was sent. Between steps the Requester keeps the converted
 * messages and the judged system prompt, and drops them when the settings or secrets they were
 * made under change.
 */
#include "engine/request.hpp"

#include "base/utf8.hpp"
#include "context/fitting.hpp"
#include "context/history.hpp"
#include "context/request_capture.hpp"
#include "context/terminal_history.hpp"
#include "context/terminals_snapshot.hpp"
#include "engine/live_rows.hpp"
#include "engine/prompt_blocks.hpp"
#include "engine/step_setup.hpp"
#include "engine/wire_names.hpp"
#include "foundation/runtime_config.hpp"
#include "runtime/activity.hpp"
#include "runtime/journal.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/credential_content.hpp"
#include "safety/redactor.hpp"
#include "tools/catalog/catalog.hpp"

namespace qorvane::engine {
namespace {

using gateway::ChatRequest;
using gateway::ChunkField;

// The sizes are measured in characters over the full texts, while the body keeps only the first
// 500 of the prompt and the memory and 2000 of the message. The entry thus shows how large a
// request was without storing it whole.
runtime::DebugEntry describe_request(Turn& turn, const Step& step, const ChatRequest& request) {
  const runtime::AgentState& state = *turn.state;
  const auto history = turn.earlier_history();
  const std::string memory =
      context::build_memory_section(state.text("shortTermMemory"), history, &turn.history_counts());
  const std::string message = first_chars(request.message, 2000);
  const size_t prompt_chars = char_count(step.prompt.text);
  return {.timestamp = format_local("%Y-%m-%d %H:%M:%S"),
          .loop = step.debug_loop,
          .user_input = message,
          .current_path = request.current_path,
          .context_sizes = Json::object({{"memory", char_count(memory)},
                                         {"terminal", char_count(context::build_terminal_section(state))},
                                         {"conversation", char_count(context::build_conversation_section(history))},
                                         {"terminals", char_count(step.prompt.live.terminals)},
                                         {"prompt", prompt_chars}}),
          .request_body = Json::object({{"message", message},
                                        {"currentPath", request.current_path},
                                        {"history", request.history},
                                        {"loadedSkills", step.prompt.loaded_skills},
                                        {"promptLen", prompt_chars},
                                        {"promptDigest", state.text("_sys_prompt_digest")},
                                        {"promptChurn", state.integer("_sys_prompt_churn")},
                                        {"promptChurnCauses", state.get("_sys_prompt_churn_causes").strings()},
                                        {"promptPreview", first_chars(step.prompt.text, 500)},
                                        {"memorySection", first_chars(memory, 500)}})};
}

/// "fs.write (+2 more)" with the tool's name as its rows show it.
std::string shown_command(std::string_view label) {
  // For "fs.write (+2 more)" the split is at 8: the name is "fs.write" and the rest is put back as
  // it was. A label without a count gives npos, which must not reach the second substr, as that
  // throws for a start past the end.
  const size_t more = label.find(" (+");
  const std::string_view name = label.substr(0, more);
  const std::string shown =
      foundation::config_flag("use_unified_catalog") ? tools::display_name(name) : std::string(name);
  return shown + std::string(more == label.npos ? "" : label.substr(more));
}

/// Passes the reply on to the host piece by piece and, where the turn draws, previews it.
gateway::ChatResult stream_request(Turn& turn, Step& step, ChatRequest& request) {
  // Shared by the chunk callback, which writes it, and the preview, which reads it; both go
  // through the lock.
  const auto stream = std::make_shared<Locked<StreamState>>();
  // The callback refers to this function's locals and to the step, so it is valid only until
  // call_backend returns.
  request.on_chunk = [&](ChunkField field, std::string_view text) {
    if (turn.interrupt.is_set() || text.empty()) return;
    if (field == ChunkField::gear) stream->lock()->gear = text;
    if (field == ChunkField::command) stream->lock()->command = shown_command(text);
    // The other fields feed only the preview. Reply text alone counts as streaming, both for the
    // phase and for the host.
    if (field != ChunkField::reply) return;
    // The exchange makes this happen once, at the first piece of text. show_reply later reads
    // `streamed` to know that the host already has the reply.
    if (!std::exchange(step.streamed, true)) turn.publish(TurnPhase::writing);
    stream->lock()->reply += text;
    turn.send({.type = runtime::LoopEvent::Type::ai_stream, .content = std::string(text)});
  };
  // Lives until the function returns, so the preview ends once the answer is complete. A turn that
  // does not draw gets an empty guard.
  const ScopeExit preview = turn.renders ? thinking_status(turn.console(), stream) : ScopeExit();
  return turn.deps->call_backend(request);
}

void record_snapshot(const Turn& turn, Step& step, const ChatRequest& request) {
  // Taken out of the response, not copied; a backend that captured nothing leaves nothing to
  // record. The prompt's sections are moved away below as well, so nothing after this call may
  // read them.
  auto capture = std::exchange(step.response.context_capture, std::nullopt);
  if (!capture) return;
  // Holds the loop number by value, so it does not depend on the step still being there when a
  // failure is reported.
  const auto on_failure = [loop = step.debug_loop](const std::string& error) {
    runtime::journal::append("context_snapshot_failed",
                             Json::object({{"loop", loop}, {"error", first_chars(error, 300)}}));
  };
  context::record_request(*turn.state, {.capture = std::move(*capture),
                                        .system_prompt = step.prompt.text,
                                        .user_message = request.message,
                                        .system_sections = std::move(step.prompt.sections),
                                        .metadata = Json::object({{"loop", step.debug_loop},
                                                                  {"task_kind", request.task_kind},
                                                                  {"trajectory_id", turn.run_id},
                                                                  {"cwd", request.current_path},
                                                                  {"local_system_sha256", step.prompt.sha256}}),
                                        .model = request.model_override,
                                        .provider = request.provider_override,
                                        .on_failure = on_failure});
}

}  // namespace

// Ready gives no stop, an interrupt ends the turn as interrupted, and whatever else the context
// answers counts as a backend error.
Stop unless_ready(context::Readiness readiness) {
  if (readiness == context::Readiness::ready) return std::nullopt;
  return readiness == context::Readiness::interrupted ? ExitReason::interrupted : ExitReason::backend_error;
}

Stop prepare_request(Turn& turn, Step& step) {
  // A reference into the step, so that what is filled in here is still there when describe_request
  // measures the terminals.
  context::LiveStateInput& live = step.prompt.live;
  live.task = turn.input;
  live.history = turn.earlier_history();
  live.history_counts = &turn.history_counts();
  live.loop = step.index;
  live.max_loops = step.limit;
  live.terminals = context::get_terminals_snapshot(*turn.state);

  context::PreparedStep prepared =
      turn.context.prepare_step({.system_prompt = step.prompt.text,
                                 .visible_tools = step.visible,
                                 .live = live,
                                 .final_step_reminder = step.final ? prompt_block("final_step") : ""});
  // Nothing is taken over from a preparation that failed: the step keeps its old message and
  // thread, and the observers are not asked.
  if (auto stop = unless_ready(prepared.readiness)) return stop;
  step.user_message = std::move(prepared.user_message);
  step.outgoing = std::move(prepared.messages);

  turn.notify([&](TurnObserver& observer) {
    // The same message goes into the outgoing thread and into the context, so later steps still
    // contain it. Outside thread mode the observers are called, but their texts are not added.
    for (std::string& text : observer.before_request(turn, step)) {
      if (!turn.context.thread_mode()) break;
      step.outgoing.push_back(runtime::Message::user(std::move(text)));
      turn.context.append(step.outgoing.back());
    }
  });
  return std::nullopt;
}

std::vector<gateway::SharedJson> Requester::wire_messages(const runtime::Thread& thread, const WireSettings& settings,
                                                          const safety::CredentialMask& credentials) {
  // Has three outcomes: a message with nothing to hide is shared without a copy, one with a
  // credential is masked in a copy, and under enforce or capture the copy is scrubbed too. Masking
  // goes before scrubbing, so the scrubber sees text whose credentials are already gone.
  const auto convert = [&](const runtime::Message& message) {
    const auto named = canonicalize_message(message);
    // What the live state adds to a message (a terminal's screen) is masked of credentials here. A message is
    // immutable under its id, so it is judged again only when the secrets have changed (they are in the settings).
    const bool credential = credentials.holds(*named.shared_json());
    if (!settings.enforce && !settings.capture && !credential) return named.shared_json();
    // An array of one, because scrub_messages takes a list of messages.
    Json scrubbed = Json::array({named.json()});
    if (credential) credentials.mask(scrubbed);
    if (!settings.enforce && !settings.capture) return gateway::share(std::move(scrubbed.mutable_items().front()));
    safety::scrub_messages(scrubbed, settings.enforce, settings.capture);
    return gateway::share(std::move(scrubbed.mutable_items().front()));
  };
  // The old map is taken out and `sent_` is filled again from this thread alone, so messages that
  // a compaction removed do not pile up. In a thread of 40 messages with 2 new ones, only those 2
  // are converted.
  auto earlier = std::exchange(sent_, {});
  // The exchange yields the previous settings while storing the new ones. If they differ, for
  // instance after enforce was switched on, each message is converted afresh.
  if (std::exchange(settings_, settings) != settings) earlier.clear();
  std::vector<gateway::SharedJson> messages;
  for (const runtime::Message& message : thread) {
    const auto known = earlier.find(message.id());
    messages.push_back(known != earlier.end() ? known->second : convert(message));
    sent_.emplace(message.id(), messages.back());
  }
  return messages;
}

const std::string& Requester::wire_system_prompt(const std::string& text, const safety::CredentialMask& credentials) {
  // A hit needs both the same text and the same secrets: a key added to the stores later may
  // already stand in an unchanged prompt.
  if (!prompt_ || prompt_->secrets != credentials.generation() || prompt_->text != text) {
    prompt_ = JudgedPrompt{.text = text, .secrets = credentials.generation()};
    if (credentials.holds(std::string_view(text))) prompt_->masked = credentials.mask(std::string_view(text));
  }
  // Refers either to the cached copy or to the caller's own string, so the result must not outlive
  // `text` or the next call.
  return prompt_->masked ? *prompt_->masked : text;
}

ChatRequest Requester::build_request(Turn& turn, const Step& step) {
  // One look at the credential stores for the whole request.
  const safety::CredentialMask credentials;
  // Holds what the wire form depends on besides the message itself. A new setting that changes the
  // conversion belongs in here too, or cached messages would go on in their old form.
  const WireSettings settings{.registry_version = runtime::get_registry().version(),
                              .unified_names = foundation::config_flag("use_unified_catalog"),
                              .enforce = foundation::config_flag("redact_enforce"),
                              .capture = foundation::config_flag("redact_capture"),
                              .secrets = credentials.generation()};
  const runtime::ModelChoice model = chosen_model(turn);
  // On the final step the set of allowed tools is empty, so the model can only answer in text.
  ChatRequest request{.session = turn.session,
                      .message = step.user_message,
                      .system_prompt = wire_system_prompt(step.prompt.text, credentials),
                      .current_path = turn.cwd(),
                      .history = context::prepare_history_for_backend(turn.earlier_history(), &turn.history_counts()),
                      .lang = turn.lang,
                      .interrupt_event = turn.interrupt,
                      .messages = wire_messages(step.outgoing, settings, credentials),
                      .allowed_tool_names = step.final ? ToolSet{} : step.visible,
                      .model_override = model.model,
                      .provider_override = model.provider,
                      .effort_override = trim(turn.state->text("_effort_override")),
                      .task_kind = first_chars(turn.state->text("_task_kind", gateway::main_loop_task), 40),
                      .trajectory_id = turn.run_id,
                      .capture_context = true,
                      .prompt_budget = context::wire_prompt_budget(*turn.state),
                      .credentials_masked = true};
  // `credentials_masked` is already set above, and these lines make it true: the prompt and the
  // thread were masked while the request was built, the message and the history are masked here.
  request.message = credentials.mask(request.message);
  if (settings.enforce || settings.capture) {
    request.message = safety::scrub_text(request.message, {settings.enforce, settings.capture}).text;
  }
  if (credentials.holds(request.history)) credentials.mask(request.history);
  // With capture off, what is found in the history is replaced but not logged from here.
  if (settings.enforce) safety::scrub_messages(request.history, /*enforce=*/true, /*capture=*/false);
  return request;
}

void Requester::ask(Turn& turn, Step& step) {
  ChatRequest request = build_request(turn, step);
  // Has to come before record_snapshot, which moves parts of the prompt out of the step.
  step.debug = describe_request(turn, step, request);
  turn.publish(TurnPhase::thinking);
  // Waited for before the clock starts, so that the time for the disk does not count as thinking
  // time.
  runtime::journal::wait_until_on_disk();
  const TimePoint started = Clock::now();
  // Without a listener no chunk callback is set and no preview is drawn; the reply arrives in one
  // piece.
  step.response = turn.events_cb ? stream_request(turn, step, request) : turn.deps->call_backend(request);
  runtime::set_last_thinking_time(elapsed_since(started));
  record_snapshot(turn, step, request);
}

}  // namespace qorvane::engine
