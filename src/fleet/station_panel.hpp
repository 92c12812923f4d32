#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "fleet/station.hpp"
#include "ui/browser/records.hpp"

namespace qorvane::fleet {

/// The panel's command line: task, auto, suggest, bind, cancel and unstation on the selected row, and a close of a
/// terminal that runs only when "close confirm" follows a "close" that showed the same impact.
class StationCommands {
 public:
  StationCommands(StationService& service, std::string owner_id, AdmitContext context, TerminalFactory factory)
      : service_(service), owner_(std::move(owner_id)), context_(std::move(context)), factory_(std::move(factory)) {}
  ui::UIActionResult run(const ui::AssistantRequest& request);

 private:
  ui::UIActionResult close(const TerminalView& terminal, const std::string& tail);

  StationService& service_;
  const std::string owner_;
  const AdmitContext context_;
  const TerminalFactory factory_;
  std::mutex mutex_;
  /// The last close that waits for its confirmation: name, creation time, impact.
  std::optional<std::tuple<std::string, double, TerminalImpact>> armed_;
};

/// Runs the full-screen Station once for `owner_id`. Returns the outcome: "open" with the chosen row, or
/// "cancel" when the user left.
ui::UIOutcome show_station(StationService& service, const std::string& owner_id, const AdmitContext& context,
                           const TerminalFactory& create_terminal, const std::string& initial_key);

/// A terminal name made of an agent's name: runs of other characters become "-", at most 64 characters.
std::string terminal_name_for(const std::string& name, const std::string& id);

}  // namespace qorvane::fleet
