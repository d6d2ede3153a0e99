// What the kernel choice promises: the vector level and the scalar code agree on every table
// value and fill score, and their paths differ only in the one near-tie of a horizontal gap's
// source, where the traced sum may then differ in its last bits. The vector level follows one
// rule on every machine: the same problems give the same bits on x86-64 (sse2) and on AArch64
// (neon, the cross build of the test command), so kernel "auto" is machine-independent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/isa.hpp"
#include "pairs/one_shot.hpp"
#include "pairs/seq_pair.hpp"

using namespace vireon;

namespace {

uint64_t bits_of(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

AlignParams params_of(const double (&mat)[16], double go_a, double ge_a, double go_b,
                      double ge_b) {
  return AlignParams::from_rows(mat, 4, 4, "ACGT", go_a, ge_a, go_b, ge_b);
}

struct Traced {
  double score;
  std::string row_a, row_b;
};

Traced trace_double(const std::string& a, const std::string& b, const AlignParams& p,
                    AlignMode mode, TracebackMode tb, IsaLevel kernel, int32_t cutoff) {
  SeqPairT<double> pair(a, b, p, GapModel::Affine, mode, GradMode::Hard, kernel, tb);
  pair.set_hb_cutoff(cutoff);
  const double score = pair.score_and_grad().value;
  auto [ra, rb] = pair.aligned();
  return {score, ra, rb};
}

// The near-ties: the vector level and the scalar code take different paths of one value. The
// vector level's path is pinned, so a machine whose kernels chose otherwise fails here.
TEST(KernelChoice, NearTieOfAHorizontalGapSource) {
  {
    const double mat[16] = {0.4279670609266075,   -1.3209444066373024,  0.43957191995209727,
                            -1.6385380048107303,  1.2664130560973965,   0.019610579353919612,
                            -1.2755685537395192,  -1.2909824611750849,  -0.7284049275765467,
                            -0.017885531170777333, -0.49121485805796644, -1.0813363457284462,
                            0.6241435444368494,   0.9420268124171236,   0.2554712119534861,
                            -0.3317326937481143};
    const AlignParams p = params_of(mat, 89.35965903389109, 0.038131074099882,
                                    0.33381553315364276, 0.03729589243317448);
    const std::string a = "GCCAAA";
    const std::string b =
        "GACGCAGGCGGTTACGTCGGCCCTTGCCGCCAGCGCACTGTTCGTGGGATGCCGGTCGACGCGCCTGGTCC";
    const Traced vec = trace_double(a, b, p, AlignMode::Global, TracebackMode::Pointers, 0, 512);
    const Traced sca = trace_double(a, b, p, AlignMode::Global, TracebackMode::Pointers,
                                    kIsaScalarFallback, 512);
    EXPECT_EQ(vec.row_b.substr(0, 8), "GACG--CA");
    EXPECT_EQ(sca.row_b.substr(0, 8), "GAC--GCA");
    EXPECT_EQ(bits_of(vec.score), bits_of(sca.score));
    EXPECT_EQ(bits_of(vec.score), bits_of(-91.08846761925759));
    // The fill score is the same at both levels.
    const auto fill = [&](const char* kernel) {
      return one_shot_score<double, DpModel::NwAffine>(a, b, p, 0, "", "", kernel);
    };
    EXPECT_EQ(bits_of(fill(kIsaLevel0Name)), bits_of(fill("scalar_fallback")));
  }
  {
    const double mat[16] = {0.2493166773070019, -1.3211504199295225, 0.9159898686958292,
                            -0.9723401797602076, -1.2183984838188489, 1.6084223956912427,
                            0.45654247041352447, 0.31611542585401675, -1.1157713213161609,
                            0.2222997256623113,  1.2698188580928735,  1.3847330081371596,
                            0.845283863069587,   0.6194165483624954,  -0.18912863874156743,
                            0.5836601779623888};
    const AlignParams p = params_of(mat, -1.8205319499236485, 0.09958927428346591,
                                    -0.7584852159967206, 0.8261051188285331);
    const std::string a = "CTGCATACCTCTGTTTCCTCTTTGTCTGAATTACTACCC";
    const std::string b = "TACCGGGCAGATCGATCCC";
    const Traced vec = trace_double(a, b, p, AlignMode::Local, TracebackMode::Hirschberg, 0, 7);
    const Traced sca = trace_double(a, b, p, AlignMode::Local, TracebackMode::Hirschberg,
                                    kIsaScalarFallback, 7);
    EXPECT_EQ(vec.row_b.substr(0, 8), "T-ACC-G-");
    EXPECT_EQ(sca.row_b.substr(0, 8), "T-A-CCG-");
    // Paths of one value, summed along different steps: the last bits differ.
    EXPECT_EQ(bits_of(vec.score), bits_of(31.548911163334896));
    EXPECT_EQ(bits_of(sca.score), bits_of(31.5489111633349));
  }
}

// A generator of our own, so that the problems are the same bits on every machine.
struct SplitMix {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) * 0x1p-53; }   // [0, 1)
  int below(int n) { return int(next() % uint64_t(n)); }
};

