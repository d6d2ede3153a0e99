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
  std::array<HugePageVector<T>, 12> hb_rows;
  HugePageVector<uint8_t> hb_dir;
  HugePageVector<T> sweep_profile;
  HugePageVector<T> sweep_row;
  HugePageVector<T> pmax_ramp;

  static constexpr int kTableCount = 41;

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
