"""The linear-memory (Hirschberg) traceback returns an optimal path.

Random global and local affine problems with fractional parameters and gap costs of either
sign (a fit drives them negative), run through both carry modes in float and double with
small cutoffs (deep recursions, many splits): every path scores the optimum of the pointer
fill up to rounding, its gapped rows re-score (here, column by column) to its score, and its
hard gradient holds exactly that path's counts."""

import numpy as np
import pytest

import vireon_ext as v

CUTOFFS = [1, 2, 3, 4, 16]
TRACEBACKS = ["hirschberg", "hirschberg_pmax"]
EPS = {v.SeqPair: float(np.finfo(np.float32).eps), v.SeqPairDouble: float(np.finfo(np.float64).eps)}


def rounding_bound(cls, ra, rb, S, gaps):
    """What rounding in the fill's precision may move the score of the path of two gapped
    rows: 4 units of its epsilon for every step, times the step's cost plus the magnitude of
    the partial sum it is added to (each operation of a fill or of a re-sum rounds once
    relative to those). About 1e-12 relative in double here."""
    goa, gea, gob, geb = gaps
    total, bound, prev = 0.0, 0.0, "M"
    for x, y in zip(ra, rb):
        step = "Y" if x == "-" else ("X" if y == "-" else "M")
        if step == "M":
            cost = S["ACGT".index(x), "ACGT".index(y)]
        elif step == "X":
            cost = -(geb + (gob if prev != "X" else 0.0))
        else:
            cost = -(gea + (goa if prev != "Y" else 0.0))
        total += cost
        bound += abs(cost) + abs(total)
        prev = step
    return 4 * EPS[cls] * bound


def path_counts(ra, rb):
    """Diagonal pairs, gap steps and gap runs of two gapped rows: (pairs, X steps, X runs,
    Y steps, Y runs). X consumes a symbol of a only, Y one of b only."""
    pairs, xs, xr, ys, yr, prev = {}, 0, 0, 0, 0, "M"
    for x, y in zip(ra, rb):
        step = "Y" if x == "-" else ("X" if y == "-" else "M")
        if step == "M":
            pairs[x, y] = pairs.get((x, y), 0) + 1
        elif step == "X":
            xs += 1
            xr += prev != "X"
        else:
            ys += 1
            yr += prev != "Y"
        prev = step
    return pairs, xs, xr, ys, yr


def rescore(ra, rb, S, gaps):
    goa, gea, gob, geb = gaps
    pairs, xs, xr, ys, yr = path_counts(ra, rb)
    total = sum(c * S["ACGT".index(x), "ACGT".index(y)] for (x, y), c in pairs.items())
    return total - xr * gob - xs * geb - yr * goa - ys * gea


def check_gradient(grad, ra, rb):
    pairs, xs, xr, ys, yr = path_counts(ra, rb)
    want = np.zeros((4, 4))
    for (x, y), c in pairs.items():
        want["ACGT".index(x), "ACGT".index(y)] = c
    np.testing.assert_array_equal(grad.matrix.to_matrix(), want)
    d = grad.to_dict()
    assert (d["gap_open_a"], d["gap_extend_a"], d["gap_open_b"], d["gap_extend_b"]) == (-yr, -ys, -xr, -xs)


def check_problem(a, b, S, gaps, modes=("global", "local"), cutoffs=CUTOFFS):
    p = v.AlignParams(S, "ACGT", *gaps)
    for cls in (v.SeqPair, v.SeqPairDouble):
        for mode in modes:
            ref = cls(a, b, p, mode=mode, traceback="pointers")
            best = ref.score_and_grad()[0]
            ref_bound = rounding_bound(cls, *ref.aligned(), S, gaps)
            for tb in TRACEBACKS:
                for cutoff in cutoffs:
                    q = cls(a, b, p, mode=mode, traceback=tb)
                    q.hb_cutoff = cutoff
                    score, grad = q.score_and_grad()
                    where = f"{cls.__name__} {mode} {tb} cutoff {cutoff} m={len(a)} n={len(b)}"
                    ra, rb = q.aligned()
                    bound = rounding_bound(cls, ra, rb, S, gaps)
                    assert score >= best - (bound + ref_bound), f"{where}: {score} below the optimum {best}"
                    # A path of the fill's own model cannot do better than the fill.
                    assert score <= best + (bound + ref_bound), f"{where}: {score} above the optimum {best}"
                    assert rescore(ra, rb, S, gaps) == pytest.approx(score, rel=0, abs=bound), where
                    check_gradient(grad, ra, rb)


