"""Batch score-and-gradient on per-worker buffers: score_and_grad and banded_grad under the
"dynamic" and "sorted" schedules, their agreement with the own-table operations and with the
one-shot functions, failures, and the per-worker profile of sorted runs."""

import numpy as np
import pytest

import vireon_ext as v

from test_seq_pair_batch import (BATCHES, ONE_SHOT, add_many, make_params, pair_order_sum,
                                 random_pairs, vec)

PROFILE_KEYS = ["chunk_s", "reserve_s", "chunk_cells", "reserve_cells", "chunk_tasks",
                "reserve_tasks", "finish_s"]


def configured(cls, threads, schedule, **settings):
    b = cls(n_threads=threads, traceback="pointers")
    b.schedule = schedule
    for k, x in settings.items():
        setattr(b, k, x)
    return b


def results(b):
    return list(b.scores()), [vec(b[i].grad) for i in range(len(b))]


@pytest.mark.parametrize("grad_mode", ["hard", "soft"])
@pytest.mark.parametrize("gm,mode", [("affine", "global"), ("linear", "local")])
@pytest.mark.parametrize("cls,pair_cls,suffix", BATCHES)
def test_schedules_and_thread_counts_agree_bit_for_bit(cls, pair_cls, suffix, gm, mode, grad_mode):
    p = make_params(4)
    pairs = random_pairs(30, seed=21, lo=1, hi=90)
    # own tables: align_full then compute_grad
    own = configured(cls, 2, "dynamic")
    add_many(own, pairs, p, gap_model=gm, mode=mode, grad_mode=grad_mode)
    own.alloc_dp()
    own_total = own.align_full()
    own.compute_grad()
    own_scores, own_grads = results(own)
    fn = getattr(v, ONE_SHOT[(gm, mode)][1 if grad_mode == "hard" else 2] + suffix)
    shots = [fn(a, x, p) for a, x in pairs]
    assert own_scores == [s for s, _ in shots]

    for schedule, settings in (("dynamic", {}), ("sorted", {}),
                               ("sorted", {"reserve_frac": 0.3, "long_cost_ratio": 3.0,
                                           "weight_lo": 10.0, "weight_hi": 60.0})):
        for threads in (1, 3, 8):
            b = configured(cls, threads, schedule, **settings)
            add_many(b, pairs, p, gap_model=gm, mode=mode, grad_mode=grad_mode)
            total = b.score_and_grad()
            scores, grads = results(b)
            assert total == own_total and scores == own_scores, (schedule, threads)
            for g, og, (_, sg) in zip(grads, own_grads, shots):
                assert np.array_equal(g, og)
                np.testing.assert_allclose(g, vec(sg), rtol=1e-12, atol=1e-12)
            # a covering band gives the full result; a huge half-width is such a band
            for bw in (200, 2**31 - 1):
                assert b.banded_grad(bw) == total
                s2, g2 = results(b)
                assert s2 == scores
                for x, y in zip(g2, grads):
                    np.testing.assert_allclose(x, y, rtol=1e-12, atol=1e-12)


def test_banded_grad_follows_parameter_updates():
    p = make_params(1)
    pairs = random_pairs(16, seed=22, lo=20, hi=70)
    totals = {}
    for schedule in ("dynamic", "sorted"):
        for threads in (1, 4):
            b = configured(v.SeqPairBatchDouble, threads, schedule)
            add_many(b, pairs, p)
            b.score_and_grad()
            q = p + 0.05 * b.weighted_grad(np.ones(16))
            b.set_params(q)
            totals[(schedule, threads)] = (b.banded_grad(8), list(b.scores()))
            assert all(b[i].guide_j is not None and not b[i].dp_valid for i in range(16))
    assert len({(t, tuple(s)) for t, s in totals.values()}) == 1
    # each banded score is the banded realignment of that pair alone
    t, s = totals[("dynamic", 1)]
    ref = configured(v.SeqPairBatchDouble, 1, "dynamic")
    add_many(ref, pairs, p)
    ref.alloc_dp()
    ref.align_full()
    ref.set_params(q)
    assert ref.realign_banded(8) == t
    assert list(ref.scores()) == s


