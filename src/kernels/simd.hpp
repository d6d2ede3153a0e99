// Thin 128-bit vector layer shared by every vector kernel.
//
// Kernels are written once against the types and functions below; each
// instruction set has its own namespace (simd::sse2 on x86-64, simd::neon on
// AArch64) and simd::native names the one this build runs as vector level 0.
//
// Rules every function here keeps, so that kernels stay bit-identical to the
// scalar DP code:
//   * add/sub/mul/div are single IEEE operations, each rounded on its own; there is
//     no fused multiply-add and nothing that lets the compiler contract (a product
//     passes an optimisation barrier before anything can add to it).
//   * comparisons are the ordered IEEE comparisons (false when a NaN is
//     involved), returning a lane mask of all ones / all zeros.
//   * a maximum is always the compare-greater + select with a fixed operand
//     order (`max_first`: keep the first operand, replace it only by a strictly
//     greater second one), never a library or IEEE (maxNum) max, so ties, NaN
//     and signed zeros resolve exactly as in the scalar code. On SSE2 it is one
//     MAXPS/MAXPD with swapped operands, whose per-lane definition is exactly
//     that select; NEON's FMAX is an IEEE max and is not used.
//   * loads and stores are unaligned.
// Everything is inline and stateless: nothing here runs at load time.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(_M_X64)
#include <emmintrin.h>
#define VIREON_SIMD_SSE2 1
#elif defined(__aarch64__)
#include <arm_neon.h>
#define VIREON_SIMD_NEON 1
#else
#error "vireon: the vector layer supports x86-64 (SSE2) and AArch64 (NEON) only"
#endif

namespace vireon::simd {

#if defined(VIREON_SIMD_SSE2)
namespace sse2 {

// ---- types ---------------------------------------------------------------

struct f64x2;
struct f32x4;

// Lane masks: every lane is all ones (true) or all zeros (false).
struct m64x2 {
  __m128d v;
};
struct m32x4 {
  __m128 v;
};

struct f64x2 {
  using value_type = double;
  using mask_type = m64x2;
  static constexpr int lanes = 2;
  __m128d v;

  static f64x2 load(const double* p) { return {_mm_loadu_pd(p)}; }
  static f64x2 set1(double x) { return {_mm_set1_pd(x)}; }
  // Lanes in index order: lane 0 first.
  static f64x2 set(double l0, double l1) { return {_mm_set_pd(l1, l0)}; }
  static f64x2 zero() { return {_mm_setzero_pd()}; }
  static f64x2 neg_inf() { return set1(-std::numeric_limits<double>::infinity()); }
};

struct f32x4 {
  using value_type = float;
  using mask_type = m32x4;
  static constexpr int lanes = 4;
  __m128 v;

