#pragma once

#include "foundation/dataset.hpp"

namespace qorvane::safety {

/// Gathers the redactor's samples, each distinct text once, as training data for a learned detector.
foundation::dataset::Builder redact_dataset();

}  // namespace qorvane::safety
