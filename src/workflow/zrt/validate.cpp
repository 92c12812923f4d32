/*
 * Checks a parsed ZRT tree against rules that the grammar leaves open and returns one message for
 * each breach found, none when the tree passes. Validator runs its checks one after another over
 * the same nodes, so messages come grouped by rule, not by position in the source. Rules about
 * single nodes share the walk helper; name uniqueness and output references recurse by themselves,
 * because they need a fresh set of names for each scope. A breach does not stop the checks, so one
 * call can report several problems.
 */
#include <map>
#include <set>

#include "workflow/chars.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow::zrt {
namespace {

bool is_agent(const Json& node) { return node["type"].str() == "agent"; }
bool is_parallel(const Json& node) { return node["type"].str() == "parallel"; }
std::string tag(const Json& agent) { return "#" + agent["name"].str() + "#"; }

struct Reference {
  std::string agent, field;
};

/// `#agent.field`, optionally followed by "[-1]".
std::optional<Reference> output_reference(const Json& param) {
  std::string text = param["source"].is_string() ? param["source"].str() : param["default"].str();
  if (!text.starts_with('#')) return std::nullopt;
  if (text.ends_with("[-1]")) text.resize(text.size() - 4);
  const auto [agent, field] = split_once(text.substr(1), ".");
  if (!is_identifier(to_utf32(agent)) || !is_identifier(to_utf32(field))) return std::nullopt;
  return Reference{agent, field};
}

std::vector<Reference> references(const Json& agent) {
  std::vector<Reference> found;
  for (const Json& param : agent["io"]["in"].items()) {
    if (auto reference = output_reference(param)) found.push_back(*reference);
  }
  return found;
}

std::set<std::string> output_names(const Json& agent) {
  std::set<std::string> names;
  for (const Json& param : agent["io"]["out"].items()) names.insert(param["name"].str());
  return names;
}

class Validator {
 public:
  explicit Validator(const Json& nodes) : nodes_(nodes) {}

  Strings run() {
    parallel_members(nodes_, "root");
    unique_names(nodes_, "root");
    parameter_names(nodes_, "root");
    output_references(nodes_, "root");
    prompt_files(nodes_, "root");
    declaration_syntax(nodes_, "root");
    // Moves the messages out, so a Validator serves for one run; it also keeps a reference to the
    // nodes, which have to outlive it.
    return std::move(messages_);
  }

 private:
  const Json& nodes_;
  Strings messages_;

  void add(std::string message) { messages_.push_back(std::move(message)); }

  /// Calls `visit(node, path)` for every node, depth first, with the path of the sequence holding it.
  template <class Visit>
  static void walk(const Json& nodes, const std::string& path, const Visit& visit) {
    for (const Json& node : nodes.items()) {
      visit(node, path);
      if (is_agent(node)) walk(node["body"], path + tag(node), visit);
      if (is_parallel(node)) walk(node["body"], path + "//", visit);
    }
  }

  void parallel_members(const Json& nodes, const std::string& root) {
    walk(nodes, root, [&](const Json& node, const std::string& path) {
      if (!is_parallel(node)) return;
      for (const Json& member : node["body"].items()) {
        if (!is_agent(member)) add(path + ": parallel blocks may only contain #agent# { ... } entries.");
      }
    });
  }

  // A scope is one body together with the members of its parallel blocks. An agent "a" beside a
  // block that holds another "a" is a duplicate, while an "a" inside the body of "a" is not, since
  // the recursion starts with an empty set.
  void unique_names(const Json& nodes, const std::string& scope) {
    std::set<std::string> seen;
    const auto check = [&](const Json& agent) {
      if (!seen.insert(agent["name"].str()).second) {
        add(
            fmt::format("{}: duplicate agent name \"{}\" — sibling agents (including parallel-block members) must "
                        "have unique names in the same scope.",
                        scope, tag(agent)));
      }
      unique_names(agent["body"], scope + " > " + tag(agent));
    };
    for (const Json& node : nodes.items()) {
      if (is_agent(node)) check(node);
      if (!is_parallel(node)) continue;
      for (const Json& member : node["body"].items()) {
        if (is_agent(member)) check(member);
      }
    }
  }

  void io_names(const Json& io, const std::string& path) {
    for (const char* kind : {"in", "out"}) {
      // A new set for each kind, so an input and an output may share a name.
      std::set<std::string> seen;
      for (const Json& param : io[kind].items()) {
        const std::string name = param["name"].str();
        if (!is_identifier(to_utf32(name))) add(fmt::format("{}: invalid {} parameter name \"{}\".", path, kind, name));
        if (!seen.insert(name).second) add(fmt::format("{}: duplicate {} parameter \"{}\".", path, kind, name));
      }
    }
  }

