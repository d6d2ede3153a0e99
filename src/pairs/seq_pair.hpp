// The persistent sequence pair: two sequences encoded once, a parameter set and one problem
// model, with the full-table and the banded engine of that model. Between calls it keeps
// the last path (guide_j), score, gradient and the engines' tables, each behind its own
// validity flag, so that a fitting loop can align once, then re-derive the gradient,
// realign in a band around the cached path, swap parameters and realign, or free the
// tables while keeping the cached results.
//
// Flags after each operation (gm: 1 when grad_mode is not none; a dash: unchanged):
//
//   operation               path_valid score_valid path_banded dp_valid grad_valid guide_j
//   constructor                 0          0           0          0        0       empty
//   set_params                  -          0           -          -        0         -
//   alloc_dp, set_hb_cutoff     -          -           -          -        -         -
//   drop_dp                     -          -           -          0        -         -
//   align_full                  1          1           0          1        0       new
//   realign_banded              1          1           1          1        0       new
//   compute_grad                -          -           -          -        1         -
//   score_and_grad              1          1           0          1        1       new
//   score_and_grad_with_dp      1          1           0          0        gm      new
//   banded_grad_with_dp         1          1           1          0        gm      new
//
// An operation that throws leaves every pair flag, guide_j, score and grad as they were;
// the engine it was working on then holds no results, so no reader can see what the
// failed steps left in the tables.
//
// The pair does not own its parameters: whoever hands it an AlignParams keeps that
// object alive while the pair may align with it. The engines copy every value they use
// when they are bound, so the pair never reads parameters after the alignment that used
// them, and changing the bound object in place (params += g) changes no cached result;
// score_valid stays set until set_params or a new alignment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/engine.hpp"
#include "kernels/isa.hpp"
#include "model/dp_buffer.hpp"
#include "model/options.hpp"
#include "model/params.hpp"
#include "pairs/one_shot.hpp"

namespace vireon {

template <class T>
struct SeqPairT {
  std::vector<uint8_t> codes_a;
  std::vector<uint8_t> codes_b;
  const AlignParams* params = nullptr;  // not owned
  int32_t grad_mode = 0;                // GradMode
  int32_t kernel = kIsaAuto;            // IsaLevel, also in both engines
  int32_t hb_cutoff = 512;
  uint8_t path_valid = 0;
  uint8_t score_valid = 0;
  uint8_t path_banded = 0;
  uint8_t dp_valid = 0;
  double score = 0.0;  // Viterbi score, or log_Z under grad_mode soft; double for both T
  std::vector<int32_t> guide_j;
  uint8_t grad_valid = 0;
  AlignParams grad;
  EngineVariantT<T> engines;

  // Encodes seq_a, then seq_b, with the alphabet of params (an error in both names seq_a)
  // and builds the engines of model gap_model x 2 + mode. traceback Auto resolves to
  // hirschberg_pmax (float) or hirschberg (double) for the global affine model, pointers
  // for every other; the banded engine always keeps score tables.
  SeqPairT(std::string_view seq_a, std::string_view seq_b, const AlignParams& params,
           GapModel gap_model, AlignMode mode, GradMode grad_mode, IsaLevel kernel,
           TracebackMode traceback);
  // A self-contained duplicate: its engines refer to the copy's own codes and parameter
  // copies. The parameters pointer is shared with the source.
  SeqPairT(const SeqPairT& other);
  SeqPairT(SeqPairT&& other) noexcept;
  SeqPairT& operator=(const SeqPairT&) = delete;
  SeqPairT& operator=(SeqPairT&&) = delete;
  ~SeqPairT() = default;

  // New parameters over the very same alphabet object (std::invalid_argument otherwise,
  // nothing changed); clears score_valid and grad_valid. Path, tables and aligned() keep
  // describing the last alignment until the next one.
  void set_params(const AlignParams& p);
  // The check of set_params alone: throws when p is over another alphabet object.
  void check_params(const AlignParams& p) const;
  // Lets both engines use their own tables; reserves nothing.
  void alloc_dp() noexcept;
  // Frees both engines' tables; clears dp_valid. Score, gradient and path stay readable.
  void drop_dp() noexcept;
  // Hirschberg base-case rows of the full engine; below 1 throws std::invalid_argument.
  void set_hb_cutoff(int32_t v);
  // The full engine's traceback mode as its option text.
  const char* traceback() const noexcept;

  std::optional<double> score_or_none() const;
  std::optional<AlignParams> grad_or_none() const;
  std::optional<std::vector<int32_t>> guide_j_or_none() const;
  // The cached score, or std::logic_error when score_valid is clear.
  double require_score() const;
  std::string seq_a() const;
  std::string seq_b() const;

  // Full-table alignment in the full engine's own tables: new path and score.
  void align_full();
  // The part of align_full that drives the engine and stores guide_j and score; the
  // flags are set by mark_aligned_full. Batches run the two parts separately.
  void align_full_visitor();
  void mark_aligned_full() noexcept;
  // Alignment in a band of half-width bandwidth around the cached path, in the banded
  // engine's own tables. A negative half-width throws std::invalid_argument; one wider
  // than sequence b is the band that covers every column.
  void realign_banded(int32_t bandwidth);
  // Gradient of the last alignment from its tables; every check runs before grad is
  // touched.
  void compute_grad();
  // alloc_dp, align_full, compute_grad; returns (score, a copy of the gradient).
  ScoreGrad score_and_grad();
  // The same on the caller's buffer (batch workers): dp_valid stays clear. grad_mode
  // none is no error here.
  void score_and_grad_with_dp(DpBufferT<T>& buf);
  // Banded realignment around the cached path and its gradient on the caller's buffer.
  void banded_grad_with_dp(DpBufferT<T>& buf, int32_t bandwidth);

  // The gapped rows of the last alignment ('-' marks a gap).
  std::pair<std::string, std::string> aligned();
  // aligned() laid out by format_alignment_block.
  std::string formatted(int32_t width);

 private:
  void repoint_engines() noexcept;
  // Binds the full or the banded engine (around a copy of guide_j, half-width half) to the
  // pair's problem, aligns in buf (nullptr: the engine's own tables), computes the
  // gradient into grad when with_grad, and only then stores the path and the score.
  void align_with(bool banded, DpBufferT<T>* buf, int32_t half, bool with_grad);
  // path_valid and score_valid set, the other three flags as given.
  void mark_aligned(uint8_t banded, uint8_t dp, uint8_t with_grad) noexcept;
};

// Rows a and b with a marker line between them ('|' equal symbols, '.' different, ' ' a
// gap), in blocks of width columns (width <= 0: one block) separated by an empty line; no
// trailing newline; "" for an empty alignment.
std::string format_alignment_block(const std::string& a, const std::string& b, int32_t width);

extern template struct SeqPairT<float>;
extern template struct SeqPairT<double>;

}  // namespace vireon
