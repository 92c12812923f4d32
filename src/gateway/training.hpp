#pragma once

namespace qorvane::gateway {

/// Whether calls are captured locally: the setting `training_local`, read again at most every 5 s.
bool local_training_enabled();
/// Makes the next question read the setting again.
void invalidate_local_training_cache();

}  // namespace qorvane::gateway