def test_bandwidth_refusals_and_empty_batches():
    for cls in (v.SeqPairBatch, v.SeqPairBatchDouble):
        empty = cls()
        empty.profile = True
        empty.schedule = "sorted"
        assert empty.score_and_grad() == 0.0 and empty.banded_grad(0) == 0.0
        assert empty.banded_grad(-3) == 0.0 and empty.schedule_profile() == []
        b = cls()
        add_many(b, random_pairs(2), make_params())
        b.score_and_grad()
        for bw in (0, -3):
            with pytest.raises(ValueError, match=rf"^vireon: banded_grad\(\) needs bandwidth > 0 \(got {bw}\); use score_and_grad\(\) for full DP$"):
                b.banded_grad(bw)


@pytest.mark.parametrize("schedule", ["dynamic", "sorted"])
@pytest.mark.parametrize("threads", [1, 4])
def test_a_failing_pair_raises_after_the_others_ran(schedule, threads):
    p = make_params(2)
    b = configured(v.SeqPairBatch, threads, schedule)
    add_many(b, random_pairs(12, seed=23), p)
    b.score_and_grad()
    before = list(b.scores())
    fresh = v.SeqPair("ACGTTACG", "ACGTACG", p)   # no guide path yet
    b.add(fresh)
    b.set_params(make_params(3))
    with pytest.raises(RuntimeError, match="needs a guide path"):
        b.banded_grad(4)
    if threads > 1 or schedule == "dynamic":   # workers that did not fail ran every other pair
        assert all(b[i].score is not None for i in range(12))
    assert fresh.score is None
    # the batch stays usable: one full pass gives the new pair its guide
    total = b.score_and_grad()
    assert total == pair_order_sum(b.scores().tolist())
    assert b.banded_grad(4) == pair_order_sum(b.scores().tolist())
    assert before != list(b.scores())[:12]

    bad = configured(v.SeqPairBatch, threads, schedule)
    add_many(bad, random_pairs(6, seed=24), p)
    bad.add(v.SeqPair("ACGT", "AGT", p, gap_model="linear", traceback="hirschberg"))
    with pytest.raises((ValueError, RuntimeError), match="[Hh]irschberg"):
        bad.score_and_grad()


def test_worker_buffer_results_keep_no_tables():
    p = make_params()
    b = v.SeqPairBatch(n_threads=3)
    add_many(b, random_pairs(5, seed=25), p)
    b.score_and_grad()
    dropped = r"^vireon: DP tables have been dropped; call align_full\(\) or realign_banded\(\) first$"
    for i in range(5):
        pair = b[i]
        assert pair.guide_j is not None and pair.grad is not None and not pair.dp_valid
        with pytest.raises(RuntimeError, match=dropped):
            pair.aligned()
        with pytest.raises(RuntimeError, match=dropped):
            pair.compute_grad()
    g = b.compute_grad()   # every gradient is cached, so the sum needs no tables
    np.testing.assert_allclose(vec(g), vec(b.weighted_grad(np.ones(5))), rtol=1e-12, atol=1e-12)
    b.banded_grad(3)
    with pytest.raises(RuntimeError, match=dropped):
        b[0].aligned()


def test_schedule_profile():
    p = make_params()
    pairs = random_pairs(20, seed=26, lo=5, hi=120)
    b = v.SeqPairBatch(n_threads=4)
    add_many(b, pairs, p)
    assert b.schedule_profile() == []
    b.schedule = "sorted"
    b.score_and_grad()
    assert b.schedule_profile() == []   # profile off
    b.profile = True
    b.reserve_frac = 0.25
    b.score_and_grad()
    prof = b.schedule_profile()
    assert len(prof) == 4
    cells = [(len(a) + 1) * (len(x) + 1) for a, x in pairs]
    for rec in prof:
        assert list(rec) == PROFILE_KEYS
        assert [type(rec[k]) for k in PROFILE_KEYS] == [float] * 4 + [int] * 2 + [float]
        assert rec["finish_s"] >= rec["chunk_s"] + rec["reserve_s"] - 1e-9 or rec["chunk_tasks"] == 0
    assert sum(r["chunk_tasks"] + r["reserve_tasks"] for r in prof) == 20
    assert sum(r["chunk_cells"] + r["reserve_cells"] for r in prof) == float(sum(cells))
    assert sum(r["reserve_tasks"] for r in prof) >= 1
    # later runs that record nothing leave the records in place
    b.profile = False
    b.score_and_grad()
    b.schedule = "dynamic"
    b.profile = True
    b.score_and_grad()
    b.banded_grad(5)
    assert b.schedule_profile() == prof
    assert b.schedule_profile() is not b.schedule_profile()
