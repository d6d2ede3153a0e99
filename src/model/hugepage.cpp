/*
 * Allocates and frees the raw blocks behind DP tables: blocks under 2 MiB get cache-line
 * alignment, larger ones 2 MiB alignment and huge page advice. Freeing derives the alignment from
 * the byte count, so the same count must come back.
 */
#include "model/hugepage.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace vireon {

bool hugepage_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("VIREON_HUGEPAGE");
    // Unset, or any text not beginning with '0', enables advice; the static keeps the first answer
    // for the whole process.
    return v == nullptr || v[0] != '0';
  }();
  return enabled;
}

namespace hugepage_detail {

void* allocate_bytes(std::size_t bytes) {
#ifdef VIREON_TEST_HOOKS
  alloc_hooks::allocations.fetch_add(1, std::memory_order_relaxed);
  if (alloc_hooks::fail_in.load(std::memory_order_relaxed) > 0 &&
      alloc_hooks::fail_in.fetch_sub(1, std::memory_order_relaxed) == 1)
    throw std::bad_alloc();
#endif
  if (bytes < kThreshold) return ::operator new(bytes, std::align_val_t(kSmallAlign));
  void* p = ::operator new(bytes, std::align_val_t(kLargeAlign));
#ifdef MADV_HUGEPAGE
  // Advice only: a refusal leaves an ordinary block, which works the same.
  if (hugepage_enabled()) (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return p;
}

void deallocate_bytes(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kThreshold)
    ::operator delete(p, std::align_val_t(kSmallAlign));
  else
    ::operator delete(p, std::align_val_t(kLargeAlign));
}

}  // namespace hugepage_detail
}  // namespace vireon
