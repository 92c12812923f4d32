#pragma once

#include "foundation/dataset.hpp"

/// The offline builders over what tool calls leave behind.
namespace qorvane::memory {

/// Tool-call samples, each once, split so that every class keeps its share.
foundation::dataset::Builder precheck_dataset();
/// A query with the file that was then opened, and the files that were passed over.
foundation::dataset::Builder rerank_dataset();
/// Each run's sequence of tool calls from the journal, labelled by how the run ended.
foundation::dataset::Builder stuck_dataset();

}  // namespace qorvane::memory
