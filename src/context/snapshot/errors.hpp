#pragma once

#include "base/error.hpp"

namespace qorvane::context {

/// Every failure of the snapshot store but a bad argument, which is a ValueError.
QORVANE_ERROR(ContextSnapshotError, Error);
QORVANE_ERROR(ContextSnapshotNotFound, ContextSnapshotError);
QORVANE_ERROR(ContextSnapshotCorrupt, ContextSnapshotError);
/// A link or a special file where a file or directory of the store belongs.
QORVANE_ERROR(ContextSnapshotSecurityError, ContextSnapshotError);
QORVANE_ERROR(ContextSnapshotSerializationError, ContextSnapshotError);

}  // namespace qorvane::context
