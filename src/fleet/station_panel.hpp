#pragma once

#include <optional>
#include <string>

#include "fleet/station.hpp"
#include "ui/browser/records.hpp"

namespace qorvane::fleet {

/// Runs the full-screen Station once for `owner_id`. Returns the outcome: "open" with the chosen row, or
/// "cancel" when the user left.
ui::UIOutcome show_station(StationService& service, const std::string& owner_id, const AdmitContext& context,
                           const TerminalFactory& create_terminal, const std::string& initial_key);

/// A terminal name made of an agent's name: runs of other characters become "-", at most 64 characters.
std::string terminal_name_for(const std::string& name, const std::string& id);

}  // namespace qorvane::fleet
