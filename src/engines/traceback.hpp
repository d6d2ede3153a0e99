// Tracebacks of the engine's last Viterbi path: into the two rows of a pairwise
// alignment, and into a guide (one column per row of sequence a) for later banded runs.
//
// Guides come in two conventions, fixed by where the path was read from. A recorded op
// path (the linear-memory traceback) gives, for rows before m, the column at which the
// path enters the row, as a guide made from aligned strings does; the backward walks
// (H, direction bytes, score tables) give the column at which the path leaves the row.
// The two differ only on rows the path crosses with horizontal steps. Rows outside a
// local alignment are interpolated by fill_guide_gaps.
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

// Guide of a backward walk (last-column convention): the presets, then one entry per
// diagonal or vertical step at the cell the step leaves in path order, then the repair.
template <class E, class Walk>
std::vector<int32_t> guide_from_back_walk(const E& e, Walk&& walk) {
  std::vector<int32_t> g(static_cast<std::size_t>(e.m) + 1, -1);
  g[0] = 0;
  g[static_cast<std::size_t>(e.m)] = e.n;
  // The global linear path always ends at (m, n) and keeps no end cell of its own.
  if constexpr (E::model != DpModel::NwLinear)
    g[static_cast<std::size_t>(e.end_cell.row)] = e.end_cell.col;
  walk([&](DpState step, int32_t i, int32_t j, bool) {
    if (step == M)
      g[static_cast<std::size_t>(i - 1)] = j - 1;
    else if (step == X)
      g[static_cast<std::size_t>(i - 1)] = j;
  });
  fill_guide_gaps(g);
  return g;
}

// Guide of the recorded op path (first-column convention for rows before m; row m is
// always n).
template <class E>
std::vector<int32_t> guide_from_op_path(const E& e) {
  std::vector<int32_t> g(static_cast<std::size_t>(e.m) + 1, -1);
  g[0] = 0;
  g[static_cast<std::size_t>(e.path_start.row)] = e.path_start.col;
  walk_op_path(e, [&](DpState step, int32_t i, int32_t j, bool) {
    if (step != Y) g[static_cast<std::size_t>(i)] = j;
  });
  g[static_cast<std::size_t>(e.m)] = e.n;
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

// The last Viterbi path as m+1 column indices, one per row of sequence a.
template <class E>
std::vector<int32_t> traceback_guide(const E& e, const DpBufferT<typename E::value_type>& buf) {
  if (e.has_op_path) return path_walk::guide_from_op_path(e);
  return path_walk::guide_from_back_walk(e, [&](auto&& f) { path_walk::walk_back(e, buf, f); });
}

}  // namespace vireon
