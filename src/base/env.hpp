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
/// True for "1", "true", "yes" and "on", in any case.
bool flag(const std::string& name);
void set(const std::string& name, const std::string& value);
void unset(const std::string& name);
Map snapshot();
/// Replaces `$NAME` and `${NAME}`; unknown names stay as written.
std::string expand(std::string_view text);

}  // namespace qorvane::env
