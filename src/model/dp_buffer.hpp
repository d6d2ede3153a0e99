#pragma once
// Scratch tables of one engine call or one worker. Engines and kernels never allocate
// tables of their own: every fill, traceback and gradient works in a buffer it is handed,
// so a worker aligning many pairs allocates only when a problem outgrows all earlier ones.
#include <array>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

#include "model/hugepage.hpp"
#include "model/soft_band_row.hpp"

namespace vireon {

template <class T>
struct DpBufferT {
  HugePageVector<T> H;
  HugePageVector<T> VM, VX, VY;
  HugePageVector<double> F, B;
  HugePageVector<double> FM, FX, FY, BM, BX, BY;
  HugePageVector<T> subst_profile;
  HugePageVector<T> subst_row;
  HugePageVector<T> striped_row;
  HugePageVector<T> striped_profile;
  HugePageVector<uint8_t> ptr_M, ptr_X, ptr_Y;
  HugePageVector<T> cur_M, cur_X, cur_Y;
  HugePageVector<T> prev_M, prev_X, prev_Y;
  // The linear-memory traceback's rows, by role (HbRow below).
  std::array<HugePageVector<T>, 12> hb_rows;
  HugePageVector<uint8_t> hb_dir;
  HugePageVector<T> sweep_profile;
  HugePageVector<T> sweep_row;
  HugePageVector<T> pmax_ramp;
  // The band's rows as the vector soft kernels read them (m + 1 entries), remade by every
  // banded forward-backward and soft gradient.
  HugePageVector<SoftBandRow> soft_band_rows;
  // The exact integer fill's rows (IntRow below), on 32-bit and on 16-bit lanes.
  std::array<HugePageVector<int32_t>, 6> int_rows;
  std::array<HugePageVector<int16_t>, 4> int16_rows;

  static constexpr int kTableCount = 52;

  // Roles of hb_rows: the rolling rows of every sweep (previous and current row of M, X,
  // Y), and the last rows the reverse and the forward half pass of a split leave for the
  // split scan.
  enum HbRow : int {
    kSweepPrevM = 0, kSweepPrevX, kSweepPrevY, kSweepCurM, kSweepCurX, kSweepCurY,
    kReverseM, kReverseX, kReverseY, kForwardM, kForwardX, kForwardY,
  };
  HugePageVector<T>& hb_row(HbRow r) noexcept { return hb_rows[r]; }
  // Roles of int_rows and int16_rows: the integer matrix and the striped profile, then H of
  // the previous and the current row, X and Y (the 16-bit fill keeps no Y row).
  enum IntRow : int { kIntMatrix = 0, kIntProfile, kIntPrevH, kIntCurH, kIntX, kIntY };
  enum Int16Row : int { kInt16Profile = 0, kInt16PrevH, kInt16CurH, kInt16X };
  // The vector block pointers fill's row of pending Y values. It runs only at a base case,
  // when no split's rows are live, so it borrows the forward pass's X row.
  HugePageVector<T>& block_pending_row() noexcept { return hb_rows[kForwardX]; }
  // The striped pointers fill's Y direction codes of the current row. That fill never runs
  // the row kernels, whose substitution row (subst_row) it borrows.
  HugePageVector<T>& striped_ycode_row() noexcept { return subst_row; }

  // Every member in member order (each array of rows as one entry).
  auto members() noexcept {
    return std::tie(H, VM, VX, VY, F, B, FM, FX, FY, BM, BX, BY,
                    subst_profile, subst_row, striped_row, striped_profile, ptr_M, ptr_X, ptr_Y,
                    cur_M, cur_X, cur_Y, prev_M, prev_X, prev_Y, hb_rows, hb_dir, sweep_profile,
                    sweep_row, pmax_ramp, soft_band_rows, int_rows, int16_rows);
  }

  // Calls f on every table in member order.
  template <class Fn>
  void for_each_table(Fn&& f) {
    std::apply([&](auto&... m) { (visit_tables(m, f), ...); }, members());
  }

  // Frees every table; the buffer stays usable. Cannot throw: each table is cleared
  // first, so shrink_to_fit only frees.
  void release() noexcept {
    for_each_table([](auto& v) {
      v.clear();
      if (v.capacity() != 0) v.shrink_to_fit();
    });
  }

 private:
  template <class V, std::size_t N, class Fn>
  static void visit_tables(std::array<V, N>& rows, Fn& f) {
    for (auto& r : rows) f(r);
  }
  template <class V, class Fn>
  static void visit_tables(V& table, Fn& f) {
    f(table);
  }
};

namespace dp_buffer_detail {
template <class V>
constexpr int tables_in(std::type_identity<V>) { return 1; }
template <class V, std::size_t N>
constexpr int tables_in(std::type_identity<std::array<V, N>>) { return static_cast<int>(N); }
template <class... M>
constexpr int tables_listed(std::type_identity<std::tuple<M&...>>) {
  return (tables_in(std::type_identity<M>{}) + ...);
}
}  // namespace dp_buffer_detail

// Every member is a table (all HugePageVector<X> have one size), so the buffer's size
// counts its tables, and members() (what for_each_table visits) must list that many: a
// table added to the buffer but not to members() or kTableCount stops the build.
template <class T>
constexpr bool dp_buffer_lists_every_table() {
  using B = DpBufferT<T>;
  using Listed = decltype(std::declval<B&>().members());
  return sizeof(B) == B::kTableCount * sizeof(HugePageVector<uint8_t>) &&
         dp_buffer_detail::tables_listed(std::type_identity<Listed>{}) == B::kTableCount;
}
static_assert(dp_buffer_lists_every_table<float>() && dp_buffer_lists_every_table<double>(),
              "DpBufferT: kTableCount, members() and the tables declared disagree");

}  // namespace vireon
