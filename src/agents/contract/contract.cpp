/*
 * Turns the loose JSON a caller writes into a Contract, joins two contracts, and writes one back
 * as JSON. `normalize` is the way in: it hands the entries to small readers that fill in defaults
 * or throw ContractError, and it returns no contract without an output. `to_json` uses the same
 * keys and words that those readers accept, so a stored contract can go through `normalize` again.
 * `merge` works on contracts already read and does not validate them anew.
 */
#include "agents/contract/contract.hpp"

#include "base/enum_names.hpp"

namespace qorvane::agents {
namespace {

// The words stand in the order of the enumerators in the header, since position is what ties a
// word to its value. Reading and writing share these tables, so a new enumerator needs its word at
// the same place here.
constexpr EnumNames<OutputType, 6> output_types{{"string", "file", "object", "array", "number", "boolean"}};
constexpr EnumNames<CheckKind, 6> check_kinds{
    {"file_exists", "contains", "matches", "min_length", "json_object", "line_ref"}};

std::string word_of(const Json& value) { return to_lower(trim(value.text())); }

template <class Enum, size_t Count>
Enum parse_choice(const EnumNames<Enum, Count>& choices, const std::string& word, std::string_view what) {
  if (const auto choice = choices.parse(word)) return *choice;
  throw ContractError(fmt::format("unknown {} '{}'; use one of {}", what, word, join(choices.names, ", ")));
}

/// A lone value counts as a list of one, so that a scope given as one path still binds.
Strings non_blank_texts(const Json& list) {
  Strings texts;
  // A missing list is wrapped as well, as a single entry that the blank test then drops, so it
  // comes out empty.
  for (const Json& item : list.is_array() ? list.items() : Json::Array{list}) {
    if (!is_blank(item.text())) texts.push_back(item.text());
  }
  return texts;
}

// An entry may be a bare name: "report" becomes a required output of type string, because the type
// word is blank and there is no `required` key. Only an explicit falsy `required` makes an output
// optional.
ContractOutput read_output(const Json& entry) {
  const std::string name = trim(entry.is_string() ? entry.str() : entry["name"].text());
  if (name.empty()) throw ContractError("each output needs a name");
  return {.name = name,
          .type = parse_choice(output_types, or_default(word_of(entry["type"]), "string"), "output type"),
          .required = !entry.has("required") || entry["required"].truthy(),
          .description = trim(entry["description"].text())};
}

// Unlike an output's type, `kind` has no default, so a blank one throws. `value` stays raw JSON
// because its sense depends on the kind: a length for min_length, a pattern for matches, a count
// for line_ref.
AcceptanceCheck read_check(const Json& entry) {
  if (!entry.is_object()) throw ContractError("each acceptance check must be an object");
  const CheckKind kind = parse_choice(check_kinds, word_of(entry["kind"]), "acceptance check");
  const Json& when = entry["when"];
  if (!when.is_null() && !when.is_object()) throw ContractError("a check's `when` must be an object");
  return {.kind = kind, .output = trim(entry["output"].text()), .value = entry["value"], .when = when};
}

ContractScope read_scope(const Json& scope) {
  if (!scope.is_null() && !scope.is_object()) throw ContractError("scope must be an object");
  return {.tools = non_blank_texts(scope["tools"]),
          .paths = non_blank_texts(scope["paths"]),
          .max_loops = scope["max_loops"].to_int().value_or(0),
          .deadline_seconds = scope["deadline_seconds"].to_int().value_or(0)};
}

template <class Item>
void add_missing(std::vector<Item>& items, const std::vector<Item>& more) {
  // Looks in the growing list, so repeats within `more` are dropped too: [a, b] with [b, c, c]
  // gives [a, b, c].
  for (const Item& item : more) {
    if (!has_item(items, item)) items.push_back(item);
  }
}

}  // namespace

std::string_view to_string(OutputType type) { return output_types.name(type); }

Json Contract::to_json() const {
  Json declared = Json::array();
  for (const ContractOutput& output : outputs) {
    declared.push_back(Json::object({{"name", output.name},
                                     {"type", to_string(output.type)},
                                     {"required", output.required},
                                     {"description", output.description}}));
  }
  Json checks = Json::array();
  for (const AcceptanceCheck& check : acceptance) {
    Json entry =
        Json::object({{"kind", check_kinds.name(check.kind)}, {"output", check.output}, {"value", check.value}});
    if (!check.when.is_null()) entry.set("when", check.when);
    checks.push_back(std::move(entry));
  }
  return Json::object({{"goal", goal},
                       {"inputs", inputs},
                       {"outputs", declared},
                       {"acceptance", checks},
                       {"evidence", evidence},
                       {"scope", Json::object({{"tools", scope.tools},
                                               {"paths", scope.paths},
                                               {"max_loops", scope.max_loops},
                                               {"deadline_seconds", scope.deadline_seconds}})}});
}

Strings Contract::output_names() const {
  Strings names;
  for (const ContractOutput& output : outputs) names.push_back(output.name);
  return names;
}

std::optional<Contract> normalize(const Json& raw) {
  // Must come before the object test: null or an empty object means that no contract was asked
  // for, while a non-empty string or list is a mistake and throws.
  if (!raw.truthy()) return std::nullopt;
  if (!raw.is_object()) throw ContractError("contract must be an object");
  Contract contract{.goal = trim(raw["goal"].text())};
  contract.inputs.merge(raw["inputs"]);
  for (const Json& entry : raw["outputs"].items()) contract.outputs.push_back(read_output(entry));
  for (const Json& entry : raw["acceptance"].items()) contract.acceptance.push_back(read_check(entry));
  contract.scope = read_scope(raw["scope"]);
  // `non_blank_texts` returns entries as they were written, so the trimming is done here.
  for (const std::string& entry : non_blank_texts(raw["evidence"])) contract.evidence.push_back(trim(entry));
  if (contract.outputs.empty()) {
    throw ContractError(
        "a contract with no declared outputs cannot be verified; declare at least one output or spawn without a "
        "contract");
  }
  return contract;
}

std::optional<Contract> merge(std::optional<Contract> base, const std::optional<Contract>& added) {
  // With one side absent the other is the answer, and with both absent `added` supplies the empty
  // result.
  if (!base || !added) return base ? base : added;
  for (ContractOutput output : added->outputs) {
    // Searched afresh for each added output, because the push_back below can move the vector's
    // storage and leave an older iterator dangling.
    const auto known = std::ranges::find(base->outputs, output.name, &ContractOutput::name);
    if (known == base->outputs.end()) {
      base->outputs.push_back(output);
    } else {
      // Carries the demand over before the whole entry is replaced: base required and added
      // optional stays required. Type and description come from the added entry.
      output.required |= known->required;
      *known = output;
    }
  }
  add_missing(base->acceptance, added->acceptance);
  add_missing(base->evidence, added->evidence);
  const ContractScope& scope = added->scope;
  // Scope values replace rather than join, and an unset one leaves the base alone: a base of 20
  // loops stays 20 when the added value is 0, and becomes 50 when it is 50.
  if (!scope.tools.empty()) base->scope.tools = scope.tools;
  if (!scope.paths.empty()) base->scope.paths = scope.paths;
  if (scope.max_loops != 0) base->scope.max_loops = scope.max_loops;
  if (scope.deadline_seconds != 0) base->scope.deadline_seconds = scope.deadline_seconds;
  base->goal = or_default(added->goal, base->goal);
  base->inputs.merge(added->inputs);
  return base;
}

}  // namespace qorvane::agents
