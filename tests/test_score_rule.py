"""One score per global affine problem at every entry point.

Above hb_cutoff (512) rows the default traceback is the linear-memory one, and the score is
the sum along its path in the fill's precision; at or below it, and with whole-number
parameters (every sum exact), that is the fill's optimum bit for bit. The one-shot score and
gradient functions, pairs, batches and both aligners under every Viterbi grad_mode all return
that one value; a pair built with traceback "scores" or "pointers" keeps the fill's."""

import numpy as np
import pytest

import vireon_ext as v

FLOAT = {"": np.float32, "_double": np.float64}
PAIR = {"": v.SeqPair, "_double": v.SeqPairDouble}
BATCH = {"": v.SeqPairBatch, "_double": v.SeqPairBatchDouble}
ALIGNER = {"": v.BatchAligner, "_double": v.BatchAlignerDouble}


def path_sum(ra, rb, S, gaps, T):
    """The path of two gapped rows summed in T from 0, step by step: a gap step subtracts the
    open cost (unless it extends a run of its kind) and then the extension cost."""
    goa, gea, gob, geb = (T(g) for g in gaps)
    ST = S.astype(T)
    total, prev = T(0), None
    for x, y in zip(ra, rb):
        if x != "-" and y != "-":
            total = T(total + ST["ACGT".index(x), "ACGT".index(y)])
            prev = "M"
        elif y == "-":
            if prev != "X":
                total = T(total - gob)
            total = T(total - geb)
            prev = "X"
        else:
            if prev != "Y":
                total = T(total - goa)
            total = T(total - gea)
            prev = "Y"
    return float(total)


def entry_point_scores(a, b, p, suffix):
    out = {
        "nw_score_affine": getattr(v, "nw_score_affine" + suffix)(a, b, p),
        "nw_affine_grad": getattr(v, "nw_affine_grad" + suffix)(a, b, p)[0],
        "pair hard": PAIR[suffix](a, b, p).score_and_grad()[0],
    }
    q = PAIR[suffix](a, b, p, grad_mode="none")
    q.alloc_dp()
    q.align_full()
    out["pair none"] = q.score
    for gm in ("hard", "none"):
        batch = BATCH[suffix](n_threads=2)
        batch.add_many([a, a], [b, b], p, grad_mode=gm)
        batch.score_and_grad()
        s = batch.scores()
        assert s[0] == s[1]
        out["batch " + gm] = float(s[0])
        out["aligner " + gm] = float(ALIGNER[suffix](p, grad_mode=gm, n_threads=2).align([a, a], [b, b]).scores[0])
    return out


def problem(seed, m, n, integer):
    R = np.random.RandomState(seed)
    a = "".join(R.choice(list("ACGT"), m))
    b = "".join(R.choice(list("ACGT"), n))
    if integer:
        S = R.randint(-3, 4, (4, 4)).astype(float)
        gaps = tuple(float(g) for g in R.randint(0, 4, 4))
    else:
        S = R.randn(4, 4)
        gaps = tuple(float(g) for g in np.abs(R.randn(4)) * 3)
    return a, b, S, gaps


@pytest.mark.parametrize("suffix", ["", "_double"])
@pytest.mark.parametrize("integer", [True, False], ids=["integer", "fractional"])
@pytest.mark.parametrize("m", [512, 513])
def test_one_score_per_problem(suffix, integer, m):
    # Seeds whose fill optimum and path sum differ in the last bits (float and double) at 513.
    for seed in (1, 3, 7):
        a, b, S, gaps = problem(seed, m, 80 + 5 * seed, integer)
        p = v.AlignParams(S, "ACGT", *gaps)
        scores = entry_point_scores(a, b, p, suffix)
        fill = PAIR[suffix](a, b, p, traceback="scores").score_and_grad()[0]
        assert PAIR[suffix](a, b, p, traceback="pointers").score_and_grad()[0] == fill
        pair = PAIR[suffix](a, b, p)
        pair.score_and_grad()
        source = path_sum(*pair.aligned(), S, gaps, FLOAT[suffix]) if m > 512 else fill
        assert scores == {k: source for k in scores}, (seed, scores, source, fill)
        if integer or m <= 512:
            assert source == fill


def test_reported_pair():
    """513 x 500: the fill's optimum and the traced path's sum differ in the last float bits;
    every entry point gives the path's sum."""
    R = np.random.RandomState(23)
    a = "".join(R.choice(list("ACGT"), 513))
    b = "".join(R.choice(list("ACGT"), 500))
    S = R.randn(4, 4)
    gaps = tuple(float(g) for g in np.abs(R.randn(4)) * 3)
    p = v.AlignParams(v.SubstMatrix(S, "ACGT"), *gaps)
    scores = entry_point_scores(a, b, p, "")
    assert set(scores.values()) == {51.770652770996094}
    assert v.SeqPair(a, b, p, traceback="scores").score_and_grad()[0] == 51.770660400390625
