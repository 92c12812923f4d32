/*
 * Resolves the declared inputs and outputs of workflow steps into values, prompt text and
 * contracts. Before a run, build_agent_inputs looks up references in the given Scopes, while
 * embed_task_variables and format_io_prompt turn values into text for the agent. Afterwards
 * declared_outputs picks values out of the reply, and io_contract_gaps checks values against the
 * same declaration. append_context carries finished output forward as text of bounded length. The
 * functions keep no state between calls.
 */
#include "agents/contract/contract.hpp"
#include "base/utf8.hpp"
#include "foundation/project.hpp"
#include "safety/private_files.hpp"
#include "workflow/chars.hpp"
#include "workflow/literal.hpp"
#include "workflow/source_file.hpp"
#include "workflow/zrt/steps.hpp"

namespace qorvane::workflow::zrt {
namespace {

// The fallback array is static so that the returned reference stays valid after the call when the
// step has no io.
const Json& params(const Step& agent, const char* kind) {
  static const Json none = Json::array();
  return agent.io ? (*agent.io)[kind] : none;
}

bool is_missing(const Json& value) { return value.is_null() || value == Json(""); }

// Strings go in without quotes, other values as JSON: "a.c" of type file gives file:a.c, 3 of type
// number gives number:3, and null gives number:None. Zero and false are not missing.
std::string inline_form(const Json& value, const std::string& type) {
  if (is_missing(value)) return type + ":None";
  return type + ":" + (value.is_string() ? value.str() : value.dump());
}

// Unlike inline_form, this keeps a string in its JSON form, unless the type is file in whatever
// letter case.
std::string io_form(const Json& value, const std::string& type) {
  if (is_missing(value)) return "None";
  return to_lower(type) == "file" ? value.text() : value.dump();
}

/// The length of the identifier at `at`, 0 when there is none.
size_t identifier_length(CharsView text, size_t at) {
  if (at >= text.size() || !(is_ascii_letter(text[at]) || text[at] == U'_')) return 0;
  size_t end = at + 1;
  while (end < text.size() &&
         (is_ascii_letter(text[end]) || is_ascii_digit(text[end]) || text[end] == U'_' || text[end] == U'-')) {
    ++end;
  }
  return end - at;
}

const Json& lookup(const Json& map, const std::string& key) { return map[key]; }

std::string type_in(const Json& types, const std::string& key) { return types[key].str_or("any"); }

// A type name not listed here, "any" and an empty one included, is checked as a string.
agents::OutputType output_type(const Json& param) {
  const std::string type = to_lower(trim(param["type"].str()));
  if (type == "file") return agents::OutputType::file;
  if (type == "object") return agents::OutputType::object;
  if (type == "array") return agents::OutputType::array;
  if (is_one_of(type, {"number", "int", "float"})) return agents::OutputType::number;
  if (is_one_of(type, {"bool", "boolean"})) return agents::OutputType::boolean;
  return agents::OutputType::string;
}

}  // namespace

std::string short_type(const Json& param) {
  return trim(param["type"].str()).empty() ? "any" : trim(param["type"].str());
}

// Defaults are source text and go through literal_value; provided values are merged afterwards so
// that they take precedence. An input with neither has no key at all.
Json workflow_default_inputs(const std::vector<Json>& declarations, const Json& provided) {
  Json inputs = Json::object();
  for (const Json& io : declarations) {
    for (const Json& param : io["in"].items()) {
      if (param["default"].is_string()) inputs.set(param["name"].str(), literal_value(param["default"].str()));
    }
  }
  if (provided.is_object()) inputs.merge(provided);
  return inputs;
}

Json workflow_input_types(const std::vector<Json>& declarations) {
  Json types = Json::object();
  for (const Json& io : declarations) {
    for (const Json& param : io["in"].items()) types.set(param["name"].str(), short_type(param));
  }
  return types;
}

// The lambda takes itself as an argument to recurse, and its spelled-out void return type lets it
// call itself before its body is complete. Bodies are walked for steps of every kind, so nested
// agents are found too. When two agents share a name, the later one's types replace the earlier
// one's.
Json collect_agent_output_types(const Steps& steps) {
  Json types = Json::object();
  const auto walk = [&](const auto& self, const Steps& list) -> void {
    for (const Step& step : list) {
      if (step.kind == StepKind::agent) {
        Json outputs = Json::object();
        for (const Json& param : params(step, "out").items()) outputs.set(param["name"].str(), short_type(param));
        types.set(step.name, std::move(outputs));
      }
      self(self, step.body);
    }
  };
  walk(walk, steps);
  return types;
}

// A string source wins over a default, and a default over a workflow input of the same name. A
// source that resolves to null does not fall back to the default. Every declared input gets a key,
// with null when nothing supplies a value.
Json build_agent_inputs(const Step& agent, const Scopes& scopes) {
  Json inputs = Json::object();
  for (const Json& param : params(agent, "in").items()) {
    const std::string name = param["name"].str();
    const Json& reference = param["source"].is_string() ? param["source"] : param["default"];
    Json value;
    if (reference.is_string()) {
      const std::string text = reference.str();
      if (text.starts_with("$input.")) {
        value = lookup(scopes.workflow_inputs, trim(text.substr(7)));
      } else if (text.starts_with("$self.")) {
        value = lookup(scopes.self_scope, trim(text.substr(6)));
      } else if (text.starts_with('#') && contains(text, ".")) {
        // For "#writer.draft[-1]", 17 characters, substr(1, 12) drops the hash and the
        // four-character suffix and leaves "writer.draft", which splits into agent and field. A
        // "#" text without a dot is taken as a literal below.
        std::string path = text.ends_with("[-1]") ? text.substr(1, text.size() - 5) : text.substr(1);
        const auto [source, field] = split_once(path, ".");
        value = scopes.output_scope[source][field];
      } else {
        value = literal_value(text);
      }
    } else if (scopes.workflow_inputs.has(name)) {
      value = scopes.workflow_inputs[name];
    }
    inputs.set(name, std::move(value));
  }
  return inputs;
}

Json agent_self_types(const Step& agent) {
  Json types = Json::object();
  for (const Json& param : params(agent, "in").items()) types.set(param["name"].str(), short_type(param));
  // Outputs are set after inputs, so an output that shares an input's name decides the type.
  for (const Json& param : params(agent, "out").items()) types.set(param["name"].str(), short_type(param));
  return types;
}

// Scans once from left to right and does not look again at inserted text, so a value that itself
// contains "$input.x" is not expanded. With path set to "a.c" of type file, "Read $input.path now"
// becomes "Read file:a.c now". A reference whose value is null is still replaced, by its type and
// None. Positions count code points, so a cut cannot fall inside a UTF-8 sequence.
std::string embed_task_variables(std::string_view source, const Scopes& scopes) {
  const Chars text = to_utf32(source);
  const CharsView view(text);
  std::string out;
  size_t copied = 0;
  // Copies the untouched text since the last replacement, then the new text. Calls must come in
  // ascending order, because copied only moves forward.
  const auto replace = [&](size_t from, size_t to, const std::string& with) {
    out += to_utf8(view.substr(copied, from - copied)) + with;
    copied = to;
  };
  for (size_t at = 0; at < text.size();) {
    if (text[at] == U'#') {
      const size_t agent = identifier_length(view, at + 1);
      // The bound is tested before the dot is read, since the name may end the text. In "#a.b" the
      // name has length 1, the dot is at 2 and the field starts at 3.
      if (agent > 0 && at + 1 + agent < text.size() && text[at + 1 + agent] == U'.') {
        const size_t field_at = at + 2 + agent;
        const size_t field = identifier_length(view, field_at);
        if (field > 0) {
          size_t end = field_at + field;
          if (starts_at(view, end, U"[-1]")) end += 4;
          const std::string name = to_utf8(view.substr(at + 1, agent));
          const std::string key = to_utf8(view.substr(field_at, field));
          replace(at, end, inline_form(scopes.output_scope[name][key], type_in(scopes.output_types[name], key)));
          at = end;
          continue;
        }
      }
    } else if (text[at] == U'$') {
      bool replaced = false;
      for (const CharsView prefix : {CharsView(U"$input."), CharsView(U"$self.")}) {
        if (!starts_at(view, at, prefix)) continue;
        const size_t length = identifier_length(view, at + prefix.size());
        if (length == 0) continue;
        const std::string key = to_utf8(view.substr(at + prefix.size(), length));
        const bool input = prefix == CharsView(U"$input.");
        const Json& value = input ? scopes.workflow_inputs[key] : scopes.self_scope[key];
        replace(at, at + prefix.size() + length,
                inline_form(value, type_in(input ? scopes.input_types : scopes.self_types, key)));
        at += prefix.size() + length;
        replaced = true;
        break;
      }
      if (replaced) continue;
    }
    ++at;
  }
  out += to_utf8(view.substr(copied));
  return out;
}

std::string format_io_prompt(const Step& agent, const Json& inputs) {
  if (!agent.io) return {};
  Strings lines;
  for (const Json& param : params(agent, "in").items()) {
    const std::string name = param["name"].str();
    lines.push_back(
        fmt::format("$self.{} input({}):{}", name, short_type(param), io_form(inputs[name], short_type(param))));
  }
  for (const Json& param : params(agent, "out").items()) {
    // Outputs have no result yet, so their line shows the declared default, or None.
    const Json value = param["default"].is_string() ? literal_value(param["default"].str()) : Json();
    lines.push_back(fmt::format("$self.{} output({}):{}", param["name"].str(), short_type(param),
                                io_form(value, short_type(param))));
  }
  lines.emplace_back(
      "Use agent_send/agent_receive only for runtime coordination with your parent; a parallel member cannot message "
      "another parallel member.");
  return join(lines, "\n");
}

// A reply may wrap its JSON in prose: in Done: {"a": 1}. the braces stand at 6 and 13, so 8
// characters are parsed. Two separate objects make a span that does not parse, which gives
// nullopt. The array [1] is refused, but [{"a": 1}] yields its inner object through the second
// attempt.
std::optional<Json> structured_return(std::string_view text) {
  const std::string trimmed = trim(text);
  if (auto whole = Json::try_parse(trimmed); whole && whole->is_object()) return whole;
  const size_t open = trimmed.find('{');
  const size_t close = trimmed.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  if (auto span = Json::try_parse(std::string_view(trimmed).substr(open, close - open + 1)); span && span->is_object())
    return span;
  return std::nullopt;
}

// Without declared outputs the whole object is handed on. Otherwise undeclared keys are dropped,
// and declared ones the reply lacks stay absent instead of becoming null.
Json declared_outputs(const Step& agent, std::string_view text) {
  const auto found = structured_return(text);
  if (!found) return Json::object();
  const Json& out = params(agent, "out");
  if (out.empty()) return *found;
  Json outputs = Json::object();
  for (const Json& param : out.items()) {
    const std::string name = param["name"].str();
    if (found->has(name)) outputs.set(name, (*found)[name]);
  }
  return outputs;
}

Json declared_output_defaults(const Step& agent) {
  Json defaults = Json::object();
  for (const Json& param : params(agent, "out").items()) {
    if (param["default"].is_string()) defaults.set(param["name"].str(), literal_value(param["default"].str()));
  }
  return defaults;
}

agents::Contract io_contract(const Json& io) {
  agents::Contract contract;
  for (const Json& param : io["out"].items()) {
    // An output with a default is not required, because declared_output_defaults can supply it.
    contract.outputs.push_back({.name = param["name"].str(),
                                .type = output_type(param),
                                .required = !param["optional"].as_bool() && !param["default"].is_string()});
  }
  return contract;
}

Json io_contract_json(const Json& io) {
  const agents::Contract contract = io_contract(io);
  return contract.outputs.empty() ? Json() : contract.to_json();
}

Strings io_contract_gaps(const Json& io, const Json& outputs, const std::string& cwd) {
  const agents::Contract contract = io_contract(io);
  if (contract.outputs.empty()) return {};
  // An empty cwd stands for the live working directory.
  return agents::verify(contract, outputs, cwd.empty() ? foundation::live_cwd() : Path(cwd)).gaps;
}

std::string contract_failure(std::string_view label, const Strings& gaps) {
  return fmt::format("{} finished without honouring its output contract: {}", label, join(gaps, "; "));
}

std::string todo_group_label(size_t count) {
  return fmt::format("todo group: {} step{}", count, count == 1 ? "" : "s");
}

std::string step_label(const Step& step) {
  switch (step.kind) {
    case StepKind::agent:
      return "#" + step.name + "#";
    case StepKind::parallel:
      return "parallel block";
    case StepKind::task:
      return todo_group_label(1);
  }
  return {};
}

// Bounded twice, at opposite ends: one output keeps its beginning, the joined context keeps its
// end, so the oldest steps fall away first. The ellipsis is added after the cut, so a cut text is
// one character longer than its limit.
std::string append_context(const std::string& context, const std::string& label, const std::string& output) {
  const std::string cut =
      char_count(output) > max_step_output_in_context ? first_chars(output, max_step_output_in_context) + "…" : output;
  const std::string entry = fmt::format("[DONE: {}]\n{}", label, cut);
  std::string joined = context.empty() ? entry : context + "\n\n" + entry;
  if (char_count(joined) <= max_step_context) return joined;
  return "…" + last_chars(joined, max_step_context);
}

std::string format_todo_goal(const Strings& tasks, const std::string& inherited_context) {
  // NOLINTBEGIN(bugprone-suspicious-missing-comma): long lines are written in two literals
  Strings lines = {"[ZRT ORDERED TODO]",
                   "Complete every workflow step below in order within this same agent run. Do not stop after the "
                   "first item.",
                   "Use task_create/task_update if available to track progress: mark one item in_progress, then done.",
                   "Do not call agent_return after each item. Call agent_return only when declared output variables "
                   "are ready.",
                   ""};
  // NOLINTEND(bugprone-suspicious-missing-comma)
  for (size_t index = 0; index < tasks.size(); ++index) lines.push_back(fmt::format("{}. {}", index + 1, tasks[index]));
  if (!inherited_context.empty()) {
    lines.insert(lines.end(), {"", "[WORKFLOW CONTEXT — inherited from the parent agent and earlier workflow work]",
                               inherited_context, "[END CONTEXT]"});
  }
  return join(lines, "\n");
}

// Having no prompt file, or one whose path is not relative, passes as success.
Outcome check_prompt_file(const std::optional<std::string>& prompt_file) {
  if (!prompt_file || !is_relative_path(*prompt_file)) return Outcome::success();
  const Outcome allowed = check_source_file(trim(*prompt_file));
  return allowed ? allowed : Outcome::failure("its prompt file " + allowed.message);
}

std::string load_prompt_file(const std::optional<std::string>& prompt_file) {
  if (!prompt_file || !is_relative_path(*prompt_file)) return {};
  std::string text;
  // text is assigned only when the read completes, so a failed read leaves the same empty string
  // as having no file.
  best_effort("read the prompt file",
              [&] { text = safety::private_files::read_text(foundation::live_cwd() / trim(*prompt_file)); });
  return text;
}

}  // namespace qorvane::workflow::zrt
