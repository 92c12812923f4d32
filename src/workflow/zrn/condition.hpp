#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// Edge conditions. The grammar has atoms (a verdict word, `field <op> value`, `field in [A, B]`,
/// `exists(path)`) joined by and, or, not and parentheses; any other text is a legacy condition that
/// the older single-comparison rules decide, so that graphs written before the grammar keep their
/// meaning.
namespace qorvane::workflow::zrn {

/// The tree of a condition (`kind` "verdict", "cmp", "in", "exists", "not", "and", "or"), or null for
/// blank text and whatever the grammar does not accept. Never throws.
Json parse_condition(const Json& on);
/// Fails with the compile message for text that tries the grammar's markers and still does not parse.
Outcome check_condition(const Json& on);
/// The output fields a tree reads, each once, in order of first appearance.
Strings condition_fields(const Json& tree);
/// The `#id.field#` references inside the paths of `exists` atoms, in order, repeats included.
std::vector<std::pair<std::string, std::string>> condition_exists_refs(const Json& tree);
/// The field of a legacy single comparison such as `score >= 3`; none otherwise.
std::optional<std::string> legacy_condition_field(const Json& on);

/// What a condition reads besides the node's own verdict and outputs.
struct EdgeContext {
  Json inputs = Json::object();
  Json node_outputs = Json::object();  ///< node id to its latest outputs
  Path cwd;
};

/// Whether an edge fires after its source finished with `verdict` and `outputs`. Never throws.
bool edge_matches(const Json& edge, const std::string& verdict, const Json& outputs, const EdgeContext& context);

/// A value as conditions compare it: text as it is, True, False, None, 3.0.
std::string text_form(const Json& value);

}  // namespace qorvane::workflow::zrn
