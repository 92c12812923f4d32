#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// What a sub-agent was hired to produce, and the mechanical test of whether it did.
namespace qorvane::agents {

/// A contract that cannot be verified: its author's mistake, never a verdict.
QORVANE_ERROR(ContractError, ValueError);

/// The values of `AgentInfo::stage`.
namespace stage {
inline constexpr const char* running = "running";
inline constexpr const char* returned = "returned";
inline constexpr const char* verified = "verified";
inline constexpr const char* rejected = "rejected";
inline constexpr const char* waiting_parent = "waiting_parent";
inline constexpr const char* done = "done";
inline constexpr const char* failed = "failed";
}  // namespace stage

enum class OutputType { string, file, object, array, number, boolean };
enum class CheckKind { file_exists, contains, matches, min_length, json_object, line_ref };
std::string_view to_string(OutputType type);

struct ContractOutput {
  std::string name;
  OutputType type = OutputType::string;
  bool required = true;
  std::string description;
};

struct AcceptanceCheck {
  CheckKind kind = CheckKind::file_exists;
  std::string output;
  Json value;
  /// Null, or `{output, nonzero}`: the check is in force only while that output is not zero.
  Json when;

  bool operator==(const AcceptanceCheck&) const = default;
};

/// Only `paths` is enforced, by the file tools. Zero and empty mean no limit.
struct ContractScope {
  Strings tools;
  Strings paths;
  int64_t max_loops = 0;
  int64_t deadline_seconds = 0;
};

struct Contract {
  std::string goal;
  Json inputs = Json::object();         ///< shown, never tested
  std::vector<ContractOutput> outputs;  ///< at least one
  std::vector<AcceptanceCheck> acceptance;
  Strings evidence;  ///< any entry demands a real citation
  ContractScope scope;

  /// The stored form, which `normalize` reads back.
  Json to_json() const;
  Strings output_names() const;
};

struct Verdict {
  Strings gaps;  ///< what is missing, in words the child could act on
  int checked = 0;

  bool ok() const { return gaps.empty(); }
  Json to_json() const { return Json::object({{"ok", ok()}, {"gaps", gaps}, {"checked", checked}}); }
};

/// Reads what a caller wrote. No value when that is absent or empty. Throws ContractError.
std::optional<Contract> normalize(const Json& raw);
/// The union of a role's mandatory contract with a caller's, which can add demands but drop none.
std::optional<Contract> merge(std::optional<Contract> base, const std::optional<Contract>& added);
/// The block that ends a child's task.
std::string render(const Contract& contract);
/// Tests a submission against the workspace. Relative paths resolve against `cwd`.
Verdict verify(const Contract& contract, const Json& submitted, const Path& cwd);

}  // namespace qorvane::agents
