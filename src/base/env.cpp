/*
 * Guards the process environment with one mutex and hands out copies, since a pointer from
 * `getenv` may dangle once another thread sets or unsets the variable.
 */
#include "base/env.hpp"

#include <unistd.h>

#include <cstdlib>

#include "base/text.hpp"

namespace qorvane::env {
namespace {

std::mutex mutex;

}  // namespace

std::optional<std::string> find(const std::string& name) {
  const std::lock_guard lock(mutex);
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string get(const std::string& name, std::string_view fallback) {
  return or_default(find(name).value_or(""), fallback);
}

void set(const std::string& name, const std::string& value) {
  const std::lock_guard lock(mutex);
  setenv(name.c_str(), value.c_str(), 1);
}

void unset(const std::string& name) {
  const std::lock_guard lock(mutex);
  unsetenv(name.c_str());
}

Map snapshot() {
  const std::lock_guard lock(mutex);
  Map all;
  // `environ` ends with a null pointer. Should a name occur twice, `insert` keeps the first entry.
  for (char** entry = environ; *entry; ++entry) all.insert(split_once(*entry, "="));
  return all;
}

}  // namespace qorvane::env
