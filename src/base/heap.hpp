#pragma once

#include <cstddef>

#include "base/event.hpp"

namespace qorvane {

/// Adds `bytes` of free space to the main thread's heap and brings its pages in on a thread of its own, so that
/// a start, which fills about that much of it, is not stopped by a page fault for each new page. The space lies
/// below a small block that is never freed, so the allocator hands it out as any free space and never trims it
/// away; the allocator's own settings are left as they are. Returns an event that is set once the pages are in,
/// or at once where there is nothing to bring in (an allocator of another kind, such as a sanitizer's).
Event warm_main_heap(size_t bytes);

}  // namespace qorvane
