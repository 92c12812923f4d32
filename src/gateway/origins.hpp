#pragma once

#include <string_view>

/// The maker's own HTTPS origins. They are fixed when the program is built; see cmake/areas/gateway.cmake.
namespace qorvane::gateway {

/// The main site: the default gateway, and where a sign-in is checked.
extern const std::string_view QORVANE_BASE;
/// Where the device sign-in happens.
extern const std::string_view ACCOUNTS_BASE;
/// The web product, which also serves the account's shared storage.
extern const std::string_view OMBREL_BASE;

/// Whether the product's credentials may go there. Scheme, host and port must be written exactly so.
bool is_official_origin(std::string_view origin);
/// True in a build that was given no real origins: it has no official service to default to.
bool origins_are_placeholders();

}  // namespace qorvane::gateway