def random_problem(R, m, n, signed=False):
    """signed: each gap cost is negative (a reward) with probability 1/3, opens down to -1.5
    and extends down to -0.3, several at once as often as chance makes them."""
    S = R.normal(0.0, 1.2, (4, 4)) + np.eye(4)
    gaps = [R.uniform(0.2, 3.0), R.uniform(0.01, 1.0), R.uniform(0.2, 3.0), R.uniform(0.01, 1.0)]
    a = "".join(R.choice(list("ACGT"), m))
    b = "".join(R.choice(list("ACGT"), n))
    if signed:
        for k, low in enumerate((1.5, 0.3, 1.5, 0.3)):
            if R.rand() < 1 / 3:
                gaps[k] = -R.uniform(0.01, low)
    return a, b, S, tuple(float(g) for g in gaps)


def test_near_tie_reproducer():
    """A split that crossed the middle row inside a vertical gap was followed, one level down,
    by a path ending in another state: 3.9 below the optimum at cutoff 3."""
    S = np.array([-0.52480048411718005, 0.18384205049891111, -0.7292264735012457, -0.50014157986976193,
                  2.2667684425422401, 1.8459683491211143, 1.0108054150431265, 1.6438863257550271,
                  0.033660366616481419, 1.468548961634649, -0.70955114527205065, 1.6129344197845943,
                  -0.90023626271307977, 2.3836601324483784, 0.19621164517880363, -1.4742537343829936]).reshape(4, 4)
    gaps = (1.0273271886290294, 0.025846256192705454, 1.0158920664308502, 0.4673319672212487)
    a, b = "TTGTGGTTTCAATCA", "CTC"
    check_problem(a, b, S, gaps)
    p = v.AlignParams(S, "ACGT", *gaps)
    for tb in TRACEBACKS:
        q = v.SeqPairDouble(a, b, p, traceback=tb)
        q.hb_cutoff = 3
        q.alloc_dp()
        q.align_full()
        assert q.aligned() == ("TTGTGGTTTCAATCA", "-CTC-----------")
        assert q.score == pytest.approx(-1.259513, abs=1e-6)


@pytest.mark.parametrize("signed", [False, True], ids=["costs>=0", "signed"])
@pytest.mark.parametrize("chunk", range(4))
def test_random_fractional_problems(chunk, signed):
    """Mostly tall problems (long vertical gaps cross the split rows), a third wide ones, and a
    few of a few hundred rows."""
    R = np.random.RandomState(2611 + chunk + (100 if signed else 0))
    for trial in range(120):
        m, n = int(R.randint(2, 200)), int(R.randint(1, 30))
        if trial % 3 == 2:
            m, n = max(n, 2), m
        check_problem(*random_problem(R, m, n, signed))
    for trial in range(2):
        m, n = int(R.randint(250, 330)), int(R.randint(5, 60))
        if trial == 1:
            m, n = n, m
        check_problem(*random_problem(R, m, n, signed), cutoffs=[1, 16])


DNA_S = np.full((4, 4), -1.0) + 3.0 * np.eye(4)   # 2 on the diagonal, -1 elsewhere


@pytest.mark.parametrize("case", [
    # A rewarded open in b: two vertical gaps beat one, and the split must not count the
    # run through the middle row twice.
    ("global", "TGG", "G", (1.0, 0.5, -0.5, 0.0), 3.0, ("TGG", "-G-")),
    # A local path may start with a rewarded gap (but not along the table's borders).
    ("local", "CG", "A", (1.0, 0.5, -0.5, 0.0), 0.5, ("C", "-")),
])
def test_negative_gap_cost_reproducers(case):
    mode, a, b, gaps, want, rows = case
    p = v.AlignParams(v.SubstMatrix(DNA_S, "ACGT"), *gaps)
    for cls in (v.SeqPair, v.SeqPairDouble):
        for tb in ["pointers"] + TRACEBACKS:
            q = cls(a, b, p, mode=mode, traceback=tb)
            q.hb_cutoff = 1
            q.alloc_dp()
            q.align_full()
            assert (q.score, q.aligned()) == (want, rows), f"{cls.__name__} {tb}"
    check_problem(a, b, DNA_S, gaps, modes=(mode,))


