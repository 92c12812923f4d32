/*
 * Writes a contract out as the text block a child reads at the end of its task. `render` gathers
 * lines in a fixed order, from goal and inputs through outputs and checks to evidence and limits,
 * leaves out the headings of empty sections, and joins all at the end. The wording of a check has
 * to agree with what `verify` tests.
 */
#include "agents/contract/contract.hpp"
#include "base/utf8.hpp"

namespace qorvane::agents {
namespace {

// Gives the second half of a sentence whose subject is the output's name, which `check_line` puts
// in front.
std::string demand_of(const AcceptanceCheck& check) {
  switch (check.kind) {
    case CheckKind::file_exists:
      return "names a file that exists";
    case CheckKind::contains:
      return "contains " + check.value.literal();
    case CheckKind::matches:
      return fmt::format("matches /{}/", check.value.text());
    case CheckKind::min_length:
      return fmt::format("is at least {} characters", check.value.text());
    case CheckKind::json_object:
      return "parses as a JSON object";
    case CheckKind::line_ref:
      break;
  }
  // The fallback of 1 matches the floor in `citation_gap`. The value may also be the name of an
  // output that holds the count, and then that name is printed.
  return fmt::format("cites at least {} real path:line location(s)", check.value.truthy() ? check.value.text() : "1");
}

std::string check_line(const AcceptanceCheck& check) {
  const std::string condition =
      check.when["nonzero"].truthy() ? fmt::format("if {} is not 0: ", check.when["output"].text()) : "";
  return fmt::format("  check: {}{} {}", condition, check.output, demand_of(check));
}

std::string output_lines(const ContractOutput& output) {
  std::string text = fmt::format("  {}: {}", output.name, to_string(output.type));
  if (!output.required) text += " (optional)";
  if (!output.description.empty()) text += " - " + output.description;
  if (output.type == OutputType::file) text += "\n    submit the PATH; the file must exist when you finish";
  return text;
}

}  // namespace

std::string render(const Contract& contract) {
  Strings lines{"<contract>",
                "This is what you were hired to produce. It is checked mechanically when you finish, not read for "
                "tone."};
  if (!contract.goal.empty()) lines.push_back("Goal: " + contract.goal);
  if (!contract.inputs.empty()) lines.emplace_back("Inputs:");
  for (const auto& [name, value] : contract.inputs.members()) {
    // Strings go in bare, without JSON quotes; other values are dumped. Clipping keeps one large
    // input from swelling the task.
    lines.push_back(fmt::format("  {} = {}", name, clip(value.is_string() ? value.str() : value.dump(), 200, "…")));
  }
  lines.emplace_back("Outputs you must submit with task_complete(outputs={...}):");
  for (const ContractOutput& output : contract.outputs) lines.push_back(output_lines(output));
  for (const AcceptanceCheck& check : contract.acceptance) lines.push_back(check_line(check));
  if (!contract.evidence.empty()) {
    lines.emplace_back("Evidence required (a citation whose line does not exist fails the check):");
  }
  for (const std::string& entry : contract.evidence) lines.push_back("  - " + entry);
  if (!contract.scope.paths.empty()) lines.push_back("Stay inside: " + join(contract.scope.paths, ", "));
  if (contract.scope.max_loops != 0) lines.push_back(fmt::format("Budget: {} steps.", contract.scope.max_loops));
  lines.emplace_back("</contract>");
  return join(lines, "\n");
}

}  // namespace qorvane::agents
