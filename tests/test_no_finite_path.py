"""Problems with forbidden gaps (+inf costs) or forbidden pairs (-inf scores).

A global problem in which they leave no path of finite score to (m, n) has one answer at
every entry point, under every traceback mode and grad_mode: score -inf (log_Z -inf), no
path (empty rows, a zero gradient) and the guide straight from (0, 0) to (m, n). A local
problem always has a path, at worst the empty one: every entry point gives the same one,
checked against references written here (brute-force sums over the few paths such a
problem allows, and finite differences for the soft gradient)."""

import math

import numpy as np
import pytest

import vireon_ext as v

INF = math.inf
ACGT = "ACGT"
TRACEBACKS = ("auto", "pointers", "scores", "hirschberg", "hirschberg_pmax")
GAP_FIELDS = ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")
# (pair, batch, aligner, suffix of the one-shot functions) per precision.
CLASSES = ((v.SeqPair, v.SeqPairBatch, v.BatchAligner, ""),
           (v.SeqPairDouble, v.SeqPairBatchDouble, v.BatchAlignerDouble, "_double"))

S = np.full((4, 4), -0.75) + 3.0 * np.eye(4)       # 2.25 / -0.75: sums exact in float too
MATCHES_ONLY = np.where(np.eye(4) > 0, 1.25, -INF)
NO_PAIR = np.full((4, 4), -INF)


def grad_values(g):
    d = g.to_dict()
    return np.asarray(g.matrix.to_matrix()).ravel().tolist() + [d[f] for f in GAP_FIELDS]


def one_shot_name(mode, gap_model, kind, suffix):
    base = {"global": "nw", "local": "sw"}[mode]
    if kind == "score":
        return f"{base}_score{'_affine' if gap_model == 'affine' else ''}{suffix}"
    return f"{base}{'_affine' if gap_model == 'affine' else ''}_{kind}{suffix}"


def results(a, b, p, mode, gap_model="affine", grad_mode="hard"):
    """(where, score, rows or None, guide or None, gradient values or None) from every entry
    point: pairs under every traceback (the linear-memory ones at hb_cutoff 1 and at the
    default), both kernels, realigned in a band wider than b (the whole table); the one-shot
    functions on full tables and in such a band; batches of pairs; batch aligners."""
    tracebacks = TRACEBACKS if gap_model == "affine" else ("auto", "pointers", "scores")
    wide = len(b) + 1
    for pair_cls, batch_cls, aligner_cls, sfx in CLASSES:
        for tb in tracebacks:
            for cutoff in (1, 512):
                for kernel in ("auto", "scalar_fallback"):
                    q = pair_cls(a, b, p, gap_model=gap_model, mode=mode, grad_mode=grad_mode,
                                 kernel=kernel, traceback=tb)
                    q.hb_cutoff = cutoff
                    where = f"{pair_cls.__name__} {tb} cutoff {cutoff} {kernel}"
                    score, grad = q.score_and_grad()
                    if q.aligned() == ("", ""):
                        assert q.formatted() == "", where
                    yield where, score, q.aligned(), q.guide_j, grad_values(grad)
                    q.realign_banded(wide)
                    q.compute_grad()
                    yield where + " banded", q.score, q.aligned(), q.guide_j, grad_values(q.grad)
        kind = "grad" if grad_mode == "hard" else "soft_grad"
        for band in (0, wide):
            fn = getattr(v, one_shot_name(mode, gap_model, kind, sfx))
            score, grad = fn(a, b, p, band)
            yield f"{fn.__name__} band {band}", score, None, None, grad_values(grad)
            if grad_mode == "hard":
                fn = getattr(v, one_shot_name(mode, gap_model, "score", sfx))
                yield f"{fn.__name__} band {band}", fn(a, b, p, band), None, None, None
        for tb in tracebacks:
            batch = batch_cls(n_threads=2, traceback=tb)
            batch.add_many([a, a], [b, b], p, gap_model=gap_model, mode=mode, grad_mode=grad_mode)
            batch.hb_cutoff = 1
            where = f"{batch_cls.__name__} {tb}"
            assert batch.score_and_grad() == 2 * batch.scores()[1], where
            yield where, batch.scores()[0], None, batch[1].guide_j, grad_values(batch[1].grad)
            batch.alloc_dp()
            batch.align_full()
            batch.compute_grad()
            yield where + " own tables", batch[0].score, batch[0].aligned(), batch[0].guide_j, \
                grad_values(batch[0].grad)
        for band in (0, wide):
            r = aligner_cls(p, band=band, gap_model=gap_model, mode=mode, grad_mode=grad_mode,
                            n_threads=2).align([a, a], [b, b])
            assert r.scores[0] == r.scores[1], aligner_cls.__name__
            yield f"{aligner_cls.__name__} band {band}", r.scores[0], None, None, grad_values(r.grad * 0.5)


