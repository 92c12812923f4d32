#pragma once

#include <string>

#include "base/error.hpp"
#include "base/files.hpp"

/// The files a workflow is made of (a graph, a team, an include, an agent's prompt) go to models: their text becomes
/// tasks, prompts and the diagnostics the model reads. So they are read as the model's own reads are, whoever started
/// the workflow: through the private-file rules, and never a file that reading would ask about (credential material,
/// or a link to it).
namespace qorvane::workflow {

/// Whether `path` (relative to the working directory) may be read as a workflow's file, with the reason when not.
Outcome check_source_file(const Path& path);
/// Its text. Throws `ValueError` for a file that `check_source_file` refuses, and what reading throws.
std::string read_source_file(const Path& path);

}  // namespace qorvane::workflow
