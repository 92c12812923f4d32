#pragma once

#include <string>

/// This machine, as the gateway and the sign-in see it.
namespace qorvane::gateway {

/// "" when it cannot be read.
std::string host_name();
/// The operating system: "Linux".
std::string host_label();
/// "<host name> (<host label>)", at most 60 characters; "" without a host name.
std::string device_name();
/// Opens an http(s) URL in the user's browser. False on any failure.
bool open_external_url(const std::string& url);

}  // namespace qorvane::gateway
