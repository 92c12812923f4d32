#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// The API contract that two agents agree on before building: an OpenAPI document and a lock file
/// of who proposed, agreed and implemented each operation, under `.qorvane/contract/`.
///
/// Every transition (load, change, save) holds one lock, against other threads and processes, so
/// that two agents working on the same contract at once lose neither change. Verification sends
/// its requests outside that lock and records the results from the files read again.
namespace qorvane::bridge::contracts {

/// Anything that cannot be done as asked; the message is shown to the caller as it is.
QORVANE_ERROR(ContractError, Error);

inline constexpr std::string_view contract_folder = ".qorvane/contract";
inline constexpr std::string_view spec_file = "openapi.json";
inline constexpr std::string_view lock_file = "contract.lock.json";

Path contract_dir(const Path& project);
Path spec_path(const Path& project);
Path lock_path(const Path& project);

struct Operation {
  std::string key;     ///< "GET /api/orders"
  std::string method;  ///< "get"
  std::string path;    ///< "/api/orders"
};
Operation normalize_operation(std::string_view operation);

/// The operation object as keys-sorted compact JSON, hashed; the first 32 hex digits.
std::string shape_fingerprint(const Json& definition);
/// One hash over each file's name as given and its bytes (or "\0<missing>").
std::string files_fingerprint(const Strings& files, const Path& project);
/// Canonical JSON: keys sorted at every level, no blanks, non-ASCII as itself.
std::string canonical_json(const Json& value);

struct Loaded {
  Json spec;
  Json lock;
};
Loaded load(const Path& project);
void save(Json& spec, Json& lock, const Path& project);

Json propose(std::string_view operation, const Json& definition, const std::string& actor, const std::string& note,
             const Path& project);
Json agree(std::string_view operation, const std::string& actor, const std::string& note, const Path& project);
Json implement(std::string_view operation, const std::string& actor, const Strings& files, const std::string& base_url,
               const std::string& note, const Path& project);
Json drift(bool mark, const Path& project);
Json verify(std::string_view operation, const std::string& base_url, const Path& project, Seconds timeout = 15s);
Json contract_status(const Path& project);
Json read(std::string_view operation, const std::string& state, const Path& project);
Json mock_response(std::string_view operation, const Path& project);

/// The problems of `value` against the small subset of JSON Schema the contract checks.
Strings schema_problems(const Json& value, const Json& schema, const std::string& location = "response");

}  // namespace qorvane::bridge::contracts
