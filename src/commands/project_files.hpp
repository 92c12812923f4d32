#pragma once

/// The files under `.qorvane/` with which the user customises the agent for one project.
namespace qorvane::commands {

/// Writes the default of each file that is missing, and trusts the executable ones that are untouched.
void ensure_files_exist();
/// Whether the project's prompt template is not this version's default.
bool prompt_template_differs();
/// Deletes the files, after the policy and the user's approval. False when that was refused.
bool delete_default_files();

}  // namespace qorvane::commands
