#pragma once

#include <string_view>
#include <vector>

#include "foundation/dataset.hpp"
#include "memory/memories/store.hpp"

/// Logs the store's writes, deletions and searches while `QORVANE_MEM_SIGNALS` is on.
namespace qorvane::memory::mem_signals {

void on_write(const MemoryDraft& draft, bool is_update);
void on_delete(std::string_view name);
void on_search(std::string_view query, const std::vector<MemoryHit>& hits);

/// Labels each logged write by whether the memory was kept or deleted within a day.
foundation::dataset::Builder salience_dataset();

}  // namespace qorvane::memory::mem_signals
