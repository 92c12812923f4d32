#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

/// What a package's manifest must hold to be installed, and how versions of extensions compare.
namespace qorvane::extensions {

/// The capabilities a manifest may declare, sorted. Only "observe" is enforced; the rest are a disclosure.
const Strings& known_capabilities();

/// Every fault of the manifest, in a fixed order; empty when it may be installed. An empty `directory_name`
/// skips the comparison with the name.
Strings validate_manifest(const Json& manifest, std::string_view directory_name = {});
/// "Manifest validation failed:" and each fault on a line of its own.
std::string validation_message(const Strings& faults);

/// Negative, zero or positive. Dot-separated pieces: numbers by value, before any text piece at the same
/// place; a prefix orders first. So 1.10 is above 1.9, and 1.32.5b5 lies between 1.32.5 and 1.33.
int compare_extension_versions(std::string_view left, std::string_view right);

/// Fails with why this program is too old for the extension.
Outcome check_compatibility(const Json& manifest, std::string_view program_version);

/// The manifest as installers write it: two-space indentation, non-ASCII kept.
std::string manifest_text(const Json& manifest);

}  // namespace qorvane::extensions