  static f32x4 load(const float* p) { return {_mm_loadu_ps(p)}; }
  static f32x4 set1(float x) { return {_mm_set1_ps(x)}; }
  static f32x4 set(float l0, float l1, float l2, float l3) { return {_mm_set_ps(l3, l2, l1, l0)}; }
  static f32x4 zero() { return {_mm_setzero_ps()}; }
  static f32x4 neg_inf() { return set1(-std::numeric_limits<float>::infinity()); }
};

// ---- memory --------------------------------------------------------------

inline f64x2 load(const double* p) { return f64x2::load(p); }
inline f32x4 load(const float* p) { return f32x4::load(p); }
inline void store(double* p, f64x2 a) { _mm_storeu_pd(p, a.v); }
inline void store(float* p, f32x4 a) { _mm_storeu_ps(p, a.v); }

// ---- arithmetic ----------------------------------------------------------

inline f64x2 add(f64x2 a, f64x2 b) { return {_mm_add_pd(a.v, b.v)}; }
inline f32x4 add(f32x4 a, f32x4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline f64x2 sub(f64x2 a, f64x2 b) { return {_mm_sub_pd(a.v, b.v)}; }
inline f32x4 sub(f32x4 a, f32x4 b) { return {_mm_sub_ps(a.v, b.v)}; }

// ---- comparisons (ordered: false on NaN) ---------------------------------

inline m64x2 cmpgt(f64x2 a, f64x2 b) { return {_mm_cmpgt_pd(a.v, b.v)}; }
inline m32x4 cmpgt(f32x4 a, f32x4 b) { return {_mm_cmpgt_ps(a.v, b.v)}; }
inline m64x2 cmpge(f64x2 a, f64x2 b) { return {_mm_cmpge_pd(a.v, b.v)}; }
inline m32x4 cmpge(f32x4 a, f32x4 b) { return {_mm_cmpge_ps(a.v, b.v)}; }
inline m64x2 cmplt(f64x2 a, f64x2 b) { return {_mm_cmplt_pd(a.v, b.v)}; }
inline m32x4 cmplt(f32x4 a, f32x4 b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline m64x2 cmple(f64x2 a, f64x2 b) { return {_mm_cmple_pd(a.v, b.v)}; }
inline m32x4 cmple(f32x4 a, f32x4 b) { return {_mm_cmple_ps(a.v, b.v)}; }
inline m64x2 cmpeq(f64x2 a, f64x2 b) { return {_mm_cmpeq_pd(a.v, b.v)}; }
inline m32x4 cmpeq(f32x4 a, f32x4 b) { return {_mm_cmpeq_ps(a.v, b.v)}; }

// ---- masks ---------------------------------------------------------------

inline m64x2 and_(m64x2 a, m64x2 b) { return {_mm_and_pd(a.v, b.v)}; }
inline m32x4 and_(m32x4 a, m32x4 b) { return {_mm_and_ps(a.v, b.v)}; }
inline m64x2 or_(m64x2 a, m64x2 b) { return {_mm_or_pd(a.v, b.v)}; }
inline m32x4 or_(m32x4 a, m32x4 b) { return {_mm_or_ps(a.v, b.v)}; }
// a and not b
inline m64x2 andnot(m64x2 a, m64x2 b) { return {_mm_andnot_pd(b.v, a.v)}; }
inline m32x4 andnot(m32x4 a, m32x4 b) { return {_mm_andnot_ps(b.v, a.v)}; }
inline m64x2 not_(m64x2 a) { return {_mm_xor_pd(a.v, _mm_castsi128_pd(_mm_set1_epi32(-1)))}; }
inline m32x4 not_(m32x4 a) { return {_mm_xor_ps(a.v, _mm_castsi128_ps(_mm_set1_epi32(-1)))}; }

// Bit l of the result is lane l of the mask.
inline int movemask(m64x2 a) { return _mm_movemask_pd(a.v); }
inline int movemask(m32x4 a) { return _mm_movemask_ps(a.v); }
inline bool any(m64x2 a) { return movemask(a) != 0; }
inline bool any(m32x4 a) { return movemask(a) != 0; }
inline bool all(m64x2 a) { return movemask(a) == 3; }
inline bool all(m32x4 a) { return movemask(a) == 15; }

// mask ? a : b, lane by lane (pure bit select: signed zeros and NaN payloads kept).
inline f64x2 select(m64x2 m, f64x2 a, f64x2 b) {
  return {_mm_or_pd(_mm_and_pd(m.v, a.v), _mm_andnot_pd(m.v, b.v))};
}
inline f32x4 select(m32x4 m, f32x4 a, f32x4 b) {
  return {_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))};
}

// ---- lane moves ----------------------------------------------------------

// Lane l of the result is lane l-1 of a for l >= 1; lane 0 is x.
inline f64x2 shift_up(f64x2 a, double x) { return {_mm_unpacklo_pd(_mm_set_sd(x), a.v)}; }
inline f32x4 shift_up(f32x4 a, float x) {
  __m128 s = _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(a.v), 4));
  return {_mm_move_ss(s, _mm_set_ss(x))};
}

template <int L>
inline double get_lane(f64x2 a) {
  static_assert(L >= 0 && L < 2);
  if constexpr (L == 0) {
    return _mm_cvtsd_f64(a.v);
  } else {
    return _mm_cvtsd_f64(_mm_unpackhi_pd(a.v, a.v));
  }
}
template <int L>
inline float get_lane(f32x4 a) {
  static_assert(L >= 0 && L < 4);
  return _mm_cvtss_f32(_mm_shuffle_ps(a.v, a.v, _MM_SHUFFLE(L, L, L, L)));
}
template <int L>
inline f64x2 set_lane(f64x2 a, double x) {
  static_assert(L >= 0 && L < 2);
  if constexpr (L == 0) {
    return {_mm_move_sd(a.v, _mm_set_sd(x))};
  } else {
    return {_mm_unpacklo_pd(a.v, _mm_set_sd(x))};
  }
}
template <int L>
inline f32x4 set_lane(f32x4 a, float x) {
  static_assert(L >= 0 && L < 4);
  alignas(16) float t[4];
  _mm_store_ps(t, a.v);
  t[L] = x;
  return {_mm_load_ps(t)};
}

// ---- direction codes -----------------------------------------------------

