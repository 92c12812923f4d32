#pragma once

#include <functional>
#include <string>

#include "base/json.hpp"

/// The notice that the contract changed, for a web page attached to this instance: one unsolicited event, so that
/// the page need not poll. The files stay authoritative; a lost notice only delays the page until it reads them.
namespace qorvane::bridge::contracts {

/// Hands one event to whatever serves the attached page; false when it was not taken. By default (empty) the event
/// goes to this process's web bridge, and nowhere while none was started.
using NoticeSink = std::function<bool(const Json& event)>;
void set_notice_sink(NoticeSink sink);

/// The event for a change ("proposed", "agreed", "implemented", "verified") and the store's result.
Json contract_event(const std::string& change, const Json& result);
/// Announces a change; the same summary twice within a second is sent once. Never throws.
bool push(const std::string& change, const Json& result);

}  // namespace qorvane::bridge::contracts
