/*
 * Builds the system prompt of a step. Facts are gathered first, from the turn, the agent registry,
 * the settings and the watchers; the template then has its slots filled and blocks appended, and
 * the result is wrapped behind the platform policy, fitted to the budget and hashed. The hash and
 * those of selected parts are compared with the ones in the agent's state, to record what made the
 * prompt change. `render_for_current_agent` renders a given template through the same slots
 * without a turn, and leaves out the policy, the budget and the tracking. The startup text is
 * shared by the whole process, while the digest cache belongs to each thread.
 */
#include "engine/system_prompt.hpp"

#include <fmt/format.h>

#include <map>

#include "base/hash.hpp"
#include "base/locked.hpp"
#include "context/fitting.hpp"
#include "engine/knowledge.hpp"
#include "engine/prompt_blocks.hpp"
#include "engine/step_setup.hpp"
#include "engine/turn.hpp"
#include "engine/wire_names.hpp"
#include "foundation/project.hpp"
#include "memory/prompt_parts.hpp"
#include "memory/skills/loader.hpp"
#include "runtime/agents.hpp"
#include "runtime/child_reports.hpp"
#include "runtime/current_agent.hpp"
#include "runtime/durable_rules.hpp"
#include "runtime/journal.hpp"
#include "runtime/registry_lock.hpp"
#include "runtime/stand_in.hpp"
#include "runtime/terminals.hpp"
#include "runtime/tool_registry.hpp"
#include "safety/private_files.hpp"
#include "work/modes.hpp"
#include "work/phases.hpp"
#include "work/plan_mode.hpp"