def straight_guide(m, n):
    return [n * i // m for i in range(m + 1)] if m else [n]


NO_FINITE_PATH = [
    ("every gap forbidden, m > n", "GGGC", "G", S, (INF, 1.0, INF, 1.0), "affine"),
    ("every gap forbidden, n = 0", "GGG", "", S, (INF, 0.5, INF, 0.5), "affine"),
    ("every gap forbidden, m = 0", "", "GA", S, (INF, 0.5, INF, 0.5), "affine"),
    ("mismatches and gaps forbidden, m = n", "ACGTTA", "ACGATA", MATCHES_ONLY, (INF, 0.5, INF, 0.25), "affine"),
    # Negative costs: the linear-memory traceback then splits by its signed rule.
    ("no pair, gaps in a forbidden, gaps in b rewarded", "ACGTA", "TG", NO_PAIR, (INF, 0.5, -0.75, 0.25), "affine"),
    ("mismatches forbidden, gaps in a rewarded to open but never extended", "AAAA", "CC", MATCHES_ONLY,
     (-1.0, INF, 0.5, 0.5), "affine"),
    ("linear model, every extension forbidden", "GGGC", "G", S, (1.0, INF, 1.0, INF), "linear"),
]


@pytest.mark.parametrize("grad_mode", ["hard", "soft"])
@pytest.mark.parametrize("case", NO_FINITE_PATH, ids=[c[0] for c in NO_FINITE_PATH])
def test_global_problem_without_finite_path_has_one_answer(case, grad_mode):
    _, a, b, matrix, gaps, gap_model = case
    p = v.AlignParams(matrix, ACGT, *gaps)
    zero = [0.0] * 20
    for where, score, rows, guide, grad in results(a, b, p, "global", gap_model, grad_mode):
        assert score == -INF, where
        assert rows in (None, ("", "")), where
        assert guide in (None, straight_guide(len(a), len(b))), where
        assert grad in (None, zero), where


def test_long_global_problem_without_finite_path():
    """Above the default cutoff (512 rows) the default traceback of pairs and batches, the
    one-shot gradient and score functions and the aligners trace in linear memory."""
    a, b = "G" * 600, "G" * 599
    p = v.AlignParams(S, ACGT, INF, 0.5, INF, 0.5)
    zero = [0.0] * 20
    for pair_cls, batch_cls, aligner_cls, sfx in CLASSES:
        q = pair_cls(a, b, p)
        assert q.traceback.startswith("hirschberg")
        score, grad = q.score_and_grad()
        assert (score, q.aligned(), q.guide_j, grad_values(grad)) == (-INF, ("", ""), straight_guide(600, 599), zero)
        score, grad = getattr(v, "nw_affine_grad" + sfx)(a, b, p)
        assert (score, grad_values(grad)) == (-INF, zero)
        assert getattr(v, "nw_score_affine" + sfx)(a, b, p) == -INF
        batch = batch_cls(n_threads=2)
        batch.add_many([a, a], [b, b], p)
        assert batch.score_and_grad() == -INF
        assert grad_values(batch.weighted_grad(np.ones(2))) == zero
        for grad_mode in ("hard", "none"):
            r = aligner_cls(p, grad_mode=grad_mode, n_threads=2).align([a, a], [b, b])
            assert r.scores.tolist() == [-INF, -INF] and grad_values(r.grad) == zero


def path_counts(ra, rb):
    """The hard gradient of the path spelled by two gapped rows (X consumes a only)."""
    g, prev = [0.0] * 20, "M"
    for x, y in zip(ra, rb):
        step = "Y" if x == "-" else ("X" if y == "-" else "M")
        if step == "M":
            g[4 * ACGT.index(x) + ACGT.index(y)] += 1
        elif step == "X":
            g[19] -= 1
            g[18] -= prev != "X"
        else:
            g[17] -= 1
            g[16] -= prev != "Y"
        prev = step
    return g


def log_sum_exp(terms):
    top = max(terms)
    return top + math.log(sum(math.exp(t - top) for t in terms))


def local_log_z_diagonal_runs(a, b, matrix):
    """Every gap forbidden: the local paths are the empty ones, one per cell, and the
    diagonal runs."""
    m, n = len(a), len(b)
    terms = [0.0] * ((m + 1) * (n + 1))
    for i in range(m):
        for j in range(n):
            t = 0.0
            for k in range(min(m - i, n - j)):
                t += matrix[ACGT.index(a[i + k]), ACGT.index(b[j + k])]
                terms.append(t)
    return log_sum_exp(terms)


def local_log_z_vertical_runs(a, b, go_b, ge_b):
    """Every pair and every gap in a forbidden: the empty paths and the vertical runs, which
    start at any cell off column 0 (none runs down the table's border)."""
    m, n = len(a), len(b)
    runs = [-(go_b + k * ge_b) for _ in range(n) for i in range(m) for k in range(1, m - i + 1)]
    return log_sum_exp([0.0] * ((m + 1) * (n + 1)) + runs)


# (what, a, b, matrix, gaps, best score, its rows, log_Z reference)
LOCAL = [
    ("every gap forbidden", "GGGCAT", "TGCAG", S, (INF, 1.0, INF, 1.0), 6.75, ("GCA", "GCA"),
     lambda a, b, p: local_log_z_diagonal_runs(a, b, p.matrix.to_matrix())),
    ("every pair forbidden", "GGGCA", "GTC", NO_PAIR, (1.0, 0.5, 1.5, 0.25), 0.0, ("", ""), None),
    ("every pair and gap forbidden", "GGGCA", "GTC", NO_PAIR, (INF, 0.5, INF, 0.5), 0.0, ("", ""),
     lambda a, b, p: math.log((len(a) + 1) * (len(b) + 1))),
    # The best local path is the longest vertical run off column 0: 5 steps, 5 - 0.5.
    ("every pair and gaps in a forbidden, gaps in b rewarded", "GGGCA", "GTC", NO_PAIR, (INF, 0.5, 0.5, -1.0),
     4.5, ("GGGCA", "-----"), lambda a, b, p: local_log_z_vertical_runs(a, b, p.gap_open_b, p.gap_extend_b)),
]


@pytest.mark.parametrize("case", LOCAL, ids=[c[0] for c in LOCAL])
def test_local_problem_with_forbidden_values(case):
    _, a, b, matrix, gaps, best, rows, log_z_of = case
    p = v.AlignParams(matrix, ACGT, *gaps)
    want_grad = path_counts(*rows)
    guides = set()
    for where, score, got_rows, guide, grad in results(a, b, p, "local"):
        assert score == best, where
        assert got_rows in (None, rows), where
        assert grad in (None, want_grad), where
        if guide is not None:
            guides.add(tuple(guide))
    assert len(guides) == 1
    if rows == ("", ""):
        assert guides == {tuple(straight_guide(len(a), len(b)))}

    # Soft: one log_Z and gradient everywhere, the rows and guide of the Viterbi path.
    log_z, soft = v.sw_affine_soft_grad_double(a, b, p)
    if log_z_of is not None:
        assert log_z == pytest.approx(log_z_of(a, b, p), rel=1e-13)
    soft = grad_values(soft)
    for where, score, got_rows, guide, grad in results(a, b, p, "local", grad_mode="soft"):
        assert score == pytest.approx(log_z, rel=1e-13), where
        assert got_rows in (None, rows), where
        assert guide is None or tuple(guide) in guides, where
        np.testing.assert_allclose(grad, soft, rtol=1e-12, atol=1e-14, err_msg=where)

    # Forbidden values have no probability to move: their gradient is 0. The finite ones
    # against central differences of log_Z.
    values = np.asarray(matrix).ravel().tolist() + list(gaps)
    for k, x in enumerate(values):
        if math.isinf(x):
            assert soft[k] == 0.0, k
            continue
        h = 1e-6
        shifted = []
        for d in (h, -h):
            vals = list(values)
            vals[k] = x + d
            q = v.AlignParams(np.array(vals[:16]).reshape(4, 4), ACGT, *vals[16:])
            shifted.append(v.sw_affine_soft_grad_double(a, b, q)[0])
        assert soft[k] == pytest.approx((shifted[0] - shifted[1]) / (2 * h), abs=1e-7), k
