#pragma once
// Storage for every DP table: cache-line aligned blocks for small tables, 2 MiB aligned
// blocks advised as transparent huge pages for large ones (the fills walk tables of many
// megabytes row by row).
#include <cstddef>
#include <cstdint>
#include <vector>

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