namespace qorvane::engine {
namespace {

using context::budget_slot_marker;
using Slots = std::vector<std::pair<std::string_view, std::string>>;

// Becomes part of the template text of each assembled prompt, so slots named in it are filled as
// well. `render_for_current_agent` does not add it.
Locked<std::string> startup_prompt_append;

/// Who the agent is and where it stands.
struct Identity {
  // These defaults are what the prompt shows when no agent is known.
  std::string name = "Qorvane CLI";
  std::string id = "unknown";
  std::string deployment = "unknown";
  std::string children;
  std::string parent;
  std::string terminal;
  std::string parent_terminal;
  runtime::EmployeeProfile profile;
};

// `agent` must not be null. The pool case leaves the switch to share the final return, which also
// covers a value outside the enumerators.
std::string format_deployment(const runtime::AgentPtr& agent) {
  switch (agent->role) {
    case runtime::AgentRole::primary:
      return "primary";
    case runtime::AgentRole::deployed:
      return "deployed→" + or_default(runtime::agent_deployment_terminal(agent), "?");
    case runtime::AgentRole::subagent:
      return fmt::format("subagent (depth {})", agent->depth);
    case runtime::AgentRole::pool:
      break;
  }
  return "pool (idle)";
}

// Ids that no longer lead to an agent are left out. The caller holds the registry lock, because
// each child's status is read here directly. A null `agent` gives an empty list.
std::string list_children(const runtime::AgentPtr& agent) {
  Strings children;
  for (const std::string& id : agent ? agent->child_ids : Strings()) {
    if (const auto child = runtime::get_agent(id))
      children.push_back(fmt::format("{} [{}]", id, to_string(child->status)));
  }
  return join(children, ", ");
}

/// `agent` may be null; the children are then those of the agent of `tree_id` in the tree.
Identity identify(const runtime::AgentPtr& agent, const std::string& tree_id) {
  // Held over all the reads below, so that the name, parent, children and terminal describe the
  // same moment.
  const auto lock = runtime::lock_registry();
  // Only the children are filled in; the other fields keep their defaults.
  if (!agent) return {.children = list_children(runtime::get_agent(tree_id))};
  const std::string terminal_name = runtime::agent_scope_terminal(agent);
  const auto terminal = runtime::get_terminal(terminal_name);
  return {.name = agent->name,
          .id = agent->id,
          .deployment = format_deployment(agent),
          .children = list_children(agent),
          .parent = agent->parent_id,
          .terminal = terminal_name,
          .parent_terminal = terminal ? terminal->parent_terminal : "",
          .profile = agent->profile};
}

/// Everything that one step's prompt is made of.
struct Facts {
  PromptParts parts;
  Identity agent;
  std::string template_text;
  std::string cwd;
  std::string plan_mode;
  std::string mode;
  std::string durable_rules;
  std::string tools;
  std::string workflow;
  std::string role;
  std::string confidence;
};

/// The length of `text` without the white space that ends it, judged from its end.
size_t length_without_trailing_space(std::string_view text) {
  // Trimming only the last 256 bytes keeps the cost independent of the prompt's length. For 1000
  // bytes that end in two newlines, `from` is 744 and `kept` 254, which gives 998. If the whole
  // window is white space and more text lies before it, the full text is trimmed instead.
  constexpr size_t window = 256;
  const size_t from = text.size() - std::min(text.size(), window);
  const size_t kept = trim_right(text.substr(from)).size();
  return kept > 0 || from == 0 ? from + kept : trim_right(text).size();
}

/// In place: the prompt is long, and blocks are added to it one by one.
void append_block(std::string& prompt, std::string_view block) {
  // An empty block leaves the prompt as it is, trailing white space included, so callers can pass
  // optional blocks without a check.
  if (block.empty()) return;
  prompt.resize(length_without_trailing_space(prompt));
  prompt.append("\n\n").append(block);
}

/// The project's `cli.prop`, or the built-in template when that is missing, private or empty.
std::string prompt_template(const Turn& turn) {
  const Path file = foundation::project_file(foundation::cwd_cli_prop);
  // Asked before the read, so a file that is held private is not opened here.
  if (safety::private_files::allowed(file, safety::private_files::Operation::read)) {
    if (auto text = turn.deps->read_file(file); text && !text->empty()) return std::move(*text);
  }
  return turn.deps->generate_prompt();
}

// The overlays go in before any slot is filled: slots they name are filled too, and a slot that
// only an overlay names counts as present when `compose` looks for it. The state's override comes
// after the startup text.
std::string template_with_overlays(const Turn& turn) {
  std::string text = prompt_template(turn);
  if (const std::string instructions = startup_prompt_append.get(); !instructions.empty()) {
    append_block(text, fmt::format("<startup_instructions>\n{}\n</startup_instructions>\n", instructions));
  }
  if (const std::string overlay = trim(turn.state->text("_prompt_override")); !overlay.empty()) {
    append_block(text, fmt::format("<zrt_prompt_overlay>\n{}\n</zrt_prompt_overlay>", overlay));
  }
  return text;
}

Identity identify(const Turn& turn) {
  const std::string tree_id = runtime::tree_agent_id(turn.agent_id, *turn.state);
  // The turn's own agent goes first, then the current one. `tree_id` matters only when both are
  // null, and then just for the children.
  return identify(turn.agent ? turn.agent : runtime::get_current_agent(), tree_id);
}

Facts gather_facts(Turn& turn, Step& step) {
  PromptParts parts = knowledge_parts(turn);
  // Has to be read before the watchers run, since the comparison below detects a query that they
  // changed.
  const std::string routing_query = turn.state->text("_dynamic_context_query");
  // Watchers may alter `parts`, the state and the step. The facts further down are therefore read
  // after this call, so that such changes reach this step's prompt.
  turn.notify([&](TurnObserver& observer) { observer.before_prompt(turn, step, parts); });
  // A watcher that points the agent at a tool offers it in this very step.
  if (turn.state->text("_dynamic_context_query") != routing_query) choose_visible_tools(turn, step);
  // Outside thread mode these blocks are emptied for good: the prompt, the section list and the
  // change tracking all see them as blank.
  if (!turn.context.thread_mode()) parts.critic_hook = parts.intent_hook = parts.understanding = parts.branch = "";

  const std::string role_name = turn.state->text("_role_name");
  // No role name, or no role hook installed, gives an empty role, whose text adds nothing to the
  // prompt.
  const RolePrompt role = !role_name.empty() && seams().role_prompt ? seams().role_prompt(role_name) : RolePrompt{};
  const std::string threshold = std::to_string(role.confidence_threshold);
  // `parts` is moved from by the first initializer, and initializers run in order, so none of the
  // later ones may read it. The mode section is blank while plan mode is on, which leaves the plan
  // prompt as the only guidance of that kind. The tool reminder covers `step.visible`, so the
  // tools must have been chosen by now.
  return {
      .parts = std::move(parts),
      .agent = identify(turn),
      .template_text = template_with_overlays(turn),
      .cwd = safety::private_files::public_path(turn.cwd()),
      .plan_mode = work::plan_mode::get_plan_prompt(),
      .mode = work::plan_mode::is_plan_mode() ? "" : work::modes::render_prompt_section(),
      .durable_rules = runtime::durable_rules::format_for_prompt(),
      .tools = runtime::get_registry().describe_short_reminder({{step.visible.begin(), step.visible.end()}}),
      .workflow = work::phases::render_workflow_section(),
      .role = role.text,
      .confidence =
          role.confidence_threshold > 0 ? fill(prompt_block("confidence_guidance"), {{"threshold", threshold}}) : "",
  };
}

/// In order: a slot named inside an earlier value is filled too.
void fill_slots(std::string& prompt, const Slots& slots) {
  for (const auto& [name, value] : slots) {
    // The doubled braces are format escapes: the name "tools" gives {{tools}}. As `tools` comes
    // after `globalMemory`, a {{tools}} inside the memory text is filled, while a {{globalMemory}}
    // inside the tool text stays as it is. Reordering the list changes this.
    const std::string slot = fmt::format("{{{{{}}}}}", name);
    if (contains(prompt, slot)) prompt = replace_all(prompt, slot, value);
  }
}

/// Whether the values that the budget may shrink carry the markers by which it finds them.
enum class Budgeted : bool { no, yes };

/// A slot whose value the budget may shrink.
Slots::value_type budgeted(std::string_view name, std::string_view value, Budgeted marked) {
  // The markers are meant for the fitting step, so a caller that does not fit the prompt passes
  // `no` and gets the plain value.
  return {name, marked == Budgeted::yes ? budget_slot_marker(name, value) : std::string(value)};
}

// The inbox slot holds a fixed pointer to the live-state message instead of the messages, so new
// mail does not change the prompt through it. At depth 1, `nextDepth` is 2. Empty names become
// "(none)", which keeps a sentence in the template readable.
Slots template_slots(const Facts& facts, int depth, Budgeted marked = Budgeted::yes) {
  const Identity& agent = facts.agent;
  return {budgeted("globalMemory", facts.parts.global_memory, marked),
          budgeted("persistentMemory", facts.parts.persistent_memory, marked),
          budgeted("durableRules", facts.durable_rules, marked),
          {"planMode", facts.plan_mode},
          {"promptOpt", facts.parts.prompt_lab},
          {"agentName", agent.name},
          {"agentId", agent.id},
          {"currentPath", facts.cwd},
          {"activeFile", "None"},
          {"depth", std::to_string(depth)},
          {"nextDepth", std::to_string(depth + 1)},
          {"inbox", "delivered in the <inbox> block of the latest live-state message"},
          {"children", or_default(agent.children, "(none)")},
          {"parent", or_default(agent.parent, "(none)")},
          {"terminalName", or_default(agent.terminal, "(none)")},
          {"parentTerminal", or_default(agent.parent_terminal, "(none)")},
          {"deploymentStatus", agent.deployment},
          budgeted("tools", facts.tools, marked),
          budgeted("skills", facts.parts.skills, marked)};
}

/// These are filled in the appended blocks as well.
Slots late_slots(const Facts& facts, Budgeted marked = Budgeted::yes) {
  // The last three slots are always emptied, so a template that still names them shows no raw
  // braces. Parallel results travel with the live facts instead.
  return {budgeted("workflowPhase", facts.workflow, marked),
          budgeted("rolePrompt", facts.role, marked),
          budgeted("confidenceGuidance", facts.confidence, marked),
          budgeted("skillContext", facts.parts.skill_context, marked),
          {"parallelResults", ""},
          {"behaviorDiagnostics", ""},
          {"lastSession", ""}};
}

std::string watcher_blocks(const PromptParts& parts) {
  return join_present({parts.critic_hook, parts.intent_hook, parts.understanding, parts.branch}, "\n\n");
}

std::string closing_blocks(const Facts& facts) {
  // A template that brings its own section of this name replaces the built-in one; otherwise the
  // prompt would hold two. The opening tag alone is looked for.
  const bool styled = contains(facts.template_text, "<terminal_output_style>");
  return join_present({prompt_block("product_protocol"), prompt_block("work_orchestration"),
                       styled ? "" : prompt_block("terminal_output_style")},
                      "\n\n");
}

// Each block starts with its own blank line, because `compose` adds the result with a plain
// append. A blank profile prompt drops the title and description with it, and the assignment
// appears only when its task is not blank.
std::string employment_blocks(const runtime::EmployeeProfile& profile, const runtime::AgentState& state) {
  std::string blocks;
  if (!is_blank(profile.prompt)) {
    blocks += fmt::format("\n\n<employee_profile>\nTitle: {}\nDescription: {}\n\n{}\n</employee_profile>",
                          profile.title, profile.description, trim(profile.prompt));
  }
  if (const std::string task = trim(state.text("_assignment_task")); !task.empty()) {
    blocks += fmt::format(
        "\n\n<assignment>\nID: {}\nTask: {}\nWork only on this assignment. Report a concise result when "
        "complete.\n</assignment>",
        state.text("_assignment_id", "(unknown)"), task);
  }
  return blocks;
}

/// The template with its slots filled and the runtime's blocks appended.
std::string compose(const Turn& turn, const Facts& facts) {
  std::string prompt = facts.template_text;
  // This pass sees only the template and its overlays. A slot such as {{agentName}} in a block
  // appended later stays unfilled.
  fill_slots(prompt, template_slots(facts, turn.depth));
  append_block(prompt, facts.mode);
  append_block(prompt, facts.parts.hosted_application);
  // Added without `append_block`, so this text has to bring its own separation from what precedes
  // it.
  if (turn.deps->capability_prompt) prompt += turn.deps->capability_prompt();
  // Looked up in the raw template, as the filled prompt no longer contains the slot. Thus the text
  // appears where the template asks for it, or else at the end, but not in both places.
  if (!contains(facts.template_text, "{{promptOpt}}")) append_block(prompt, facts.parts.prompt_lab);
  // The rules reach the prompt either way. The block is appended even when there are no rules,
  // since its tags make it non-empty.
  if (!contains(facts.template_text, "{{durableRules}}")) {
    append_block(prompt, fmt::format("<durable_user_rules authoritative=\"true\">\n{}\n</durable_user_rules>",
                                     facts.durable_rules));
  }
  append_block(prompt, prompt_block("durable_rule_protocol"));
  append_block(prompt, prompt_block("runtime_ownership"));
  if (turn.context.thread_mode()) append_block(prompt, prompt_block("harness_state_notes"));
  append_block(prompt, watcher_blocks(facts.parts));
  prompt += employment_blocks(facts.agent.profile, *turn.state);
  // Runs after the profile and assignment are in, so slots named there are filled. The closing
  // blocks come later and keep their text untouched.
  fill_slots(prompt, late_slots(facts));
  append_block(prompt, closing_blocks(facts));
  return prompt;
}

// Describes the pieces before slots are filled and before the budget is applied, so the contents
// need not match the final prompt word for word. The CLI template section, for instance, still
// shows its slots.
Json describe_sections(const Facts& facts) {
  const auto section = [](const char* id, const char* title, std::string origin, bool editable, std::string content) {
    return Json::object({{"id", id},
                         {"title", title},
                         {"origin", std::move(origin)},
                         {"editable", editable},
                         {"content", std::move(content)}});
  };
  return Json::array({
      section("platform_safety", "Platform safety policy", "agent_loop.PLATFORM_SAFETY_POLICY", false,
              prompt_block("platform_safety_policy")),
      section("cli_template", "CLI prompt template and overlays", foundation::project_file(foundation::cwd_cli_prop),
              true, facts.template_text),
      section("mode", "Mode guidance", "mode_manager", false, facts.mode),
      section("prompt_lab", "Prompt Lab active patch", "prompt_lab", true, facts.parts.prompt_lab),
      section("durable_rules", "Durable user rules", "durable_rules", true, facts.durable_rules),
      section("runtime", "Runtime-owned protocols", "agent_loop runtime", false,
              join_present({prompt_block("runtime_ownership"), watcher_blocks(facts.parts), closing_blocks(facts)},
                           "\n\n")),
      section("workflow_role_skill", "Workflow, role, and loaded skill context", "runtime extensions", false,
              join_present({facts.workflow, facts.role, facts.confidence, facts.parts.skill_context}, "\n\n")),
  });
}

// Carries the values that shift between steps, for the live-state message. An empty inbox becomes
// an empty text, not an empty JSON list. The children list and working directory also have slots
// in the template.
context::LiveStateInput live_facts(const Turn& turn, const Facts& facts) {
  return {.warnings = facts.parts.warnings,
          .open_branches = facts.parts.open_branches,
          .facts = {.cwd = facts.cwd,
                    .children = or_default(facts.agent.children, "(none)"),
                    .plan_mode = facts.plan_mode,
                    .inbox = turn.inbox.empty() ? "" : Json(turn.inbox).pretty(),
                    .repair_note = facts.parts.repair_note,
                    .parallel_results = runtime::format_parallel_results(turn.inbox),
                    .memory_highlight = facts.parts.memory_highlight,
                    .skill_highlight = facts.parts.skill_highlight}};
}

/// The SHA-256 of a text, kept under the name of what it is for as long as that text stays the same: most of a
/// prompt's parts do from step to step, and comparing them costs far less than hashing them again.
std::string digest_of(std::string_view name, std::string_view text) {
  // One cache per thread needs no lock. Each name keeps its latest full text, so two agents that
  // take turns on a thread hash again but still get the right digest. The transparent comparison
  // allows a lookup by view without building a string.
  thread_local std::map<std::string, std::pair<std::string, std::string>, std::less<>> last;
  auto known = last.find(name);
  if (known == last.end()) known = last.emplace(std::string(name), std::pair<std::string, std::string>()).first;
  auto& [hashed, digest] = known->second;
  // The test for an empty digest matters for a new entry: its stored text is empty, so an empty
  // `text` would seem already hashed and yield no digest.
  if (digest.empty() || hashed != text) {
    hashed = std::string(text);
    digest = sha256_hex(text);
  }
  return digest;
}

/// A changed prompt costs the provider's cached prefix, so each change is counted and attributed.
void track_changes(runtime::AgentState& state, const Facts& facts, const std::string& digest, int64_t debug_loop) {
  const Slots parts{{"branch", facts.parts.branch},
                    {"deployment", facts.agent.deployment},
                    {"durable_rules", facts.durable_rules},
                    {"intent", facts.parts.understanding},
                    {"memory", facts.parts.persistent_memory},
                    {"mode", facts.mode},
                    {"skill_context", facts.parts.skill_context},
                    {"skills", facts.parts.skills},
                    {"tools", facts.tools}};
  // The earlier values must be fetched before the new ones overwrite them below.
  const Json earlier_parts = state.get("_sys_prompt_parts");
  const std::string previous = state.text("_sys_prompt_digest");
  Json part_digests = Json::object();
  Strings causes;
  for (const auto& [name, text] : parts) {
    part_digests.set(name, digest_of(name, text).substr(0, 8));
    // A part with no earlier digest is not a cause, so the first prompt of a state blames nothing.
    if (earlier_parts.has(name) && earlier_parts[name] != part_digests[name]) causes.emplace_back(name);
  }
  state.set("_sys_prompt_digest", digest);
  state.set("_sys_prompt_parts", std::move(part_digests));
  // The digests are stored before this return, so a first prompt becomes the baseline for the
  // next. An unchanged prompt is neither counted nor journaled, even when one of its parts has
  // changed.
  if (previous.empty() || previous == digest) return;

  // Happens when the change lies outside the tracked parts, for example in the template, the role
  // text or the global memory.
  if (causes.empty()) causes = {"unattributed"};
  state.set("_sys_prompt_churn_causes", causes);
  runtime::journal::append("system_prompt_changed", Json::object({{"loop", debug_loop},
                                                                  {"digest", digest},
                                                                  {"previous", previous},
                                                                  {"churn", state.increment("_sys_prompt_churn")},
                                                                  {"causes", causes}}));
}

}  // namespace

// Blank text trims to nothing and so switches the block off.
void set_startup_prompt_append(std::string_view text) { startup_prompt_append.set(trim(text)); }

std::string render_for_current_agent(std::string_view template_text, std::string_view prompt_lab, const Json& session) {
  const runtime::AgentPtr agent = runtime::get_current_agent();
  // Role, confidence and the watchers' parts are not set, so they stay empty and the slots for
  // role and confidence vanish from the result.
  Facts facts{.agent = identify(agent, agent ? agent->id : ""),
              .template_text = std::string(template_text),
              .cwd = safety::private_files::public_path(current_dir()),
              .plan_mode = work::plan_mode::get_plan_prompt(),
              .mode = work::plan_mode::is_plan_mode() ? "" : work::modes::render_prompt_section(),
              .durable_rules = runtime::durable_rules::format_for_prompt(),
              .tools = runtime::get_registry().describe_short_reminder(),
              .workflow = work::phases::render_workflow_section()};
  facts.parts.prompt_lab = std::string(prompt_lab);
  // A part that is not assigned in these two calls keeps its empty default, and its slot is then
  // filled with nothing.
  best_effort("gather the memory parts", [&] {
    facts.parts.global_memory = memory::legacy_memory_parts("").slot;
    facts.parts.persistent_memory = memory::persistent_memory_parts("", session).slot;
  });
  best_effort("gather the skill parts", [&] {
    facts.parts.skills = memory::skill_catalog_parts("", session).slot;
    facts.parts.skill_context = memory::get_activated_skills_context().text;
  });
  const int depth = agent ? runtime::guarded(agent->depth) : 0;
  std::string prompt = facts.template_text;
  // Without markers, because this text is returned without going through the fitting step.
  fill_slots(prompt, template_slots(facts, depth, Budgeted::no));
  fill_slots(prompt, late_slots(facts, Budgeted::no));
  // Appended after both passes, so slots named in the mode text stay as they are here, whereas
  // `compose` still fills the late ones.
  append_block(prompt, facts.mode);
  if (!contains(facts.template_text, "{{promptOpt}}")) append_block(prompt, facts.parts.prompt_lab);
  return canonicalize_prompt_tool_names(prompt);
}

SystemPrompt assemble_system_prompt(Turn& turn, Step& step) {
  // The prompt reads many files, and judges them all by the rules as they stood when it began.
  const safety::private_files::OneView one_view;
  // Must come first: gathering may change the state and the step's visible tools. From here on the
  // facts are constant, so the prompt, the sections and the tracking agree with each other.
  const Facts facts = gather_facts(turn, step);
  // The policy stands ahead of and outside the customization tags, and tool names are rewritten
  // only in the composed part, so its wording stays as it is.
  const std::string wrapped =
      fmt::format("{}\n<user_customization>\n{}\n</user_customization>", prompt_block("platform_safety_policy"),
                  canonicalize_prompt_tool_names(compose(turn, facts)));
  // Fitting comes after wrapping, so the policy and the tags count towards the size.
  SystemPrompt prompt{.text = context::fit_system_prompt(wrapped, *turn.state),
                      .sections = describe_sections(facts),
                      .loaded_skills = facts.parts.loaded_skills,
                      .live = live_facts(turn, facts)};
  // Taken from the fitted text, so a change that appears only through the budget's cuts counts as
  // well. Tracking uses the first 12 characters; the prompt keeps the full digest.
  prompt.sha256 = digest_of("prompt", prompt.text);
  track_changes(*turn.state, facts, prompt.sha256.substr(0, 12), step.debug_loop);
  return prompt;
}

}  // namespace qorvane::engine
