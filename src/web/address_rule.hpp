#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

/// Which addresses a page may be fetched from or navigated to. The rule holds for what a name
/// resolves to and for every redirect, not only for the text of the address.
namespace qorvane::web {

enum class AddressClass { public_address, loopback, private_address, link_local, metadata, unspecified };

AddressClass classify(const sockaddr& address);
/// Whether the rule lets a connection reach that address; loopback only with `allow_local`, and never a port
/// that is one of the program's own doors (`net::program_door`), which would take the connection for the
/// account's own.
bool address_allowed(const sockaddr& address, bool allow_local);

/// Empty when the address may be used: http or https, a host that resolves, and no resolved address
/// that the rule refuses. Otherwise the reason, fit to show.
std::string check_url(std::string_view url, bool allow_local);

}  // namespace qorvane::web
