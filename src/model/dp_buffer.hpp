#pragma once
// Scratch tables of one engine call or one worker. Engines and kernels never allocate
// tables of their own: every fill, traceback and gradient works in a buffer it is handed,
// so a worker aligning many pairs allocates only when a problem outgrows all earlier ones.
#include <array>
#include <cstdint>

#include "model/hugepage.hpp"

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

  static constexpr int kTableCount = 41;

  // Roles of hb_rows: the rolling rows of every sweep (previous and current row of M, X,
  // Y), and the last rows the reverse and the forward half pass of a split leave for the
  // split scan.
  enum HbRow : int {
    kSweepPrevM = 0, kSweepPrevX, kSweepPrevY, kSweepCurM, kSweepCurX, kSweepCurY,
    kReverseM, kReverseX, kReverseY, kForwardM, kForwardX, kForwardY,
  };
  HugePageVector<T>& hb_row(HbRow r) noexcept { return hb_rows[r]; }
  // The vector block pointers fill's row of pending Y values. It runs only at a base case,
  // when no split's rows are live, so it borrows the forward pass's X row.
  HugePageVector<T>& block_pending_row() noexcept { return hb_rows[kForwardX]; }
  // The striped pointers fill's Y direction codes of the current row. That fill never runs
  // the row kernels, whose substitution row (subst_row) it borrows.
  HugePageVector<T>& striped_ycode_row() noexcept { return subst_row; }

  // Calls f on every table in member order.
  template <class Fn>
  void for_each_table(Fn&& f) {
    f(H); f(VM); f(VX); f(VY); f(F); f(B);
    f(FM); f(FX); f(FY); f(BM); f(BX); f(BY);
    f(subst_profile); f(subst_row); f(striped_row); f(striped_profile);
    f(ptr_M); f(ptr_X); f(ptr_Y);
    f(cur_M); f(cur_X); f(cur_Y); f(prev_M); f(prev_X); f(prev_Y);
    for (auto& r : hb_rows) f(r);
    f(hb_dir); f(sweep_profile); f(sweep_row); f(pmax_ramp);
  }

  // Frees every table; the buffer stays usable. Cannot throw: each table is cleared
  // first, so shrink_to_fit only frees.
  void release() noexcept {
    for_each_table([](auto& v) {
      v.clear();
      if (v.capacity() != 0) v.shrink_to_fit();
    });
  }
};

}  // namespace vireon
