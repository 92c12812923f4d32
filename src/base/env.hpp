#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

/// The process's environment, behind one lock. Never call getenv or setenv directly.
namespace qorvane::env {

using Map = std::map<std::string, std::string>;

std::optional<std::string> find(const std::string& name);
/// The value, or `fallback` when the variable is unset or empty.
std::string get(const std::string& name, std::string_view fallback = {});
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
Map snapshot();

}  // namespace qorvane::env
