#pragma once

namespace qorvane::bridge::storage {

/// The `storage.*` tools and `file_push`.
void register_storage_tools();

}  // namespace qorvane::bridge::storage
