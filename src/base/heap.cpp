#include "base/heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/thread.hpp"

namespace qorvane {
namespace {

/// Below the smallest bar for blocks of their own that the allocator starts with, so that each comes from the heap.
constexpr size_t piece_size = 64 << 10;
constexpr size_t most_pieces = 64;

uintptr_t heap_top() { return reinterpret_cast<uintptr_t>(sbrk(0)); }

}  // namespace

Event warm_main_heap(size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // Kept as a pointer, so that the pages are named by one (a pointer made from a number hides what it points into).
  char* const top = static_cast<char*>(sbrk(0));
  char* const first_page = top - (reinterpret_cast<uintptr_t>(top) & (page - 1));
  const auto before = reinterpret_cast<uintptr_t>(first_page);
  std::array<void*, most_pieces> pieces{};
  const size_t count = std::min(most_pieces, (bytes + piece_size - 1) / piece_size);
  for (size_t at = 0; at < count; ++at) pieces[at] = std::malloc(piece_size);
  // Between the pieces and the heap's top, so that the space they leave is never merged into the top, which the
  // allocator gives back to the system once enough of it is free. As large as a piece, so that no smaller free
  // block elsewhere holds it; only its first page is ever written. Kept where a leak checker can see it.
  static void* const fence = std::malloc(piece_size);
  for (size_t at = 0; at < count; ++at) std::free(pieces[at]);
  const auto fence_at = reinterpret_cast<uintptr_t>(fence);
  const bool above_pieces = count > 0 && fence_at > reinterpret_cast<uintptr_t>(pieces[count - 1]);
  if (!above_pieces || fence_at <= before || fence_at > heap_top()) {
    const Event none;
    none.set();
    return none;
  }
  // Bringing a page in leaves what it holds alone, so this may run while the allocator hands the space out.
  const uintptr_t end = fence_at & ~(page - 1);
  return run_in_background("heap-warm",
                           [first_page, size = end - before] { madvise(first_page, size, MADV_POPULATE_WRITE); });
}

}  // namespace qorvane