// Stores the lanes of a vector of small non-negative integer values
// (direction codes 0..3 held as T) as one byte per lane.
inline void store_u8(uint8_t* dst, f64x2 codes) {
  __m128i i = _mm_cvttpd_epi32(codes.v);
  dst[0] = static_cast<uint8_t>(_mm_cvtsi128_si32(i));
  dst[1] = static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(i, 4)));
}
inline void store_u8(uint8_t* dst, f32x4 codes) {
  __m128i i = _mm_cvttps_epi32(codes.v);
  __m128i w = _mm_packs_epi32(i, i);
  __m128i b = _mm_packus_epi16(w, w);
  int32_t word = _mm_cvtsi128_si32(b);
  std::memcpy(dst, &word, 4);
}


// ---- products, quotients and bit patterns (double lanes) -------------------

// A product is rounded on its own: the empty asm hides it from the optimiser, so it can
// never be fused into a following add, whatever the contraction flags say.
inline f64x2 mul(f64x2 a, f64x2 b) {
  __m128d p = _mm_mul_pd(a.v, b.v);
  __asm__("" : "+x"(p));
  return {p};
}
inline f64x2 div(f64x2 a, f64x2 b) { return {_mm_div_pd(a.v, b.v)}; }
// Bitwise and / or of the 64-bit patterns, and logical shifts of each lane's pattern.
inline f64x2 bits_and(f64x2 a, f64x2 b) { return {_mm_and_pd(a.v, b.v)}; }
inline f64x2 bits_or(f64x2 a, f64x2 b) { return {_mm_or_pd(a.v, b.v)}; }
template <int N>
inline f64x2 bits_shl(f64x2 a) {
  return {_mm_castsi128_pd(_mm_slli_epi64(_mm_castpd_si128(a.v), N))};
}
template <int N>
inline f64x2 bits_shr(f64x2 a) {
  return {_mm_castsi128_pd(_mm_srli_epi64(_mm_castpd_si128(a.v), N))};
}
// Sum of the 64-bit patterns as integers (wrapping).
inline f64x2 bits_add(f64x2 a, f64x2 b) {
  return {_mm_castsi128_pd(_mm_add_epi64(_mm_castpd_si128(a.v), _mm_castpd_si128(b.v)))};
}
// a where the mask holds, +0 elsewhere (one AND, where a select takes three).
inline f64x2 masked(m64x2 m, f64x2 a) { return {_mm_and_pd(m.v, a.v)}; }

// ---- operators -----------------------------------------------------------

inline f64x2 operator+(f64x2 a, f64x2 b) { return add(a, b); }
inline f32x4 operator+(f32x4 a, f32x4 b) { return add(a, b); }
inline f64x2 operator-(f64x2 a, f64x2 b) { return sub(a, b); }
inline f32x4 operator-(f32x4 a, f32x4 b) { return sub(a, b); }
inline f64x2 operator*(f64x2 a, f64x2 b) { return mul(a, b); }
inline f64x2 operator/(f64x2 a, f64x2 b) { return div(a, b); }

// ---- int32 lanes -----------------------------------------------------------
//
// Four signed 32-bit lanes, for fills whose values are known to be exact integers.
// Integer arithmetic wraps; the callers keep every value far inside the range.
struct mi32x4 {
  __m128i v;
};
struct i32x4 {
  using value_type = int32_t;
  using mask_type = mi32x4;
  static constexpr int lanes = 4;
  __m128i v;

