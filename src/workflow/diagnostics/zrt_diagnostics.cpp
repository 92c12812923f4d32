/*
 * Turns the outcome of a ZRT compile into diagnostics with a code, a message, a position and
 * helpful notes. A parse failure goes through the shared parser helper with the rule table below,
 * while each validation error arrives as plain text and is taken apart by its wording: scope path
 * first, then code, notes and position. Positions come from one SourceIndex and one list of agent
 * places, both built from the same source text. Because codes, notes and positions hang on exact
 * phrases, rewording a message elsewhere means changing the matching text here.
 */
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/diagnostics/source_index.hpp"
#include "workflow/zrt/grammar.hpp"

namespace qorvane::workflow {
namespace {

using diagnostics::ParseRule;
using diagnostics::SourceIndex;

constexpr ParseRule parse_rules[] = {
    {"ZRT2001", "Empty thinking gear"},
    {"ZRT2002", "Unknown thinking gear"},
    {"ZRT2003", "Unexpected token"},
    {"ZRT2004", "Unclosed parallel block", true},
    {"ZRT2005", "@line must be followed", true},
    {"ZRT2006", "Unclosed agent name"},
    {"ZRT2007", "Empty agent name"},
    {"ZRT2008", "Empty model after"},
    {"ZRT2009", "must be followed by {", true, true},
    {"ZRT2010", "Unclosed body for agent", true},
    {"ZRT2011", "Unclosed ["},
    {"ZRT2012", "Unclosed prompt prefix"},
    {"ZRT1001", "Unclosed comment block", true},
    {"ZRT2013", "Expected \""},
};

// Takes the word between the marker's opening quote and the next quote and looks for a close known
// gear. With the marker at offset 0 the word starts at 23; a missing closing quote or no
// suggestion yields no note. Both parse and validation messages are passed through here.
std::optional<Note> gear_note(std::string_view message) {
  constexpr std::string_view marker = "Unknown thinking gear '";
  const size_t at = message.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + marker.size();
  const size_t end = message.find('\'', start);
  if (end == std::string_view::npos) return std::nullopt;
  const auto best = suggest(message.substr(start, end - start), {"auto", "none", "low", "medium", "high", "max"});
  if (!best) return std::nullopt;
  return Note{fmt::format("did you mean '{}'?", *best), std::nullopt};
}

/// Every agent of the tree with its declared outputs; the first declaration of a name wins.
void collect_agents(const Json& nodes, std::vector<std::pair<std::string, Strings>>& agents) {
  // The walk is pre-order, so an enclosing agent is recorded before those in its body, and a later
  // agent of the same name adds neither an entry nor its outputs.
  for (const Json& node : nodes.items()) {
    if (node["type"].str() == "agent") {
      const std::string name = node["name"].str();
      if (std::ranges::none_of(agents, [&](const auto& agent) { return agent.first == name; })) {
        Strings outputs;
        for (const Json& param : node["io"]["out"].items()) outputs.push_back(param["name"].str());
        agents.emplace_back(name, outputs);
      }
    }
    // Recursing for every node type, not just agents, is what reaches agents nested inside
    // parallel blocks.
    collect_agents(node["body"], agents);
  }
}

// When `stripped` is false, `body` holds the whole message and the other fields keep their
// defaults. Otherwise `agent` and `parallel_member` describe the innermost segment of the path
// only.
struct Scope {
  bool stripped = false;
  std::string body;
  std::string agent;
  bool parallel_member = false;
  std::string path;  ///< "root#a#//#b#", as the validator wrote it
};

/// "root", then segments of an optional "//" and "#<name>#", then ":" and optional spaces.
Scope strip_scope(const std::string& message) {
  Scope scope{.body = message};
  if (!message.starts_with("root")) return scope;
  // Scanning happens on code points, so `at`, `p` and `end` are not byte offsets, and each piece
  // is converted back to UTF-8. For "root#a#//#b#: text" the first pass moves `at` from 4 to 7 and
  // the second to 12, giving agent "b", parallel_member true, path "root#a#//#b#" and body "text".
  const Chars text = to_utf32(message);
  size_t at = 4;
  std::string agent;
  bool parallel = false;
  while (true) {
    size_t p = at;
    bool marker = false;
    if (starts_at(text, p, U"//")) {
      p += 2;
      marker = true;
    }
    // `at` moves only after a complete segment. A "//" with no name behind it therefore leaves
    // `at` before the slashes, and the colon test below rejects the path.
    if (p >= text.size() || text[p] != U'#') break;
    size_t end = p + 1;
    while (end < text.size() && diagnostics::is_ref_char(text[end])) ++end;
    if (end == p + 1 || end >= text.size() || text[end] != U'#') break;
    agent = to_utf8(CharsView(text).substr(p + 1, end - p - 1));
    // Overwritten on each pass, so a parallel ancestor does not mark an agent declared deeper
    // inside it.
    parallel = marker;
    at = end + 1;
  }
  // Without a colon right after the path the message stays whole. This also covers the spaced form
  // "root > #a#: ", which stops at offset 4 on a space and is handled by siblings_named instead.
  if (at >= text.size() || text[at] != U':') return scope;
  const std::string path = to_utf8(CharsView(text).substr(0, at));
  ++at;
  while (at < text.size() && text[at] == U' ') ++at;
  return {true, to_utf8(CharsView(text).substr(at)), agent, parallel, path};
}

const char* sema_code(const Scope& scope, const std::string& message) {
  // These two wordings are tested before the table because their code depends on whether the
  // reading agent is a parallel member, which a table row cannot express.
  if (contains(scope.body, "before that agent has completed")) return scope.parallel_member ? "ZRT3008" : "ZRT3005";
  if (contains(scope.body, "undeclared output")) return scope.parallel_member ? "ZRT3009" : "ZRT3006";
  static constexpr diagnostics::WordingRule table[] = {
      {"ZRT3001", "parallel blocks may only contain"},
      {"ZRT3002", "duplicate agent name"},
      {"ZRT3003", "invalid in parameter name", "invalid out parameter name"},
      {"ZRT3004", "duplicate in parameter", "duplicate out parameter"},
      {"ZRT3007", "parallel agents cannot read sibling"},
      {"ZRT3006", "undeclared output"},
      {"ZRT3005", "before that agent has completed"},
      {"ZRT3010", "prompt file path must be relative"},
      {"ZRT3011", "in(...) is declaration syntax only"},
      // What a run is sure to refuse, found by the compile checks.
      {"ZRT3101", "agents per // block"},
      {"ZRT3102", "max depth reached"},
      {"ZRT3103", "is already in use"},
  };
  // The first matching row wins, so a row with broader wording must stand below a narrower one.
  // The rows see the full message, scope path included, and ZRT3000 takes whatever none of them
  // matches.
  for (const auto& rule : table) {
    if (rule.matches(message)) return rule.code;
  }
  return "ZRT3000";
}

/// The reference of "input references [undeclared output ]#<agent>.<field>", if the message has one.
std::optional<std::string> input_reference(const std::string& message) {
  constexpr std::string_view marker = "input references ";
  const size_t at = message.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t hash = at + marker.size();
  // 18 is the length of "undeclared output ", so `hash` lands on the '#' in both forms of the
  // message.
  if (std::string_view(message).substr(hash).starts_with("undeclared output ")) hash += 18;
  if (hash >= message.size() || message[hash] != '#') return std::nullopt;
  std::string reference = diagnostics::reference_at(message, hash);
  // Only an agent with a field counts as a reference. The result carries no leading '#', which
  // sema_diagnostic puts back before searching the source.
  if (!contains(reference, ".")) return std::nullopt;
  return reference;
}

std::optional<Note> reference_note(const std::string& message, const Json& ast) {
  const auto reference = input_reference(message);
  if (!reference) return std::nullopt;
  const auto [agent, field] = diagnostics::split_reference(*reference);
  std::vector<std::pair<std::string, Strings>> agents;
  collect_agents(ast, agents);
  const auto found = std::ranges::find_if(agents, [&](const auto& entry) { return entry.first == agent; });
  // An unknown agent gets a note built from all the names in the tree, whatever their scope; a
  // known agent with an unknown field gets one built from that agent's outputs.
  if (found == agents.end()) {
    Strings names;
    for (const auto& entry : agents) names.push_back(entry.first);
    return diagnostics::undeclared_name_note(agent, "declared in this workflow", names);
  }
  // Both names exist, so the error lies elsewhere, such as in the order of the agents, and a
  // spelling hint would mislead.
  if (has_item(found->second, field)) return std::nullopt;
  return diagnostics::undeclared_output_note(field, agent, found->second);
}

/// Each line-start declaration of the agent: blanks, an optional "//", an optional "(prompt)", "#<name>#".
std::vector<size_t> declarations(const SourceIndex& index, const std::string& name) {
  // The closing '#' is part of the tag, which keeps agent "a" from matching "#ab#".
  const Chars tag = to_utf32("#" + name + "#");
  const Chars& text = index.blanked();
  std::vector<size_t> found;
  // Each line yields at most one offset, that of its first tag. For "#a# #b#" on one line a search
  // for "b" finds nothing, which is why callers fall back on the parser's places.
  for (size_t start = 0; start <= text.size();) {
    size_t at = start;
    const auto blanks = [&] {
      while (at < text.size() && (text[at] == U' ' || text[at] == U'\t')) ++at;
    };
    blanks();
    if (starts_at(text, at, U"//")) {
      at += 2;
      blanks();
    }
    if (at < text.size() && text[at] == U'(') {
      size_t close = at + 1;
      while (close < text.size() && text[close] != U')' && text[close] != U'\n') ++close;
      // If the parenthesis does not close on the same line, `at` stays on '(' and the tag test
      // fails.
      if (close < text.size() && text[close] == U')') at = close + 1;
    }
    if (starts_at(text, at, tag)) found.push_back(at);
    const size_t line_end = text.find(U'\n', start);
    if (line_end == Chars::npos) break;
    start = line_end + 1;
  }
  return found;
}

Diagnostic parse_diagnostic(const SourceIndex& index, const ZrtParseFailure& failure) {
  const std::string message = parse_message(failure.text, failure.offset);
  Diagnostic diagnostic = diagnostics::parse_diagnostic(index, message, failure.offset, parse_rules, "ZRT2000");
  // The gear suggestion goes ahead of any notes the shared helper has already added.
  if (auto note = gear_note(message)) diagnostic.notes.insert(diagnostic.notes.begin(), *note);
  return diagnostic;
}

/// The declaration that a scope path names exactly.
std::optional<size_t> place_of(const std::vector<zrt::AgentPlace>& places, const std::string& path) {
  // The comparison is exact, "//" included, so "root#a#" does not find an agent at "root//#a#".
  const auto found = std::ranges::find(places, path, &zrt::AgentPlace::path);
  if (found == places.end()) return std::nullopt;
  return found->offset;
}

/// The declarations of `name` directly in the scope a duplicate-name message opens with ("root > #a# > #b#: ").
std::vector<size_t> siblings_named(const std::vector<zrt::AgentPlace>& places, std::string_view prefix,
                                   const std::string& name) {
  // Cuts the prefix at its last colon and joins the segments: "root > #a#: " becomes "root#a#".
  std::string scope(prefix.substr(0, prefix.rfind(':')));
  scope = replace_all(scope, " > ", "");
  std::vector<size_t> found;
  for (const zrt::AgentPlace& place : places) {
    // The message's path form has no "//", so the marker is dropped from each place before
    // comparing. With scope "root#a#" and name "b", both "root#a##b#" and "root#a#//#b#" match.
    if (replace_all(place.path, "//", "") == scope + "#" + name + "#") found.push_back(place.offset);
  }
  return found;
}

Diagnostic sema_diagnostic(const SourceIndex& index, const std::vector<zrt::AgentPlace>& places,
                           const std::string& message, const Json& ast) {
  // The locus starts at file level and is narrowed by the first step below that finds a position,
  // from the most specific to the general one. A message that cannot be placed still gives a
  // diagnostic.
  const Scope scope = strip_scope(message);
  Diagnostic diagnostic{.code = sema_code(scope, message), .phase = Phase::sema, .locus = index.file_level()};
  if (!scope.stripped) {
    diagnostic.message = message;
  } else if (scope.agent.empty()) {
    diagnostic.message = scope.body;
  } else {
    diagnostic.message =
        fmt::format("{}agent '#{}': {}", scope.parallel_member ? "parallel " : "", scope.agent, scope.body);
  }
  if (auto note = reference_note(message, ast)) diagnostic.notes.push_back(*note);
  if (auto note = gear_note(message)) diagnostic.notes.push_back(*note);

  // A name in use twice needs two positions: the agent at this path and the first other place
  // whose innermost segment has the same name. If either is missing, the general placement below
  // still applies.
  if (diagnostic.code == std::string_view("ZRT3103") && !scope.agent.empty()) {
    const auto here = place_of(places, scope.path);
    const auto other = std::ranges::find_if(places, [&](const zrt::AgentPlace& place) {
      return place.path != scope.path && place.path.ends_with("#" + scope.agent + "#");
    });
    if (here && other != places.end()) {
      diagnostic.locus = index.locate(*here);
      diagnostic.notes.push_back({"the other #" + scope.agent + "# is declared here", index.locate(other->offset)});
      return diagnostic;
    }
  }
  if (diagnostic.code == std::string_view("ZRT3002")) {
    constexpr std::string_view marker = "duplicate agent name \"#";
    const size_t at = message.find(marker);
    // A missing marker carries npos over into `end`, so the one test below covers both failures.
    const size_t end = at == std::string::npos ? at : message.find("#\"", at + marker.size());
    if (end != std::string::npos) {
      const std::string name = message.substr(at + marker.size(), end - at - marker.size());
      auto found = declarations(index, name);
      // Fewer than two line-start hits means that the duplicates share a line or are written in a
      // way the line scan does not see, so the parser's places for that scope are used.
      if (found.size() < 2) found = siblings_named(places, message.substr(0, at), name);
      if (found.size() >= 2) {
        // The error points at the second declaration, the one that repeats the name, and the note
        // at the first.
        diagnostic.locus = index.locate(found[1]);
        diagnostic.notes.push_back({"first declared here", index.locate(found[0])});
      }
    }
    // Returns even without a position, so a duplicate-name error is not placed by the steps meant
    // for references and scopes.
    return diagnostic;
  }
  // The reference itself is the most precise spot; if the index gives no offset for it, the
  // declaration of the enclosing agent serves.
  if (const auto reference = input_reference(message)) {
    if (const auto at = index.single(to_utf32("#" + *reference))) {
      diagnostic.locus = index.locate(*at);
      return diagnostic;
    }
  }
  if (!scope.agent.empty()) {
    const auto found = declarations(index, scope.agent);
    if (found.size() == 1) {
      diagnostic.locus = index.locate(found[0]);
    } else if (const auto here = place_of(places, scope.path)) {
      // Declared on one line with others, or more than once: the parser knows which one the path names.
      diagnostic.locus = index.locate(*here);
    }
  }
  return diagnostic;
}

}  // namespace

Diagnostics zrt_compile_diagnostics(const std::string& path, std::string_view source,
                                    const std::optional<ZrtParseFailure>& parse_error, const Strings& validation_errors,
                                    const Json& ast) {
  const SourceIndex index(path, source);
  Diagnostics found;
  if (parse_error) found.push_back(parse_diagnostic(index, *parse_error));
  // The places are worked out only when there are validation errors, and once for all of them.
  // Diagnostics keep the order of the messages, after the parse error if there is one.
  if (validation_errors.empty()) return found;
  const std::vector<zrt::AgentPlace> places = zrt::agent_places(source);
  for (const std::string& message : validation_errors) found.push_back(sema_diagnostic(index, places, message, ast));
  return found;
}

}  // namespace qorvane::workflow
