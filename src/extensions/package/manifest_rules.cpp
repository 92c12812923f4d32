/*
 * Checks a manifest and orders version numbers. validate_manifest gathers faults as text for
 * validation_message to lay out, and stops early only when the value is no object or its schema is
 * unknown, since the other rules depend on both. check_compatibility uses the same version
 * ordering to compare the running program with the minimum a manifest asks for.
 */
#include "extensions/package/manifest_rules.hpp"

#include <variant>

#include "base/regex.hpp"
#include "extensions/manifest.hpp"

namespace qorvane::extensions {
namespace {

std::string quoted(const Json& value) { return value.is_string() ? fmt::format("'{}'", value.str()) : value.compact(); }

void check_required(const Json& manifest, Strings& faults) {
  for (const char* field : {"name", "version", "entrypoint"}) {
    const Json& value = manifest[field];
    if (value.is_null() || (value.is_string() && value.str().empty())) {
      faults.push_back(fmt::format("missing required field: {}", field));
    }
  }
  static const Regex semver(R"(\d+\.\d+\.\d+)");
  // A missing version is therefore reported twice, once as a missing field and once for its form.
  if (!manifest["version"].is_string() || !semver.match(manifest["version"].str())) {
    faults.emplace_back("version must look like semver (e.g. 1.0.0)");
  }
}

void check_capabilities(const Json& capabilities, Strings& faults) {
  if (capabilities.is_null()) return;
  if (!capabilities.is_array()) {
    faults.emplace_back("capabilities must be a list");
    return;
  }
  Strings unknown;
  for (const Json& each : capabilities.items()) {
    // An item that is not a string is listed among the unknown ones, so the message shows it too.
    if (!each.is_string() || !has_item(known_capabilities(), each.str())) unknown.push_back(each.text());
  }
  if (!unknown.empty()) {
    faults.push_back(
        fmt::format("unknown capabilities: {} (known: {})", join(unknown, ", "), join(known_capabilities(), ", ")));
  }
}

using Piece = std::variant<int64_t, std::string>;  // a number orders before any text

// "1.32.5b5" becomes 1, 32, "5b5". Against 1.32.5 the third piece is text and so higher than the
// number 5; against 1.33 the second piece decides, 32 below 33.
std::vector<Piece> version_key(std::string_view version) {
  std::vector<Piece> key;
  for (const std::string& piece : split(version, ".")) {
    // A piece for which parse_int gives no value stays text, and so sorts after any number.
    const auto number = is_digits(piece) ? parse_int(piece) : std::nullopt;
    key.push_back(number ? Piece(*number) : Piece(piece));
  }
  return key;
}

}  // namespace

const Strings& known_capabilities() {
  static const Strings known{"browser", "fs.read", "fs.write", "model", "network", "observe", "shell", "storage"};
  return known;
}

Strings validate_manifest(const Json& manifest, std::string_view directory_name) {
  if (!manifest.is_object()) return {"manifest is not a JSON object"};
  const Json& schema = manifest["schemaVersion"];
  if (schema != 1 && schema != 2) {
    return {fmt::format("unsupported schemaVersion: {} (expected 1 or 2)", quoted(schema))};
  }
  Strings faults;
  const Json& name = manifest["name"];
  if (!name.is_string() || !is_extension_name(name.str())) {
    faults.emplace_back("name must match [A-Za-z0-9][A-Za-z0-9_-]{0,63}");
  }
  // Compared as JSON values, so a name that is not a string never equals the directory's.
  if (!directory_name.empty() && name != Json(directory_name)) {
    faults.push_back(fmt::format("manifest name ({}) must match directory name ('{}')", quoted(name), directory_name));
  }
  // This holds for both schemas, but only when the field is present; its absence is a fault under
  // schema 2 alone.
  if (manifest.has("entrypoint") && manifest["entrypoint"] != "main.py") {
    faults.emplace_back("entrypoint must be 'main.py'");
  }
  // A schema 1 manifest may lack a version and an entrypoint; tool_prefix in scaffold.cpp relies
  // on that for its probe.
  if (schema == 2) check_required(manifest, faults);
  check_capabilities(manifest["capabilities"], faults);
  static const Regex prefix_rule(R"([a-z][a-z0-9_]{0,15}\.)");
  if (manifest.has("toolPrefix") &&
      !(manifest["toolPrefix"].is_string() && prefix_rule.full_match(manifest["toolPrefix"].str()))) {
    faults.emplace_back("toolPrefix must look like 'org.' (lower-case, dot-terminated)");
  }
  return faults;
}

std::string validation_message(const Strings& faults) {
  std::string message = "Manifest validation failed:";
  for (const std::string& fault : faults) message += "\n  " + fault;
  return message;
}

int compare_extension_versions(std::string_view left, std::string_view right) {
  // Vectors compare piece by piece and the shorter one is lower when all its pieces match, so 1.2
  // comes before 1.2.0.
  const auto ordering = version_key(left) <=> version_key(right);
  return ordering < 0 ? -1 : ordering > 0 ? 1 : 0;
}

Outcome check_compatibility(const Json& manifest, std::string_view program_version) {
  const std::string wanted = manifest["minCliVersion"].text();
  const std::string running = or_default(program_version, "0.0.0");
  // An empty minimum means no demand. With 1.10.0 wanted and 1.9.3 running, 10 is above 9 and the
  // check fails; an empty program version counts as 0.0.0.
  if (wanted.empty() || compare_extension_versions(wanted, running) <= 0) return Outcome::success();
  return Outcome::failure(fmt::format("Extension requires qorvane-cli >= {}, but this is v{}.", wanted, running));
}

std::string manifest_text(const Json& manifest) { return manifest.dump({.indent = 2}); }

}  // namespace qorvane::extensions
