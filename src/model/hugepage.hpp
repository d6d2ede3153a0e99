#pragma once
// Storage for every DP table: cache-line aligned blocks for small tables, 2 MiB aligned
// blocks advised as transparent huge pages for large ones (the fills walk tables of many
// megabytes row by row).
#include <cstddef>
#include <cstdint>
#include <vector>
#ifdef VIREON_TEST_HOOKS
#include <atomic>
#endif

namespace vireon {

// Process-wide switch, read from VIREON_HUGEPAGE once, at the first large allocation.
bool hugepage_enabled();

namespace hugepage_detail {
inline constexpr std::size_t kThreshold = 2097152;   // 2 MiB
inline constexpr std::size_t kSmallAlign = 64;
inline constexpr std::size_t kLargeAlign = 2097152;
void* allocate_bytes(std::size_t bytes);
void deallocate_bytes(void* p, std::size_t bytes) noexcept;
}  // namespace hugepage_detail

#ifdef VIREON_TEST_HOOKS
// C++ test builds only: every table allocation is counted, and a test can make the k-th
// allocation from now fail with std::bad_alloc (fail_in = k; 0 means never), so that the
// tests can count what an operation allocates and throw at each allocation in turn.
namespace alloc_hooks {
inline std::atomic<int64_t> allocations{0};
inline std::atomic<int64_t> fail_in{0};
}  // namespace alloc_hooks
#endif

template <class T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    return static_cast<T*>(hugepage_detail::allocate_bytes(count * sizeof(T)));
  }
  // The alignment is recomputed from the count (the vector passes its capacity), so a
  // block is always released with the alignment it was allocated with.
  void deallocate(T* p, std::size_t count) noexcept {
    hugepage_detail::deallocate_bytes(p, count * sizeof(T));
  }
  std::size_t max_size() const noexcept {
    return static_cast<std::size_t>(INT64_MAX) / sizeof(T);
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept { return true; }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

// Grows a table to at least count elements; tables never shrink by use.
template <class V>
inline void grow_to(V& v, std::size_t count) {
  if (v.size() < count) v.resize(count);
}

}  // namespace vireon
