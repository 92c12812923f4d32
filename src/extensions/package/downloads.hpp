#pragma once

#include <string>

#include "base/clock.hpp"
#include "base/json.hpp"

/// Bounded reads of what the extension registries serve. No credentials go with them.
namespace qorvane::extensions {

inline constexpr size_t max_registry_bytes = 1024 * 1024;
inline constexpr size_t max_remote_archive_bytes = 10 * 1024 * 1024;

/// A registry document: an object with a list under `extensions`. Refused as soon as it passes 1 MiB.
/// Throws ValueError, or the HTTP client's error.
Json fetch_registry_json(const std::string& url);

/// An archive, shown with the download meter and refused as soon as it passes 10 MiB. Redirects are followed within
/// those limits, each hop to http or https (only https with `https_only`). Throws ValueError, Interrupted on Ctrl+C,
/// or the HTTP client's error.
std::string download_archive(const std::string& url, bool https_only = false);

/// `url` as it may be stored or shown: without user information, and with the value of every query parameter
/// replaced by "…" (the names stay). The download itself uses the address as typed.
std::string shown_address(std::string_view url);
/// As `shown_address` for the `url:` source label of an install; any other label as it is.
std::string shown_source(std::string_view label);

/// The body of a JSON answer of the community registry, whole. Throws on an error status.
Json request_json(const std::string& method, const std::string& url, Seconds timeout);

}  // namespace qorvane::extensions
