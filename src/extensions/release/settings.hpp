#pragma once

#include <string>

/// The build's release settings. The environment variable of the same name overrides each; the two keys only in a
/// test build.
namespace qorvane::extensions {

/// `QORVANE_DOWNLOAD_BASE`, without a trailing "/".
std::string update_mirror();
/// `QORVANE_ENTERPRISE_API`, without a trailing "/".
std::string enterprise_api();
/// The organisation service this build was made for, whatever the environment says.
std::string built_enterprise_api();
/// `QORVANE_RELEASE_PUBLIC_KEY`: base64 of the raw key or its DER form; empty when the build has none.
std::string release_public_key();
/// `QORVANE_POLICY_KEYS`: "kid=base64" pairs joined by ";".
std::string policy_key_table();

}  // namespace qorvane::extensions
