#include "extensions/release/settings.hpp"

#include "base/env.hpp"
#include "base/text.hpp"

namespace qorvane::extensions {

std::string update_mirror() { return trim_right(env::get("QORVANE_DOWNLOAD_BASE", QORVANE_DOWNLOAD_BASE), "/"); }

std::string enterprise_api() { return trim_right(env::get("QORVANE_ENTERPRISE_API", QORVANE_ENTERPRISE_API), "/"); }

std::string built_enterprise_api() { return trim_right(QORVANE_ENTERPRISE_API, "/"); }

namespace {

/// The key a test build may be given in the environment; a release build trusts only what it was built with.
std::string built_key(const char* variable, const char* built) {
#ifdef QORVANE_KEYS_FROM_ENVIRONMENT
  return trim(env::get(variable, built));
#else
  (void)variable;
  return trim(built);
#endif
}

}  // namespace

std::string release_public_key() { return built_key("QORVANE_RELEASE_PUBLIC_KEY", QORVANE_RELEASE_PUBLIC_KEY); }

std::string policy_key_table() { return built_key("QORVANE_POLICY_KEYS", QORVANE_POLICY_KEYS); }

}  // namespace qorvane::extensions
