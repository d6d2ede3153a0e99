"""Guides the module returns: a pair's guide_j is, for every model, traceback mode, kernel and
element type, the column where its path enters each row, so for global models it is the
guide of its own aligned rows, and a band of any half-width around it holds the path.

Problems favour long horizontal and vertical runs (mismatches far dearer than gaps, very
unequal lengths). Scores and costs are quarters, so every path sum is exact in float and
"the same score" can be asked bit for bit."""

import random
import zlib

import numpy as np
import pytest

import vireon_ext as v

CLASSES = [v.SeqPair, v.SeqPairDouble]
SUFFIX = {v.SeqPair: "", v.SeqPairDouble: "_double"}
MODELS = [("linear", "global"), ("linear", "local"), ("affine", "global"), ("affine", "local")]
SCORE_FN = {("linear", "global"): "nw_score", ("affine", "global"): "nw_score_affine"}
KERNELS = ["auto", "scalar_fallback"]
HALF_WIDTHS = [0, 1, 2, 5]
# hb_cutoff 512 keeps these problems on the table fills, 1 sends every one with two or
# more rows through the linear-memory traceback.
CUTOFFS = [512, 1]


def seed(*parts):
    return zlib.crc32(repr(parts).encode())


def modes_of(gap_model):
    return ["pointers", "scores"] + (["hirschberg", "hirschberg_pmax"] if gap_model == "affine" else [])


def run_prone_problem(rng):
    """Sequences of very unequal length (either may be empty), matches worth little,
    mismatches dear, gaps cheap."""
    N = 4
    S = np.array([[rng.randint(2, 12) / 4 if x == y else rng.randint(-40, -8) / 4 for y in range(N)]
                  for x in range(N)])
    gaps = (rng.randint(0, 6) / 4, rng.randint(1, 4) / 4, rng.randint(0, 6) / 4, rng.randint(1, 4) / 4)
    short, long_ = rng.randint(0, 8), rng.randint(10, 45)
    m, n = (short, long_) if rng.random() < 0.5 else (long_, short)
    if rng.random() < 0.3:
        m, n = rng.randint(0, 30), rng.randint(0, 30)
    a = "".join(rng.choice("ACGT") for _ in range(m))
    b = "".join(rng.choice("ACGT") for _ in range(n))
    return a, b, S, gaps, v.AlignParams(S, "ACGT", *gaps)


def rescore(ra, rb, S, gaps, affine):
    """Score of two gapped rows, column by column (an X run right after a Y run opens)."""
    goa, gea, gob, geb = gaps
    total, prev = 0.0, "M"
    for x, y in zip(ra, rb):
        step = "Y" if x == "-" else ("X" if y == "-" else "M")
        if step == "M":
            total += S["ACGT".index(x), "ACGT".index(y)]
        elif step == "X":
            total -= geb + (gob if affine and prev != "X" else 0.0)
        else:
            total -= gea + (goa if affine and prev != "Y" else 0.0)
        prev = step
    return total


def aligned_pair(cls, a, b, p, model, tb, kernel, cutoff):
    x = cls(a, b, p, *model, kernel=kernel, traceback=tb)
    x.hb_cutoff = cutoff
    x.alloc_dp()
    x.align_full()
    return x


def cases(tag, count):
    rng = random.Random(seed(tag))
    for _ in range(count):
        yield run_prone_problem(rng)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("model", [m for m in MODELS if m[1] == "global"])
def test_global_guide_is_the_guide_of_its_own_rows(cls, model):
    for a, b, S, gaps, p in cases(("rows", cls.__name__, model), 40):
        for tb in modes_of(model[0]):
            for kernel in KERNELS:
                for cutoff in CUTOFFS:
                    x = aligned_pair(cls, a, b, p, model, tb, kernel, cutoff)
                    what = (tb, kernel, cutoff, a, b, x.aligned())
                    g = x.guide_j
                    assert g == v.guide_j_from_aligned(*x.aligned()), what
                    assert len(g) == len(a) + 1 and g[0] == 0, what
                    # The banded realignment's own path (score tables) follows the rule too.
                    x.realign_banded(1)
                    assert x.guide_j == v.guide_j_from_aligned(*x.aligned()), what


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("model", MODELS)
def test_band_around_the_pair_path_keeps_its_score(cls, model):
    affine = model[0] == "affine"
    for a, b, S, gaps, p in cases(("band", cls.__name__, model), 30):
        # The optimum of the full table, whatever path a traceback mode picks.
        best = aligned_pair(cls, a, b, p, model, "scores", "auto", 512).score
        for tb in modes_of(model[0]):
            for kernel in KERNELS:
                for cutoff in CUTOFFS:
                    x = aligned_pair(cls, a, b, p, model, tb, kernel, cutoff)
                    full = x.score
                    # Only the prefix-max carry of the linear-memory traceback may miss the
                    # optimum; it stays on a path its rows spell.
                    pmax = tb == "hirschberg_pmax" and len(a) > cutoff
                    path = rescore(*x.aligned(), S, gaps, affine)
                    assert path == full and full <= best, (tb, a, b)
                    if not pmax:
                        assert full == best, (tb, kernel, cutoff, a, b)
                    for k in HALF_WIDTHS:
                        y = aligned_pair(cls, a, b, p, model, tb, kernel, cutoff)
                        y.realign_banded(k)
                        what = (tb, kernel, cutoff, k, a, b, x.aligned(), y.aligned())
                        if pmax:
                            assert path <= y.score <= best, what
                        else:
                            assert y.score == full, what
                        # Realigning around the band's own path (a fitting loop's next step)
                        # never loses it either.
                        banded = y.score
                        y.realign_banded(k)
                        assert y.score == banded, what


@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("model", [m for m in MODELS if m[1] == "global"])
def test_one_shot_band_around_a_traceback_keeps_the_score(suffix, model):
    fn = getattr(v, SCORE_FN[model] + suffix)
    cls = v.SeqPair if suffix == "" else v.SeqPairDouble
    for a, b, S, gaps, p in cases(("one shot", suffix, model), 40):
        want = fn(a, b, p)
        for tb in modes_of(model[0])[:2]:
            ra, rb = aligned_pair(cls, a, b, p, model, tb, "auto", 512).aligned()
            for k in HALF_WIDTHS:
                assert fn(a, b, p, band=k, aligned_a=ra, aligned_b=rb) == want, (tb, k, a, b, ra, rb)