def test_long_pair_at_the_default_cutoff():
    """1504 x 124 at the default cutoff (512): three split levels, and the exact carry in
    double lost 0.40 at one of them."""
    R = np.random.RandomState(66840)
    m, n = int(R.randint(513, 2000)), int(R.randint(50, 300))
    assert (m, n) == (1504, 124)
    a = "".join(R.choice(list("ACGT"), m))
    b = "".join(R.choice(list("ACGT"), n))
    S = R.randn(4, 4)
    go_a, go_b = R.uniform(0.2, 3.0, 2)
    ge_a, ge_b = R.uniform(0.01, 1.0, 2)
    gaps = (float(go_a), float(ge_a), float(go_b), float(ge_b))
    check_problem(a, b, S, gaps, modes=("global",), cutoffs=[512])
    p = v.AlignParams(S, "ACGT", *gaps)
    score = v.SeqPairDouble(a, b, p).score_and_grad()[0]      # "auto": Hirschberg above 512 rows
    assert score == pytest.approx(-674.3423367578226, rel=1e-12)


def long_signed_pair():
    """650 x 505 with a rewarded open in b (seed 39 of 40 such pairs): at the default cutoff
    the exact carry in double lost 0.048 to a split that rewarded one open twice."""
    R = np.random.RandomState(39)
    m, n = int(R.randint(513, 701)), int(R.randint(400, 701))
    a = "".join(R.choice(list("ACGT"), m))
    b = "".join(R.choice(list("ACGT"), n))
    gaps = (float(R.uniform(0.2, 3.0)), float(R.uniform(0.01, 1.0)), float(-R.uniform(0.01, 0.3)),
            float(R.uniform(0.01, 1.0)))
    assert (m, n) == (650, 505)
    return a, b, DNA_S, gaps


def test_long_pairs_with_negative_gap_costs_at_the_default_cutoff():
    check_problem(*long_signed_pair(), modes=("global",), cutoffs=[512])
    R = np.random.RandomState(5)
    for trial in range(2):
        a, b, S, gaps = random_problem(R, int(R.randint(513, 700)), int(R.randint(100, 400)), signed=True)
        check_problem(a, b, S, gaps, cutoffs=[512])


def test_entry_points_above_the_cutoff_with_negative_gap_costs():
    """Every entry point that traces a global affine pair of more than 512 rows in linear
    memory gives the pointer fill's optimum, in its own precision."""
    a, b, S, gaps = long_signed_pair()
    p = v.AlignParams(S, "ACGT", *gaps)
    for cls, sfx, batch_cls, aligner_cls in ((v.SeqPair, "", v.SeqPairBatch, v.BatchAligner),
                                             (v.SeqPairDouble, "_double", v.SeqPairBatchDouble,
                                              v.BatchAlignerDouble)):
        ref = cls(a, b, p, traceback="pointers")
        best = ref.score_and_grad()[0]
        auto = cls(a, b, p)
        assert auto.traceback.startswith("hirschberg")
        bound = rounding_bound(cls, *ref.aligned(), S, gaps)
        auto.score_and_grad()
        bound += rounding_bound(cls, *auto.aligned(), S, gaps)
        batch = batch_cls(n_threads=2)
        batch.add_many([a, a], [b, b], p)
        got = {
            "batch score_and_grad": batch.score_and_grad() / 2,
            "nw_score_affine": getattr(v, "nw_score_affine" + sfx)(a, b, p),
            "nw_affine_grad": getattr(v, "nw_affine_grad" + sfx)(a, b, p)[0],
            "pair score_and_grad": cls(a, b, p).score_and_grad()[0],
            "batch align_full": (batch.alloc_dp(), batch.align_full())[1] / 2,
            "aligner none": aligner_cls(p, grad_mode="none").align([a], [b]).scores[0],
            "aligner hard": aligner_cls(p, grad_mode="hard", n_threads=2).align([a, a], [b, b]).scores[1],
        }
        for name, score in got.items():
            assert abs(score - best) <= bound, f"{cls.__name__} {name}: {score} against {best}"