  static i32x4 load(const int32_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
  static i32x4 set1(int32_t x) { return {_mm_set1_epi32(x)}; }
  static i32x4 zero() { return {_mm_setzero_si128()}; }
};

inline i32x4 load(const int32_t* p) { return i32x4::load(p); }
inline void store(int32_t* p, i32x4 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
inline i32x4 add(i32x4 a, i32x4 b) { return {_mm_add_epi32(a.v, b.v)}; }
inline i32x4 sub(i32x4 a, i32x4 b) { return {_mm_sub_epi32(a.v, b.v)}; }
inline mi32x4 cmpgt(i32x4 a, i32x4 b) { return {_mm_cmpgt_epi32(a.v, b.v)}; }
inline mi32x4 cmpeq(i32x4 a, i32x4 b) { return {_mm_cmpeq_epi32(a.v, b.v)}; }
inline int movemask(mi32x4 a) { return _mm_movemask_ps(_mm_castsi128_ps(a.v)); }
inline bool any(mi32x4 a) { return movemask(a) != 0; }
inline i32x4 select(mi32x4 m, i32x4 a, i32x4 b) {
  return {_mm_or_si128(_mm_and_si128(m.v, a.v), _mm_andnot_si128(m.v, b.v))};
}
// SSE2 has no 32-bit integer maximum (PMAXSD is SSE4.1): compare and select.
inline i32x4 max(i32x4 a, i32x4 b) { return select(cmpgt(a, b), a, b); }
// The same maximum for lanes known to lie in [2^23, 2^31 - 2^23): their bit patterns are
// positive normal floats, ordered as the integers are, so one MAXPS gives it (equal lanes
// have equal bits, so which one it returns does not matter).
inline i32x4 max_pos(i32x4 a, i32x4 b) {
  return {_mm_castps_si128(_mm_max_ps(_mm_castsi128_ps(a.v), _mm_castsi128_ps(b.v)))};
}
// Lane l of the result is lane l-1 of a for l >= 1; lane 0 is x.
inline i32x4 shift_up(i32x4 a, int32_t x) {
  return {_mm_or_si128(_mm_slli_si128(a.v, 4), _mm_cvtsi32_si128(x))};
}
inline i32x4 operator+(i32x4 a, i32x4 b) { return add(a, b); }
inline i32x4 operator-(i32x4 a, i32x4 b) { return sub(a, b); }

// ---- int16 lanes -----------------------------------------------------------
//
// Eight signed 16-bit lanes with saturating sums (no operators: every sum says it
// saturates), for fills that detect when a value may have reached the top of the range.
struct mi16x8 {
  __m128i v;
};
struct i16x8 {
  using value_type = int16_t;
  using mask_type = mi16x8;
  static constexpr int lanes = 8;
  __m128i v;

  static i16x8 load(const int16_t* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
  static i16x8 set1(int16_t x) { return {_mm_set1_epi16(x)}; }
  static i16x8 zero() { return {_mm_setzero_si128()}; }
};

inline i16x8 load(const int16_t* p) { return i16x8::load(p); }
inline void store(int16_t* p, i16x8 a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a.v); }
// a + b and a - b clamped to [-32768, 32767].
inline i16x8 adds(i16x8 a, i16x8 b) { return {_mm_adds_epi16(a.v, b.v)}; }
inline i16x8 subs(i16x8 a, i16x8 b) { return {_mm_subs_epi16(a.v, b.v)}; }
inline i16x8 max(i16x8 a, i16x8 b) { return {_mm_max_epi16(a.v, b.v)}; }
inline mi16x8 cmpgt(i16x8 a, i16x8 b) { return {_mm_cmpgt_epi16(a.v, b.v)}; }
inline bool any(mi16x8 a) { return _mm_movemask_epi8(a.v) != 0; }
inline i16x8 select(mi16x8 m, i16x8 a, i16x8 b) {
  return {_mm_or_si128(_mm_and_si128(m.v, a.v), _mm_andnot_si128(m.v, b.v))};
}
// Lane l of the result is lane l-1 of a for l >= 1; lane 0 is x.
inline i16x8 shift_up(i16x8 a, int16_t x) {
  return {_mm_insert_epi16(_mm_slli_si128(a.v, 2), x, 0)};
}
// The largest lane.
inline int16_t hmax(i16x8 a) {
  __m128i m = _mm_max_epi16(a.v, _mm_shuffle_epi32(a.v, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  m = _mm_max_epi16(m, _mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<int16_t>(_mm_cvtsi128_si32(m));
}

}  // namespace sse2
#endif  // VIREON_SIMD_SSE2

#if defined(VIREON_SIMD_NEON)
namespace neon {

struct f64x2;
struct f32x4;

struct m64x2 {
  uint64x2_t v;
};
struct m32x4 {
  uint32x4_t v;
};

struct f64x2 {
  using value_type = double;
  using mask_type = m64x2;
  static constexpr int lanes = 2;
  float64x2_t v;

  static f64x2 load(const double* p) { return {vld1q_f64(p)}; }
  static f64x2 set1(double x) { return {vdupq_n_f64(x)}; }
  static f64x2 set(double l0, double l1) { return {vsetq_lane_f64(l1, vdupq_n_f64(l0), 1)}; }
  static f64x2 zero() { return {vdupq_n_f64(0.0)}; }
  static f64x2 neg_inf() { return set1(-std::numeric_limits<double>::infinity()); }
};

struct f32x4 {
  using value_type = float;
  using mask_type = m32x4;
  static constexpr int lanes = 4;
  float32x4_t v;

  static f32x4 load(const float* p) { return {vld1q_f32(p)}; }
  static f32x4 set1(float x) { return {vdupq_n_f32(x)}; }
  static f32x4 set(float l0, float l1, float l2, float l3) {
    float32x4_t r = vdupq_n_f32(l0);
    r = vsetq_lane_f32(l1, r, 1);
    r = vsetq_lane_f32(l2, r, 2);
    r = vsetq_lane_f32(l3, r, 3);
    return {r};
  }
  static f32x4 zero() { return {vdupq_n_f32(0.0f)}; }
  static f32x4 neg_inf() { return set1(-std::numeric_limits<float>::infinity()); }
};

inline f64x2 load(const double* p) { return f64x2::load(p); }
inline f32x4 load(const float* p) { return f32x4::load(p); }
inline void store(double* p, f64x2 a) { vst1q_f64(p, a.v); }
inline void store(float* p, f32x4 a) { vst1q_f32(p, a.v); }

inline f64x2 add(f64x2 a, f64x2 b) { return {vaddq_f64(a.v, b.v)}; }
inline f32x4 add(f32x4 a, f32x4 b) { return {vaddq_f32(a.v, b.v)}; }
inline f64x2 sub(f64x2 a, f64x2 b) { return {vsubq_f64(a.v, b.v)}; }
inline f32x4 sub(f32x4 a, f32x4 b) { return {vsubq_f32(a.v, b.v)}; }

inline m64x2 cmpgt(f64x2 a, f64x2 b) { return {vcgtq_f64(a.v, b.v)}; }
inline m32x4 cmpgt(f32x4 a, f32x4 b) { return {vcgtq_f32(a.v, b.v)}; }
inline m64x2 cmpge(f64x2 a, f64x2 b) { return {vcgeq_f64(a.v, b.v)}; }
inline m32x4 cmpge(f32x4 a, f32x4 b) { return {vcgeq_f32(a.v, b.v)}; }
inline m64x2 cmplt(f64x2 a, f64x2 b) { return {vcltq_f64(a.v, b.v)}; }
inline m32x4 cmplt(f32x4 a, f32x4 b) { return {vcltq_f32(a.v, b.v)}; }
inline m64x2 cmple(f64x2 a, f64x2 b) { return {vcleq_f64(a.v, b.v)}; }
inline m32x4 cmple(f32x4 a, f32x4 b) { return {vcleq_f32(a.v, b.v)}; }
inline m64x2 cmpeq(f64x2 a, f64x2 b) { return {vceqq_f64(a.v, b.v)}; }
inline m32x4 cmpeq(f32x4 a, f32x4 b) { return {vceqq_f32(a.v, b.v)}; }

inline m64x2 and_(m64x2 a, m64x2 b) { return {vandq_u64(a.v, b.v)}; }
inline m32x4 and_(m32x4 a, m32x4 b) { return {vandq_u32(a.v, b.v)}; }
inline m64x2 or_(m64x2 a, m64x2 b) { return {vorrq_u64(a.v, b.v)}; }
inline m32x4 or_(m32x4 a, m32x4 b) { return {vorrq_u32(a.v, b.v)}; }
// a and not b
inline m64x2 andnot(m64x2 a, m64x2 b) { return {vbicq_u64(a.v, b.v)}; }
inline m32x4 andnot(m32x4 a, m32x4 b) { return {vbicq_u32(a.v, b.v)}; }
inline m64x2 not_(m64x2 a) {
  return {vreinterpretq_u64_u32(vmvnq_u32(vreinterpretq_u32_u64(a.v)))};
}
inline m32x4 not_(m32x4 a) { return {vmvnq_u32(a.v)}; }

inline int movemask(m64x2 a) {
  return static_cast<int>((vgetq_lane_u64(a.v, 0) & 1u) | ((vgetq_lane_u64(a.v, 1) & 1u) << 1));
}
inline int movemask(m32x4 a) {
  const uint32_t bits[4] = {1u, 2u, 4u, 8u};
  return static_cast<int>(vaddvq_u32(vandq_u32(a.v, vld1q_u32(bits))));
}
inline bool any(m64x2 a) { return vmaxvq_u32(vreinterpretq_u32_u64(a.v)) != 0; }
inline bool any(m32x4 a) { return vmaxvq_u32(a.v) != 0; }
inline bool all(m64x2 a) { return vminvq_u32(vreinterpretq_u32_u64(a.v)) != 0; }
inline bool all(m32x4 a) { return vminvq_u32(a.v) != 0; }

inline f64x2 select(m64x2 m, f64x2 a, f64x2 b) { return {vbslq_f64(m.v, a.v, b.v)}; }
inline f32x4 select(m32x4 m, f32x4 a, f32x4 b) { return {vbslq_f32(m.v, a.v, b.v)}; }

inline f64x2 shift_up(f64x2 a, double x) { return {vextq_f64(vdupq_n_f64(x), a.v, 1)}; }
inline f32x4 shift_up(f32x4 a, float x) { return {vextq_f32(vdupq_n_f32(x), a.v, 3)}; }

template <int L>
inline double get_lane(f64x2 a) {
  static_assert(L >= 0 && L < 2);
  return vgetq_lane_f64(a.v, L);
}
template <int L>
inline float get_lane(f32x4 a) {
  static_assert(L >= 0 && L < 4);
  return vgetq_lane_f32(a.v, L);
}
template <int L>
inline f64x2 set_lane(f64x2 a, double x) {
  static_assert(L >= 0 && L < 2);
  return {vsetq_lane_f64(x, a.v, L)};
}
template <int L>
inline f32x4 set_lane(f32x4 a, float x) {
  static_assert(L >= 0 && L < 4);
  return {vsetq_lane_f32(x, a.v, L)};
}

inline void store_u8(uint8_t* dst, f64x2 codes) {
  uint64x2_t i = vcvtq_u64_f64(codes.v);
  dst[0] = static_cast<uint8_t>(vgetq_lane_u64(i, 0));
  dst[1] = static_cast<uint8_t>(vgetq_lane_u64(i, 1));
}
inline void store_u8(uint8_t* dst, f32x4 codes) {
  uint16x4_t h = vmovn_u32(vcvtq_u32_f32(codes.v));
  uint8x8_t b = vmovn_u16(vcombine_u16(h, h));
  uint32_t word = vget_lane_u32(vreinterpret_u32_u8(b), 0);
  std::memcpy(dst, &word, 4);
}


// ---- products, quotients and bit patterns (double lanes) -------------------

// A product is rounded on its own: the empty asm hides it from the optimiser, so it can
// never be fused into a following add (FMLA), whatever the contraction flags say.
inline f64x2 mul(f64x2 a, f64x2 b) {
  float64x2_t p = vmulq_f64(a.v, b.v);
  __asm__("" : "+w"(p));
  return {p};
}
inline f64x2 div(f64x2 a, f64x2 b) { return {vdivq_f64(a.v, b.v)}; }
inline f64x2 bits_and(f64x2 a, f64x2 b) {
  return {vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(a.v), vreinterpretq_u64_f64(b.v)))};
}
inline f64x2 bits_or(f64x2 a, f64x2 b) {
  return {vreinterpretq_f64_u64(vorrq_u64(vreinterpretq_u64_f64(a.v), vreinterpretq_u64_f64(b.v)))};
}
template <int N>
inline f64x2 bits_shl(f64x2 a) {
  return {vreinterpretq_f64_u64(vshlq_n_u64(vreinterpretq_u64_f64(a.v), N))};
}
template <int N>
inline f64x2 bits_shr(f64x2 a) {
  return {vreinterpretq_f64_u64(vshrq_n_u64(vreinterpretq_u64_f64(a.v), N))};
}
inline f64x2 bits_add(f64x2 a, f64x2 b) {
  return {vreinterpretq_f64_u64(vaddq_u64(vreinterpretq_u64_f64(a.v), vreinterpretq_u64_f64(b.v)))};
}
inline f64x2 masked(m64x2 m, f64x2 a) { return {vreinterpretq_f64_u64(vandq_u64(m.v, vreinterpretq_u64_f64(a.v)))}; }

// ---- operators -----------------------------------------------------------

inline f64x2 operator+(f64x2 a, f64x2 b) { return add(a, b); }
inline f32x4 operator+(f32x4 a, f32x4 b) { return add(a, b); }
inline f64x2 operator-(f64x2 a, f64x2 b) { return sub(a, b); }
inline f32x4 operator-(f32x4 a, f32x4 b) { return sub(a, b); }
inline f64x2 operator*(f64x2 a, f64x2 b) { return mul(a, b); }
inline f64x2 operator/(f64x2 a, f64x2 b) { return div(a, b); }

// ---- int32 lanes -----------------------------------------------------------
//
// Four signed 32-bit lanes, for fills whose values are known to be exact integers.
struct mi32x4 {
  uint32x4_t v;
};
struct i32x4 {
  using value_type = int32_t;
  using mask_type = mi32x4;
  static constexpr int lanes = 4;
  int32x4_t v;

  static i32x4 load(const int32_t* p) { return {vld1q_s32(p)}; }
  static i32x4 set1(int32_t x) { return {vdupq_n_s32(x)}; }
  static i32x4 zero() { return {vdupq_n_s32(0)}; }
};

inline i32x4 load(const int32_t* p) { return i32x4::load(p); }
inline void store(int32_t* p, i32x4 a) { vst1q_s32(p, a.v); }
inline i32x4 add(i32x4 a, i32x4 b) { return {vaddq_s32(a.v, b.v)}; }
inline i32x4 sub(i32x4 a, i32x4 b) { return {vsubq_s32(a.v, b.v)}; }
inline mi32x4 cmpgt(i32x4 a, i32x4 b) { return {vcgtq_s32(a.v, b.v)}; }
inline mi32x4 cmpeq(i32x4 a, i32x4 b) { return {vceqq_s32(a.v, b.v)}; }
inline int movemask(mi32x4 a) {
  const uint32_t bits[4] = {1u, 2u, 4u, 8u};
  return static_cast<int>(vaddvq_u32(vandq_u32(a.v, vld1q_u32(bits))));
}
inline bool any(mi32x4 a) { return vmaxvq_u32(a.v) != 0; }
inline i32x4 select(mi32x4 m, i32x4 a, i32x4 b) { return {vbslq_s32(m.v, a.v, b.v)}; }
inline i32x4 max(i32x4 a, i32x4 b) { return {vmaxq_s32(a.v, b.v)}; }
// Same interface as on SSE2 (lanes in [2^23, 2^31 - 2^23)); here the integer maximum.
inline i32x4 max_pos(i32x4 a, i32x4 b) { return max(a, b); }
inline i32x4 shift_up(i32x4 a, int32_t x) { return {vextq_s32(vdupq_n_s32(x), a.v, 3)}; }
inline i32x4 operator+(i32x4 a, i32x4 b) { return add(a, b); }
inline i32x4 operator-(i32x4 a, i32x4 b) { return sub(a, b); }

// ---- int16 lanes -----------------------------------------------------------
//
// Eight signed 16-bit lanes with saturating sums (no operators: every sum says it saturates).
struct mi16x8 {
  uint16x8_t v;
};
struct i16x8 {
  using value_type = int16_t;
  using mask_type = mi16x8;
  static constexpr int lanes = 8;
  int16x8_t v;

  static i16x8 load(const int16_t* p) { return {vld1q_s16(p)}; }
  static i16x8 set1(int16_t x) { return {vdupq_n_s16(x)}; }
  static i16x8 zero() { return {vdupq_n_s16(0)}; }
};

inline i16x8 load(const int16_t* p) { return i16x8::load(p); }
inline void store(int16_t* p, i16x8 a) { vst1q_s16(p, a.v); }
// a + b and a - b clamped to [-32768, 32767].
inline i16x8 adds(i16x8 a, i16x8 b) { return {vqaddq_s16(a.v, b.v)}; }
inline i16x8 subs(i16x8 a, i16x8 b) { return {vqsubq_s16(a.v, b.v)}; }
inline i16x8 max(i16x8 a, i16x8 b) { return {vmaxq_s16(a.v, b.v)}; }
inline mi16x8 cmpgt(i16x8 a, i16x8 b) { return {vcgtq_s16(a.v, b.v)}; }
inline bool any(mi16x8 a) { return vmaxvq_u16(a.v) != 0; }
inline i16x8 select(mi16x8 m, i16x8 a, i16x8 b) { return {vbslq_s16(m.v, a.v, b.v)}; }
inline i16x8 shift_up(i16x8 a, int16_t x) { return {vextq_s16(vdupq_n_s16(x), a.v, 7)}; }
inline int16_t hmax(i16x8 a) { return vmaxvq_s16(a.v); }

}  // namespace neon
#endif  // VIREON_SIMD_NEON

// ---- one double lane -------------------------------------------------------
//
// The same interface on a single double, so that functions written once against the
// layer also run as plain scalar code: every operation is the same IEEE operation on the
// same value as in each vector lane (a select picks one operand whole, as the bit select
// does), so the results are bit-identical to the vector lanes'.
namespace scalar {

struct m64x1 {
  bool v;
};

struct f64x1 {
  using value_type = double;
  using mask_type = m64x1;
  static constexpr int lanes = 1;
  double v;

  static f64x1 load(const double* p) { return {*p}; }
  static f64x1 set1(double x) { return {x}; }
  static f64x1 set(double l0) { return {l0}; }
  static f64x1 zero() { return {0.0}; }
  static f64x1 neg_inf() { return {-std::numeric_limits<double>::infinity()}; }
};

inline f64x1 load(const double* p) { return f64x1::load(p); }
inline void store(double* p, f64x1 a) { *p = a.v; }

inline f64x1 add(f64x1 a, f64x1 b) { return {a.v + b.v}; }
inline f64x1 sub(f64x1 a, f64x1 b) { return {a.v - b.v}; }
// The product passes the same barrier as in the vector types: it is never fused.
inline f64x1 mul(f64x1 a, f64x1 b) {
  double p = a.v * b.v;
#if defined(VIREON_SIMD_SSE2)
  __asm__("" : "+x"(p));
#else
  __asm__("" : "+w"(p));
#endif
  return {p};
}
inline f64x1 div(f64x1 a, f64x1 b) { return {a.v / b.v}; }

inline m64x1 cmpgt(f64x1 a, f64x1 b) { return {a.v > b.v}; }
inline m64x1 cmpge(f64x1 a, f64x1 b) { return {a.v >= b.v}; }
inline m64x1 cmplt(f64x1 a, f64x1 b) { return {a.v < b.v}; }
inline m64x1 cmple(f64x1 a, f64x1 b) { return {a.v <= b.v}; }
inline m64x1 cmpeq(f64x1 a, f64x1 b) { return {a.v == b.v}; }
inline m64x1 and_(m64x1 a, m64x1 b) { return {a.v && b.v}; }
inline m64x1 or_(m64x1 a, m64x1 b) { return {a.v || b.v}; }
inline m64x1 andnot(m64x1 a, m64x1 b) { return {a.v && !b.v}; }
inline m64x1 not_(m64x1 a) { return {!a.v}; }
inline int movemask(m64x1 a) { return a.v ? 1 : 0; }
inline bool any(m64x1 a) { return a.v; }
inline bool all(m64x1 a) { return a.v; }
inline f64x1 select(m64x1 m, f64x1 a, f64x1 b) { return m.v ? a : b; }
inline f64x1 masked(m64x1 m, f64x1 a) { return m.v ? a : f64x1{0.0}; }

inline uint64_t pattern(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
inline double from_pattern(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}
inline f64x1 bits_and(f64x1 a, f64x1 b) { return {from_pattern(pattern(a.v) & pattern(b.v))}; }
inline f64x1 bits_or(f64x1 a, f64x1 b) { return {from_pattern(pattern(a.v) | pattern(b.v))}; }
inline f64x1 bits_add(f64x1 a, f64x1 b) { return {from_pattern(pattern(a.v) + pattern(b.v))}; }
template <int N>
inline f64x1 bits_shl(f64x1 a) {
  return {from_pattern(pattern(a.v) << N)};
}
template <int N>
inline f64x1 bits_shr(f64x1 a) {
  return {from_pattern(pattern(a.v) >> N)};
}

template <int L>
inline double get_lane(f64x1 a) {
  static_assert(L == 0);
  return a.v;
}

inline f64x1 operator+(f64x1 a, f64x1 b) { return add(a, b); }
inline f64x1 operator-(f64x1 a, f64x1 b) { return sub(a, b); }
inline f64x1 operator*(f64x1 a, f64x1 b) { return mul(a, b); }
inline f64x1 operator/(f64x1 a, f64x1 b) { return div(a, b); }

}  // namespace scalar

// ---- the build's level-0 instruction set ---------------------------------

#if defined(VIREON_SIMD_SSE2)
namespace native = sse2;
inline constexpr const char* native_level_name = "sse2";
#else
namespace native = neon;
inline constexpr const char* native_level_name = "neon";
#endif

// ---- helpers written once over both ISAs ---------------------------------
//
// These are templates over the vector type, so they work with whichever
// namespace's types they are given.

// The vector type holding T: f64x2 for double, f32x4 for float.
template <class T>
using vec_t = std::conditional_t<std::is_same_v<T, double>, native::f64x2, native::f32x4>;

// Maximum that keeps a unless b is strictly greater (the scalar DP rule).
template <class V>
inline V max_first(V a, V b) {
#if defined(VIREON_SIMD_SSE2)
  // MAXPS/MAXPD(x, y) is defined lane by lane as x > y ? x : y, returning y on ties,
  // signed zeros and NaN: exactly this select, in one instruction instead of four.
  if constexpr (std::is_same_v<V, sse2::f32x4>) {
    return {_mm_max_ps(b.v, a.v)};
  } else if constexpr (std::is_same_v<V, sse2::f64x2>) {
    return {_mm_max_pd(b.v, a.v)};
  } else {
    return select(cmpgt(b, a), b, a);
  }
#else
  return select(cmpgt(b, a), b, a);
#endif
}

// Lane l of a, for a run-time l (slow path: through memory).
template <class V>
inline typename V::value_type lane(V a, int l) {
  typename V::value_type t[V::lanes];
  store(t, a);
  return t[l];
}

}  // namespace vireon::simd
