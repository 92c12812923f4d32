#pragma once

#include <string>

#include "base/error.hpp"
#include "ui/question.hpp"

/// The approvals that a turn asks for, with the standing ones that the user has given. True means go ahead.
namespace qorvane::ui {

/// A command that deletes, or runs destructive git, always asks, however it is spelled.
bool request_command_approval(const std::string& command, const std::string& reason);
/// Asks whatever has been approved before, and offers no "always".
bool request_confirmation(const std::string& action, const std::string& reason);
bool request_file_write_approval(const std::string& path, const std::string& diff_preview, const std::string& reason);
bool request_file_delete_approval(const std::string& path, const std::string& preview, const std::string& reason);

/// Whether a command that the user typed, or a remote peer sent, may run; if not, the text to show.
Outcome authorize_direct_command(const std::string& command, bool remote_source = false);

}  // namespace qorvane::ui
