#include "extensions/release/settings.hpp"

#include "base/env.hpp"
#include "base/text.hpp"

namespace qorvane::extensions {

std::string update_mirror() { return trim_right(env::get("QORVANE_DOWNLOAD_BASE", QORVANE_DOWNLOAD_BASE), "/"); }

std::string enterprise_api() { return trim_right(env::get("QORVANE_ENTERPRISE_API", QORVANE_ENTERPRISE_API), "/"); }

std::string built_enterprise_api() { return trim_right(QORVANE_ENTERPRISE_API, "/"); }

std::string release_public_key() { return trim(env::get("QORVANE_RELEASE_PUBLIC_KEY", QORVANE_RELEASE_PUBLIC_KEY)); }

std::string policy_key_table() { return trim(env::get("QORVANE_POLICY_KEYS", QORVANE_POLICY_KEYS)); }

}  // namespace qorvane::extensions