struct Hash {
  uint64_t h = 1469598103934665603ull;
  void byte(uint8_t v) {
    h ^= v;
    h *= 1099511628211ull;
  }
  void u64(uint64_t v) {
    for (int k = 0; k < 8; ++k) byte(uint8_t(v >> (8 * k)));
  }
  void str(const std::string& s) {
    for (char c : s) byte(uint8_t(c));
    byte(0);
  }
};

template <class T>
void hash_problem(Hash& h, const std::string& a, const std::string& b, const AlignParams& p,
                  AlignMode mode, TracebackMode tb, int32_t cutoff) {
  SeqPairT<T> pair(a, b, p, GapModel::Affine, mode, GradMode::Hard, kIsaAuto, tb);
  pair.set_hb_cutoff(cutoff);
  const ScoreGrad sg = pair.score_and_grad();
  h.u64(bits_of(sg.value));
  auto [ra, rb] = pair.aligned();
  h.str(ra);
  h.str(rb);
  for (int32_t j : pair.guide_j) h.u64(uint64_t(uint32_t(j)));
  for (double g : sg.grad.matrix) h.u64(bits_of(g));
  for (double g : {sg.grad.gap_open_a, sg.grad.gap_extend_a, sg.grad.gap_open_b,
                   sg.grad.gap_extend_b})
    h.u64(bits_of(g));
}

// Problems near lane and segment boundaries with fractional parameters, gap costs of either
// sign and small cutoffs, through every full-table traceback at kernel "auto". The checksum
// is the same on x86-64 and AArch64; a change of any path, score or gradient bit shows here,
// and must then be checked on both.
TEST(KernelChoice, AutoGivesTheSameBitsOnEveryMachine) {
  ASSERT_EQ(current_isa_level(), 0) << "the checksum pins the vector level";
  SplitMix rng{20261216};
  Hash h;
  const char sym[] = "ACGT";
  const TracebackMode modes[] = {TracebackMode::Pointers, TracebackMode::Scores,
                                 TracebackMode::Hirschberg, TracebackMode::HirschbergPmax};
  for (int trial = 0; trial < 240; ++trial) {
    double mat[16];
    for (double& x : mat) x = rng.unit() * 4.0 - 2.0;
    double gaps[4];
    for (double& g : gaps) g = rng.below(4) == 0 ? -0.3 * rng.unit() : 2.0 * rng.unit();
    const AlignParams p = params_of(mat, gaps[0], gaps[1], gaps[2], gaps[3]);
    const int m = 1 + rng.below(40), n = 1 + rng.below(70);
    std::string a, b;
    for (int k = 0; k < m; ++k) a.push_back(sym[rng.below(4)]);
    for (int k = 0; k < n; ++k) b.push_back(sym[rng.below(4)]);
    const AlignMode mode = trial % 2 ? AlignMode::Local : AlignMode::Global;
    const TracebackMode tb = modes[(trial / 2) % 4];
    const int32_t cutoff = 1 + rng.below(8);
    if (trial % 3 == 0)
      hash_problem<float>(h, a, b, p, mode, tb, cutoff);
    else
      hash_problem<double>(h, a, b, p, mode, tb, cutoff);
  }
  std::printf("checksum %016llx\n", static_cast<unsigned long long>(h.h));
  EXPECT_EQ(h.h, 0x98d1b6a74337742dull);
}

}  // namespace
