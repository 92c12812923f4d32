#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

/// The subset of JSON Schema that tool arguments are held to. A keyword of the wrong type is ignored.
namespace qorvane::runtime {

/// Converts scalars to the declared types where nothing is lost ("7" to 7, "yes" to true, a lone
/// value to a list). What cannot be converted stays, for validation to report.
Json coerce_arguments(Json args, const Json& schema);
/// Fails with the first violation, worded for the model.
Outcome validate_arguments(const Json& args, const Json& schema);

}  // namespace qorvane::runtime