  void parameter_names(const Json& nodes, const std::string& root) {
    walk(nodes, root, [&](const Json& node, const std::string& path) {
      if (node["type"].str() == "workflow") io_names(node["io"], "@line");
      if (is_agent(node) && node.has("io")) io_names(node["io"], path + tag(node));
    });
  }

  using Completed = std::map<std::string, std::set<std::string>>;

  // Tells two mistakes apart: the agent has not completed at this point of the scope, or it has
  // but does not declare the field.
  void check_reference(const Reference& reference, const Completed& completed, const std::string& where) {
    const auto found = completed.find(reference.agent);
    if (found == completed.end()) {
      add(fmt::format("{}: input references #{}.{} before that agent has completed in this scope.", where,
                      reference.agent, reference.field));
    } else if (!found->second.contains(reference.field)) {
      add(fmt::format("{}: input references undeclared output #{}.{}.", where, reference.agent, reference.field));
    }
  }

  // Follows the order of execution: `completed` holds the agents of this body that are done when a
  // node starts. It begins empty for each body, so an agent inside a nested body cannot bind an
  // input to an output of the enclosing one.
  void output_references(const Json& nodes, const std::string& path) {
    Completed completed;
    for (const Json& node : nodes.items()) {
      if (is_agent(node)) {
        const std::string where = path + tag(node);
        for (const Reference& reference : references(node)) check_reference(reference, completed, where);
        output_references(node["body"], where);
        // Entered after the agent's own inputs and body were checked, so an agent cannot refer to
        // its own output.
        completed[node["name"].str()] = output_names(node);
      } else if (is_parallel(node)) {
        std::set<std::string> members;
        for (const Json& member : node["body"].items()) {
          if (is_agent(member)) members.insert(member["name"].str());
        }
        // Members start together, so each is judged by what was done ahead of the block. With plan
        // followed by a block of a and b, b may read `#plan.x`, but `#a.x` gets the sibling
        // message.
        const Completed before = completed;
        for (const Json& member : node["body"].items()) {
          if (!is_agent(member)) continue;
          const std::string where = path + "//" + tag(member);
          for (const Reference& reference : references(member)) {
            if (members.contains(reference.agent)) {
              add(
                  fmt::format("{}: parallel agents cannot read sibling output #{}.{}; use agent_send/agent_receive "
                              "during the block, or read outputs after the block.",
                              where, reference.agent, reference.field));
            } else {
              check_reference(reference, before, where);
            }
          }
          output_references(member["body"], where);
        }
        // Recorded once the whole block has been checked; from the next node on, its members can
        // be referred to like any other agent.
        for (const Json& member : node["body"].items()) {
          if (is_agent(member)) completed[member["name"].str()] = output_names(member);
        }
      }
    }
  }

  void prompt_files(const Json& nodes, const std::string& root) {
    walk(nodes, root, [&](const Json& node, const std::string& path) {
      if (!is_agent(node) || !node["promptFile"].is_string() || is_relative_path(node["promptFile"].str())) return;
      add(path + tag(node) + ": prompt file path must be relative; use ../ to reference a parent directory.");
    });
  }

  /// The identifier of the first `in ( name )` standing at a word boundary.
  static std::optional<std::string> declared_input(CharsView text) {
    for (size_t at = text.find(U"in"); at != CharsView::npos; at = text.find(U"in", at + 1)) {
      if (at > 0 && is_word_char(text[at - 1])) continue;
      size_t p = at + 2;
      const auto blanks = [&] {
        while (p < text.size() && is_blank_char(text[p])) ++p;
      };
      blanks();
      if (p >= text.size() || text[p] != U'(') continue;
      ++p;
      blanks();
      const size_t name_start = p;
      while (p < text.size() &&
             (is_ascii_letter(text[p]) || is_ascii_digit(text[p]) || text[p] == U'_' || text[p] == U'-')) {
        ++p;
      }
      const CharsView name = text.substr(name_start, p - name_start);
      blanks();
      if (is_identifier(name) && p < text.size() && text[p] == U')') return utf8(name);
    }
    return std::nullopt;
  }

  // Reports the first match in a task's text, so a task with two such uses draws one message until
  // the first is changed.
  void declaration_syntax(const Json& nodes, const std::string& root) {
    walk(nodes, root, [&](const Json& node, const std::string& path) {
      if (node["type"].str() != "task") return;
      const auto name = declared_input(to_utf32(node["text"].str()));
      if (!name) return;
      add(
          fmt::format("{0}: body text uses in({1}), but in(...) is declaration syntax only; use $input.{1} or bind "
                      "it with [in({1} = $input.{1})] and read $self.{1}.",
                      path, *name));
    });
  }
};

}  // namespace

Strings validate(const Json& nodes) { return Validator(nodes).run(); }

}  // namespace qorvane::workflow::zrt
