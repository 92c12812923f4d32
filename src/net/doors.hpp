#pragma once

#include <cstdint>

/// Which listening ports are the program's own doors: every socket that an instance of this program
/// listens on (bridges, adoption endpoints, proxies, fronts) and the helpers' ports behind this process's
/// fronts. Nothing that reaches out on a user's behalf (the bridge's tunnel) may be pointed at one.
namespace qorvane::net {

/// While a front of this process stands before the helper on `port`.
void note_helper_port(uint16_t port);
void forget_helper_port(uint16_t port);

/// Notes a socket that this process listens on as a door. Every listener that `net` opens is noted, so that a
/// server of this process that is no door (a test's page server) tells apart from one.
void note_door(int listener);

/// Whether `port` is a helper port of this process, a door of this process, or a socket that another process
/// of this program's executable listens on.
bool program_door(uint16_t port);

}  // namespace qorvane::net
