#pragma once

#include "base/text.hpp"
#include "memory/evidence/item.hpp"

namespace qorvane::memory {

/// Fingerprints the files that a tool call cites as "path", "path:LINE" or "path:START-END".
/// Throws ValueError or PrivateFileError, with a message for the model, at the first bad one.
Evidence resolve_evidence(const Strings& citations, const Path& cwd);

}  // namespace qorvane::memory
