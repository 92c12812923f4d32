#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

/// What the runner makes of a ZRT AST: step records, the team each agent belongs to, and the pure
/// rules by which values reach the texts that agents read and come back out of what they return.
namespace qorvane::workflow::zrt {

inline constexpr size_t max_step_context = 4000;
inline constexpr size_t max_step_output_in_context = 1200;

enum class StepKind { task, agent, parallel };

struct Step {
  StepKind kind = StepKind::task;
  /// The index path, "0", "1.0", "2.1.3", counted from 0 in each list.
  std::string id;
  std::string text;  ///< of a task
  std::string name;  ///< of an agent
  std::optional<std::string> prompt_file, model, effort;
  std::optional<Json> io;  ///< `{"in": [...], "out": [...]}`
  std::vector<Step> body;
};
using Steps = std::vector<Step>;

/// The top-level steps, file-level declarations left out. Throws ZrtParseError.
Steps parse_zrt(std::string_view source);
/// The same from a parsed AST.
Steps to_steps(const Json& nodes);
/// The io blocks of the file-level declarations.
std::vector<Json> file_declarations(const Json& nodes);

/// One line a step, two spaces deeper for each level.
Strings summarize_steps(const Steps& steps, int indent = 0);

struct ManifestEntry {
  std::string name;
  std::optional<std::string> prompt_file;
  std::optional<std::string> parent_name;
  Strings child_names;
  Strings sibling_names;
};
using Manifest = std::map<std::string, ManifestEntry>;
Manifest build_workflow_manifest(const Steps& steps);
/// Who the agent works with, and the sheet on the mail tools; empty for a name not in it.
std::string generate_team_manifest(const std::string& agent_name, const Manifest& manifest);

// Values. A scope maps a name to a JSON value, a type map a name to its short type.

/// The declared type, trimmed, else "any".
std::string short_type(const Json& param);
/// Literal defaults of every file-level in-parameter, overwritten by what the caller gave.
Json workflow_default_inputs(const std::vector<Json>& declarations, const Json& provided);
Json workflow_input_types(const std::vector<Json>& declarations);
/// Agent name to (output name to short type), for every agent of the file.
Json collect_agent_output_types(const Steps& steps);

struct Scopes {
  Json workflow_inputs = Json::object();
  Json input_types = Json::object();
  Json output_scope = Json::object();  ///< agent name to its outputs
  Json output_types = Json::object();  ///< agent name to (output name to short type)
  Json self_scope;                     ///< null at the top level
  Json self_types = Json::object();
};

/// The agent's in-parameters bound from references, inputs and literals.
Json build_agent_inputs(const Step& agent, const Scopes& scopes);
Json agent_self_types(const Step& agent);
/// Replaces `#agent.field`, `$input.name` and `$self.name` with typed values, in one pass, so that
/// a value that itself holds such a text is never expanded again.
std::string embed_task_variables(std::string_view text, const Scopes& scopes);
/// The `$self.<name> input(...)` lines of an agent with an io block; empty without one.
std::string format_io_prompt(const Step& agent, const Json& inputs);

/// The JSON object in a returned text: the whole text, else its span from the first "{" to the last "}".
std::optional<Json> structured_return(std::string_view text);
/// The declared outputs present in a returned text; all of its keys when the agent declares none.
Json declared_outputs(const Step& agent, std::string_view text);
Json declared_output_defaults(const Step& agent);

/// The gaps of an outputs object against the io block's output contract; none without out-parameters.
Strings io_contract_gaps(const Json& io, const Json& outputs, const std::string& cwd);
/// The stored form of the io block's output contract; null without out-parameters.
Json io_contract_json(const Json& io);
/// "<label> finished without honouring its output contract: <gaps>".
std::string contract_failure(std::string_view label, const Strings& gaps);

/// "#<name>#", "parallel block" or "todo group: <n> step(s)".
std::string step_label(const Step& step);
std::string todo_group_label(size_t count);
/// The context after a step's output, bounded.
std::string append_context(const std::string& context, const std::string& label, const std::string& output);
/// The input of an agent that works through task lines.
std::string format_todo_goal(const Strings& tasks, const std::string& inherited_context);
/// The prompt file's text, read through the private-file rules from the working directory; empty when it
/// is not relative or cannot be read.
std::string load_prompt_file(const std::optional<std::string>& prompt_file);
/// Whether the prompt file may go to the model at all: one that reading would ask about (credential material, or a
/// link to it) fails the agent instead, whoever started the run, since its text becomes the agent's system prompt.
Outcome check_prompt_file(const std::optional<std::string>& prompt_file);

}  // namespace qorvane::workflow::zrt
