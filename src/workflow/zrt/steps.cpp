/*
 * Turns parsed ZRT nodes into nested Step records and derives two texts from them: an indented
 * summary and the team sheet of one agent. convert does the recursive work behind to_steps and
 * parse_zrt; it drops the file-level declarations, so file_declarations has to be given the nodes,
 * not the steps. build_workflow_manifest flattens the step tree into a map by agent name, from
 * which generate_team_manifest reads one agent and its relations.
 */
#include "workflow/zrt/steps.hpp"

#include "base/utf8.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrt {
namespace {

// An empty string still counts as given; any value that is not a string counts as absent.
std::optional<std::string> optional_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.str();
}

Steps convert(const Json& nodes, const std::string& prefix) {
  Steps steps;
  for (const Json& node : nodes.items()) {
    const std::string type = node["type"].str();
    if (type == "workflow") continue;
    Step step;
    // Numbered by the steps kept so far, so a skipped declaration uses up no index. For workflow,
    // task, agent the ids are "0" and "1", and the first step in that agent's body is "1.0".
    step.id = prefix + std::to_string(steps.size());
    if (type == "task") {
      step.kind = StepKind::task;
      step.text = node["text"].str();
    } else if (type == "agent") {
      step.kind = StepKind::agent;
      step.name = node["name"].str();
      step.prompt_file = optional_text(node["promptFile"]);
      step.model = optional_text(node["model"]);
      step.effort = optional_text(node["effort"]);
      if (node.has("io")) step.io = node["io"];
    } else if (type == "parallel") {
      step.kind = StepKind::parallel;
    } else {
      // An unknown type stops the conversion instead of being skipped, so a new node type has to
      // be added here before it can run.
      throw ZrtParseError(fmt::format("Unknown ZRT node type: '{}'", type), 0);
    }
    step.body = convert(node["body"], step.id + ".");
    steps.push_back(std::move(step));
  }
  return steps;
}

std::string param_names(const Json& params) {
  if (params.empty()) return "-";
  Strings names;
  for (const Json& param : params.items()) names.push_back(param["name"].str());
  return join(names, ", ");
}

/// The agents of a list: its own and those directly inside its parallel blocks.
std::vector<const Step*> agents_of(const Steps& steps) {
  std::vector<const Step*> agents;
  for (const Step& step : steps) {
    if (step.kind == StepKind::agent) agents.push_back(&step);
    if (step.kind != StepKind::parallel) continue;
    for (const Step& member : step.body) {
      if (member.kind == StepKind::agent) agents.push_back(&member);
    }
  }
  return agents;
}

// `except` is matched by address, not by name, so it must point into the same Steps that `agents`
// was collected from; null leaves nobody out.
Strings names_of(const std::vector<const Step*>& agents, const Step* except) {
  Strings names;
  for (const Step* agent : agents) {
    if (agent != except) names.push_back(agent->name);
  }
  return names;
}

// Siblings depend on where an agent stands. In a body with agent A followed by a parallel block of
// B and C, A lists B and C, while B lists only C, because a member's siblings are taken from its
// own block. A block adds no level of its own: its members get the enclosing agent as parent.
void walk_manifest(const Steps& steps, const std::optional<std::string>& parent, Manifest& manifest) {
  const auto agents = agents_of(steps);
  for (const Step& step : steps) {
    if (step.kind == StepKind::parallel) {
      std::vector<const Step*> members;
      for (const Step& member : step.body) {
        if (member.kind == StepKind::agent) members.push_back(&member);
      }
      for (const Step* member : members) {
        manifest[member->name] = {member->name, member->prompt_file, parent, names_of(agents_of(member->body), nullptr),
                                  names_of(members, member)};
        walk_manifest(member->body, member->name, manifest);
      }
    } else if (step.kind == StepKind::agent) {
      manifest[step.name] = {step.name, step.prompt_file, parent, names_of(agents_of(step.body), nullptr),
                             names_of(agents, &step)};
      walk_manifest(step.body, step.name, manifest);
    }
  }
}

}  // namespace

Steps to_steps(const Json& nodes) { return convert(nodes, ""); }

Steps parse_zrt(std::string_view source) { return to_steps(parse(source)); }

std::vector<Json> file_declarations(const Json& nodes) {
  std::vector<Json> declarations;
  for (const Json& node : nodes.items()) {
    if (node["type"].str() == "workflow") declarations.push_back(node["io"]);
  }
  return declarations;
}

// An agent with a model, an effort and two inputs but no outputs reads `- agent: #plan@m:high#
// [in(a, b), out(-)]`. Its body follows one level deeper.
Strings summarize_steps(const Steps& steps, int indent) {
  Strings lines;
  const std::string pad(static_cast<size_t>(indent) * 2, ' ');
  for (const Step& step : steps) {
    switch (step.kind) {
      case StepKind::task:
        // Line breaks are replaced before the cut, which keeps a task of several lines on one
        // summary line.
        lines.push_back(pad + "- task: " + first_chars(replace_all(step.text, "\n", " "), 100));
        break;
      case StepKind::agent: {
        std::string line = pad + "- agent: #" + step.name;
        if (step.model) line += "@" + *step.model;
        if (step.effort) line += ":" + *step.effort;
        line += "#";
        if (step.io)
          line += fmt::format(" [in({}), out({})]", param_names((*step.io)["in"]), param_names((*step.io)["out"]));
        lines.push_back(line);
        break;
      }
      case StepKind::parallel:
        lines.push_back(pad + "- parallel:");
        break;
    }
    for (std::string& line : summarize_steps(step.body, indent + 1)) lines.push_back(std::move(line));
  }
  return lines;
}

Manifest build_workflow_manifest(const Steps& steps) {
  Manifest manifest;
  walk_manifest(steps, std::nullopt, manifest);
  return manifest;
}

std::string generate_team_manifest(const std::string& agent_name, const Manifest& manifest) {
  const auto found = manifest.find(agent_name);
  if (found == manifest.end()) return {};
  // Adds the prompt file when the manifest knows one for the name, and falls back to the bare
  // `#name#` otherwise, also for a name that has no entry.
  const auto tag = [&](const std::string& name) {
    const auto entry = manifest.find(name);
    const bool prompt = entry != manifest.end() && entry->second.prompt_file;
    return prompt ? fmt::format("#{}# ({})", name, *entry->second.prompt_file) : "#" + name + "#";
  };
  const auto tags = [&](const Strings& names) {
    Strings out;
    for (const std::string& name : names) out.push_back(tag(name));
    return join(out, ", ");
  };
  const ManifestEntry& entry = found->second;
  Strings lines = {"[TEAM MANIFEST — members of this workflow]",
                   "You are #" + entry.name + "#" + (entry.prompt_file ? " (prompt: " + *entry.prompt_file + ")" : "")};
  lines.push_back(entry.parent_name ? "Parent: " + tag(*entry.parent_name)
                                    : "You are the top-level agent in this workflow (no parent).");
  if (!entry.sibling_names.empty()) lines.push_back("Siblings: " + tags(entry.sibling_names));
  if (!entry.child_names.empty()) lines.push_back("Children: " + tags(entry.child_names));
  lines.emplace_back("");
  lines.emplace_back(comm_tools);
  return join(lines, "\n");
}

}  // namespace qorvane::workflow::zrt
