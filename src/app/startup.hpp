#pragma once

#include <functional>

#include "app/options.hpp"
#include "base/json.hpp"

namespace qorvane::app {

/// Binds the process to the account that the command line or the terminal names. Throws AccountError.
void choose_account(const Strings& arguments);

/// The home directory and the settings, with the launch's overrides: all that the editor protocol needs first.
void start_up_without_project(const Options& options);

/// What an interactive run and an execute task both need first: the home and project directories, the
/// settings, the sign-in and the extensions. `settled`, when given, runs as soon as the settings are in, before
/// the rest. Returns the sign-in record, which is empty when there is none.
Json start_up(const Options& options, const std::function<void()>& settled = {});

/// Whether the backend wants a sign-in that this record lacks.
bool lacks_sign_in(const Json& sign_in);

}  // namespace qorvane::app
