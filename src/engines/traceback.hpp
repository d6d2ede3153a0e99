// Tracebacks of the engine's last Viterbi path: into the two rows of a pairwise
// alignment, and into a guide (one column per row of sequence a) for later banded runs.
//
// A guide has one convention whatever the path source: entry i is the column where the
// path enters row i (its leftmost cell there, the column after consuming i symbols of a),
// as guide_j_from_aligned gives for the same alignment and as the band rule assumes.
// Rows outside a local alignment are interpolated by fill_guide_gaps.
//
// The callers run the engine's checks first; nothing here validates or throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engines/engine.hpp"
#include "engines/guide.hpp"
#include "engines/path_walk.hpp"
#include "model/dp_buffer.hpp"

namespace vireon {

// Appends the gapped rows of the last Viterbi path to row_a and row_b ('-' marks a gap),
// spelled with the symbols of the parameters' alphabet: all of a and b for the global
// models, the aligned stretches for the local ones. What the two strings held before is
// kept in front.
template <class E>
void traceback_strings(const E& e, const DpBufferT<typename E::value_type>& buf,
                       std::string& row_a, std::string& row_b) {
  const std::string& sym = e.params->alphabet->symbols;
  const uint8_t* a = e.a_codes;
  const uint8_t* b = e.b_codes;
  const std::size_t start_a = row_a.size();
  const std::size_t start_b = row_b.size();
  const bool in_order =
      path_walk::walk_path(e, buf, [&](DpState step, int32_t i, int32_t j, bool) {
        row_a.push_back(step == Y ? '-' : sym[a[i - 1]]);
        row_b.push_back(step == X ? '-' : sym[b[j - 1]]);
      });
  if (!in_order) {
    std::reverse(row_a.begin() + static_cast<std::ptrdiff_t>(start_a), row_a.end());
    std::reverse(row_b.begin() + static_cast<std::ptrdiff_t>(start_b), row_b.end());
  }
}

template <class E>
std::pair<std::string, std::string> traceback_strings(const E& e,
                                                      const DpBufferT<typename E::value_type>& buf) {
  std::pair<std::string, std::string> rows;
  traceback_strings(e, buf, rows.first, rows.second);
  return rows;
}

namespace path_walk {

// The frame of every guide: rows a path never touches are interpolated by the repair
// between (0, 0) and (m, n); every row the path touches overwrites its entry.
template <class E>
std::vector<int32_t> guide_frame(const E& e) {
  std::vector<int32_t> g(static_cast<std::size_t>(e.m) + 1, -1);
  g[0] = 0;
  g[static_cast<std::size_t>(e.m)] = e.n;
  return g;
}

// Records the step arriving at (i, j): a diagonal or vertical step is the one step that
// enters row i, at the row's leftmost path cell; a horizontal step stays in its row.
inline void record_entry(std::vector<int32_t>& g, DpState step, int32_t i, int32_t j) {
  if (step != Y) g[static_cast<std::size_t>(i)] = j;
}

// Guide of a backward walk. The walk ends on the path's first cell ((0, 0) of a global
// path, the local start), which is where the path enters its first row.
template <class E, class Walk>
std::vector<int32_t> guide_from_back_walk(const E& e, Walk&& walk) {
  std::vector<int32_t> g = guide_frame(e);
  // The global linear path always ends at (m, n) and keeps no end cell of its own.
  GridCell first = E::model == DpModel::NwLinear ? GridCell{e.m, e.n} : e.end_cell;
  walk([&](DpState step, int32_t i, int32_t j, bool) {
    record_entry(g, step, i, j);
    first = GridCell{step == Y ? i : i - 1, step == X ? j : j - 1};
  });
  g[static_cast<std::size_t>(first.row)] = first.col;
  fill_guide_gaps(g);
  return g;
}

// Guide of the recorded op path, walked forward from its first cell.
template <class E>
std::vector<int32_t> guide_from_op_path(const E& e) {
  std::vector<int32_t> g = guide_frame(e);
  g[static_cast<std::size_t>(e.path_start.row)] = e.path_start.col;
  walk_op_path(e, [&](DpState step, int32_t i, int32_t j, bool) { record_entry(g, step, i, j); });
  fill_guide_gaps(g);
  return g;
}

}  // namespace path_walk

// The score-table leg of the affine guide on its own: always re-derives the path from
// VM, VX, VY, whatever else the fill recorded.
template <class E>
std::vector<int32_t> traceback_guide_scores(const E& e, const DpBufferT<typename E::value_type>& buf) {
  static_assert(is_affine(E::model), "traceback_guide_scores is for the affine models");
  return path_walk::guide_from_back_walk(
      e, [&](auto&& f) { path_walk::walk_back_scores(e, buf, f); });
}

// The last Viterbi path as m+1 column indices, one per row of sequence a: the column where
// the path enters each row.
template <class E>
std::vector<int32_t> traceback_guide(const E& e, const DpBufferT<typename E::value_type>& buf) {
  if (e.has_op_path()) return path_walk::guide_from_op_path(e);
  return path_walk::guide_from_back_walk(e, [&](auto&& f) { path_walk::walk_back(e, buf, f); });
}

}  // namespace vireon
