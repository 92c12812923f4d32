/*
 * Gives the flowchart language's error texts a code, and where possible a place and a suggestion,
 * by recognising their wording. A parse error brings its own offset, include errors stay at file
 * level, and validation messages are searched for in the source through SourceIndex. For those,
 * sema_code picks the code, node_note adds a suggestion from the declared nodes, and locate_sema
 * sets the place if it can be pinned down. A message reworded in the grammar or the checks must be
 * matched here too, or it falls back to a general code.
 */
#include "workflow/diagnostics/diagnostic.hpp"
#include "workflow/diagnostics/source_index.hpp"

namespace qorvane::workflow {
namespace {

using diagnostics::ParseRule;
using diagnostics::SourceIndex;

// A third member, where given, is `eof_note`. None of the rules sets `anywhere`, so a phrase has
// to stand at the very start of the message.
constexpr ParseRule parse_rules[] = {
    {"ZRN2001", "Expected #name# or { after"},
    {"ZRN2002", "Unexpected token"},
    {"ZRN2003", "A manual node must be !("},
    {"ZRN2004", "A manual node must bind"},
    {"ZRN2005", "Empty file binding"},
    {"ZRN2006", "@graph must be followed", true},
    {"ZRN2007", "@include must be followed", true},
    {"ZRN2008", "Unterminated @include path"},
    {"ZRN2009", "Expected -> or => after"},
    {"ZRN2010", "Expected target #name# after"},
    {"ZRN2011", "Unknown block"},
    {"ZRN2012", "Unclosed ("},
    {"ZRN2013", "Unclosed {"},
    {"ZRN2014", "Unclosed ["},
    {"ZRN2015", "Unclosed name"},
    {"ZRN2016", "Empty name"},
    {"ZRN1001", "Unclosed comment block", true},
    {"ZRN2017", "Expected \""},
};

// Searched for anywhere in the message, in this order; the first phrase found decides.
constexpr std::pair<const char*, const char*> include_rules[] = {
    {"ZRN4001", "has an empty path"}, {"ZRN4002", "@include cycle"},  {"ZRN4003", "could not be read"},
    {"ZRN4004", "not found"},         {"ZRN4005", "failed to parse"}, {"ZRN4006", "was not resolved"},
};

/// `first`, then `rest` somewhere after it.
bool in_order(std::string_view message, std::string_view first, std::string_view rest, bool anchored) {
  const size_t at = message.find(first);
  if (at == std::string_view::npos || (anchored && at != 0)) return false;
  // The search starts behind `first`, so the two parts cannot overlap.
  return message.find(rest, at + first.size()) != std::string_view::npos;
}

// Tries fixed phrases first, then patterns with a name in the middle, then the remaining phrases.
// The first hit returns, so a message that fits several rules gets the code of the earliest.
const char* sema_code(std::string_view m) {
  static constexpr diagnostics::WordingRule plain[] = {
      {"ZRN3001", "invalid in parameter name", "invalid out parameter name"},
      {"ZRN3002", "duplicate in parameter", "duplicate out parameter"},
      {"ZRN3003", "Duplicate node id"},
      {"ZRN3004", "retry policy must be"},
      {"ZRN3005", "tools: applies to the agents"},
      {"ZRN3006", "would leave the node with nothing"},
      {"ZRN3007", "is not a tool name or glob"},
      {"ZRN3008", "Multiple (schedule) blocks"},
      {"ZRN3018", "exists() references undeclared node"},
      {"ZRN3019", "exists() references undeclared output"},
  };
  for (const auto& rule : plain) {
    if (rule.matches(m)) return rule.code;
  }
  if (in_order(m, "Edge from #", "references an undeclared node", true)) return "ZRN3009";
  if (in_order(m, "Edge to #", "references an undeclared node", true)) return "ZRN3010";
  // Not tied to the start, so it also takes an edge message such as "Edge #a# -> #b# condition x
  // is not valid" before the next test sees it.
  if (in_order(m, "condition ", " is not valid", false)) return "ZRN3016";
  if (m.starts_with("Edge #") && in_order(m, " -> #", " condition references", false)) return "ZRN3017";
  // Order counts here as well: a message with both of the first two phrases is reported as
  // ZRN3012.
  const std::pair<const char*, const char*> rest[] = {
      {"ZRN3012", "its own current output"},
      {"ZRN3011", "undeclared previous output"},
      {"ZRN3013", "input references undeclared node"},
      {"ZRN3014", "input references undeclared output"},
      {"ZRN3015", "cannot execute before"},
      {"ZRN3020", "Self-loop"},
      {"ZRN3021", "cycle with no bounded edge"},
      {"ZRN3022", "every branch edge must carry a condition"},
      {"ZRN3023", "No start node"},
      {"ZRN3024", "Multiple start nodes"},
      {"ZRN3025", "No end node"},
      {"ZRN3026", "mixes -> and =>"},
      {"ZRN3027", "has a single => edge"},
      {"ZRN3028", "=> edges cannot carry maxLoops"},
      {"ZRN3029", "do not converge on one join"},
      {"ZRN3030", "join policy must be"},
      {"ZRN3031", "but no fan-out"},
      // What a run is sure to refuse, found by the compile checks.
      {"ZRN3101", "both bind files that declare agent"},
  };
  for (const auto& [code, pattern] : rest) {
    if (contains(m, pattern)) return code;
  }
  return "ZRN3000";
}

/// The id of a message that starts with "#<id>#:", and the rest after the colon and its spaces.
std::optional<std::pair<std::string, std::string>> leading_node(const std::string& message) {
  if (!message.starts_with('#')) return std::nullopt;
  const Chars text = to_utf32(message);
  size_t end = 1;
  while (end < text.size() && diagnostics::is_ref_char(text[end])) ++end;
  // An empty id, or one not closed by "#:", is no leading node. "#a#:  No end" gives "a" and "No
  // end".
  if (end == 1 || !starts_at(text, end, U"#:")) return std::nullopt;
  size_t rest = end + 2;
  while (rest < text.size() && text[rest] == U' ') ++rest;
  return std::pair{to_utf8(CharsView(text).substr(1, end - 1)), to_utf8(CharsView(text).substr(rest))};
}

/// Node declarations: an optional "!", "(binding)" without ")" or a line feed inside, then "#<id>#".
std::vector<size_t> node_declarations(const SourceIndex& index, const std::string& id) {
  const Chars tag = to_utf32("#" + id + "#");
  const Chars& text = index.blanked();
  std::vector<size_t> found;
  for (size_t at = text.find(U'('); at != Chars::npos; at = text.find(U'(', at + 1)) {
    size_t close = at + 1;
    while (close < text.size() && text[close] != U')' && text[close] != U'\n') ++close;
    // The offset kept is that of the tag's "#", not of the bracket: "(x)#a#" gives 3. The tag must
    // follow the ")" directly, so a mere mention of the node in an edge does not count, nor does a
    // declaration inside a fenced comment.
    if (close < text.size() && text[close] == U')' && starts_at(text, close + 1, tag)) found.push_back(close + 1);
  }
  return found;
}

/// The id after `marker` in the message, read as a reference.
std::optional<std::string> id_after(std::string_view message, std::string_view marker) {
  const size_t at = message.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // `marker` has to end in "#", as its last character is taken for the start of the reference.
  // "Edge to #" found at 0 gives 8, and the id is read from 9.
  const size_t hash = at + marker.size() - 1;
  return diagnostics::reference_at(message, hash);
}

/// "#<a># -> #<b>#" in a message.
std::optional<std::pair<std::string, std::string>> edge_in(const std::string& message) {
  // `arrow` is the offset of the "#" that closes the first id, and the six characters of the
  // pattern reach past the "#" that opens the second. In "Edge #a# -> #b#" it is 7, the opening
  // "#" is at 5, and the second id starts at 13. If either id has characters that no reference can
  // have, the next arrow is tried.
  for (size_t arrow = message.find("# -> #"); arrow != std::string::npos; arrow = message.find("# -> #", arrow + 1)) {
    const size_t open = message.rfind('#', arrow == 0 ? 0 : arrow - 1);
    if (open == std::string::npos || open == arrow) continue;
    const std::string from = message.substr(open + 1, arrow - open - 1);
    const size_t close = message.find('#', arrow + 6);
    if (close == std::string::npos) continue;
    const std::string to = message.substr(arrow + 6, close - arrow - 6);
    const auto plain = [](const std::string& id) {
      return !id.empty() && std::ranges::all_of(to_utf32(id), diagnostics::is_ref_char);
    };
    if (plain(from) && plain(to)) return std::pair{from, to};
  }
  return std::nullopt;
}

/// The one "#<x>#" followed by blanks and an arrow, else the one arrow followed by blanks and "#<x>#".
std::optional<size_t> edge_end(const SourceIndex& index, const std::string& id) {
  const Chars tag = to_utf32("#" + id + "#");
  const Chars& text = index.blanked();
  const auto is_arrow = [&](size_t at) { return starts_at(text, at, U"->") || starts_at(text, at, U"=>"); };
  std::vector<size_t> before;
  std::vector<size_t> after;
  for (const size_t at : index.occurrences(tag)) {
    // Looks past the blanks on both sides of the tag. In "#x# -> #y#" the tag of x has the arrow
    // behind it and goes into `before`, while y has it in front and goes into `after`. A tag in
    // the middle of a chain goes into both.
    size_t p = at + tag.size();
    while (p < text.size() && is_blank_char(text[p])) ++p;
    if (is_arrow(p)) before.push_back(at);
    size_t q = at;
    while (q > 0 && is_blank_char(text[q - 1])) --q;
    if (q >= 2 && is_arrow(q - 2)) after.push_back(at);
  }
  // A place is given only if it is the one of its kind; with several, the caller keeps the
  // file-level locus.
  if (before.size() == 1) return before[0];
  if (after.size() == 1) return after[0];
  return std::nullopt;
}

// Handles messages about an undeclared node first, with the declared ids as candidates, then those
// about an undeclared output, with the outputs of its node. Other messages get no note.
std::optional<Note> node_note(const std::string& message, const std::vector<ZrnNodeOutputs>& nodes) {
  Strings ids;
  for (const ZrnNodeOutputs& node : nodes) ids.push_back(node.id);
  std::optional<std::string> missing;
  for (const std::string_view start : {"Edge from #", "Edge to #"}) {
    if (message.starts_with(start) && contains(message, "references an undeclared node")) {
      missing = id_after(message, start);
    }
  }
  if (!missing) missing = id_after(message, "exists() references undeclared node #");
  if (!missing) missing = id_after(message, "input references undeclared node #");
  if (missing) return diagnostics::undeclared_name_note(*missing, "a declared node", ids);
  auto output = id_after(message, "exists() references undeclared output #");
  if (!output) output = id_after(message, "input references undeclared output #");
  if (!output) return std::nullopt;
  // The split is at the last point, so "a.b.out" is output "out" of node "a.b". If that node is
  // not declared there are no outputs to compare with, and no note is made.
  const auto [node_id, field] = diagnostics::split_reference(*output);
  const auto node = std::ranges::find_if(nodes, [&](const ZrnNodeOutputs& entry) { return entry.id == node_id; });
  if (node == nodes.end()) return std::nullopt;
  return diagnostics::undeclared_output_note(field, node_id, node->outputs);
}

// Tries the shapes of message from the most specific on. Once one of the first three fits, the
// function returns even if no place was found, so a later shape cannot supply a misleading one and
// the file-level locus stays.
void locate_sema(Diagnostic& diagnostic, const SourceIndex& index, const std::string& message) {
  if (diagnostic.code == std::string_view("ZRN3003")) {
    constexpr std::string_view marker = "Duplicate node id \"#";
    const size_t at = message.find(marker);
    const size_t end = at == std::string::npos ? at : message.find("#\"", at + marker.size());
    if (end == std::string::npos) return;
    const auto found = node_declarations(index, message.substr(at + marker.size(), end - at - marker.size()));
    // Two declarations are needed to show the clash: the second becomes the place of the error,
    // and the first gets a note that points to it.
    if (found.size() < 2) return;
    diagnostic.locus = index.locate(found[1]);
    diagnostic.notes.push_back({"first declared here", index.locate(found[0])});
    return;
  }
  if (const auto leading = leading_node(message)) {
    const auto found = node_declarations(index, leading->first);
    // Several declarations of the same id leave it open which one is meant, so no line is given.
    if (found.size() == 1) diagnostic.locus = index.locate(found[0]);
    return;
  }
  if (const auto edge = edge_in(message)) {
    // The message writes "->" for either kind of edge, so "=>" is tried when the first form does
    // not occur exactly once. Both are searched with single spaces; an edge spaced in another way
    // keeps the file-level locus.
    auto at = index.single(to_utf32(fmt::format("#{}# -> #{}#", edge->first, edge->second)));
    if (!at) at = index.single(to_utf32(fmt::format("#{}# => #{}#", edge->first, edge->second)));
    if (at) diagnostic.locus = index.locate(*at);
    return;
  }
  for (const std::string_view start : {"Edge from #", "Edge to #"}) {
    if (!message.starts_with(start) || !contains(message, "references an undeclared node")) continue;
    // id_after cannot come back empty here, since the message is known to start with `start`.
    if (const auto at = edge_end(index, *id_after(message, start))) diagnostic.locus = index.locate(*at);
  }
}

}  // namespace

Diagnostic zrn_parse_diagnostic(const std::string& path, std::string_view source, const std::string& error_text,
                                size_t offset) {
  // The message is cleaned before the rules see it, so its trailing offset is already gone and
  // does not show up beside the line and column.
  return diagnostics::parse_diagnostic(SourceIndex(path, source), parse_message(error_text, offset), offset,
                                       parse_rules, "ZRN2000");
}

Diagnostics zrn_include_diagnostics(const std::string& path, const Strings& errors) {
  Diagnostics found;
  for (const std::string& error : errors) {
    // `path` is the file being compiled, even if the error is about a file it includes.
    const auto rule = std::ranges::find_if(include_rules, [&](const auto& r) { return contains(error, r.second); });
    found.push_back({.code = rule != std::end(include_rules) ? rule->first : "ZRN4000",
                     .phase = Phase::include,
                     .message = error,
                     .locus = {.file = path}});
  }
  return found;
}

Diagnostics zrn_sema_diagnostics(const std::string& path, std::string_view source, const Strings& messages,
                                 bool has_include, const std::vector<ZrnNodeOutputs>& nodes) {
  const SourceIndex index(path, source);
  Diagnostics found;
  for (const std::string& message : messages) {
    const auto leading = leading_node(message);
    Diagnostic diagnostic{.code = sema_code(message),
                          .phase = Phase::sema,
                          .message = leading ? fmt::format("node '#{}': {}", leading->first, leading->second) : message,
                          .locus = index.file_level()};
    if (auto note = node_note(message, nodes)) diagnostic.notes.push_back(*note);
    // Suggestions are still made for a file with includes, as `nodes` already holds the spliced
    // ones; just the search for a place is skipped.
    if (!has_include) locate_sema(diagnostic, index, message);
    found.push_back(std::move(diagnostic));
  }
  return found;
}

}  // namespace qorvane::workflow
