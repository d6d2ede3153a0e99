"""The links that keep the Python objects behind the native pointers alive: every link is
seen by the cycle collector, cycles through batches are freed, replaced parameters are
released, no edit of an attribute lets native code read freed parameters, and a refused
call leaves no link behind."""

import gc
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import vireon_ext as v
from test_seq_pair_batch import BATCHES, add_many, make_params, params_copy, random_pairs


class Tracked(v.AlignParams):
    """Parameters whose live instances a weak set can count."""


def referents(obj):
    return [id(o) for o in gc.get_referents(obj)]


def one_shot(pair_cls):
    return v.nw_score_affine if pair_cls is v.SeqPair else v.nw_score_affine_double


def churn():
    """Frees what the collector can and fills freed memory with other parameters: native code
    that still pointed to freed parameters would read these (or, under AddressSanitizer,
    report it)."""
    gc.collect()
    return [make_params(40 + k % 5) for k in range(400)]


# --------------------------------------------------------------------------- visibility


@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_every_link_is_seen_by_the_collector(cls, pair_cls, _):
    p, q, r_params = make_params(1), make_params(2), make_params(3)
    pair = pair_cls("ACGTAC", "AGTAC", p)
    built = cls()
    add_many(built, [("ACGT", "AGT"), ("GGA", "GA")], r_params)
    wrapper = built[1]
    other = cls()
    other.add(pair)
    other.add(wrapper)
    other.set_params(q)
    result = v.BatchAligner(p).align(["ACGT"], ["AGT"])
    grad = result.grad
    cases = [
        ("a pair object holds the parameters it was built with", pair, p),
        ("a pair object holds the parameters its pair points to", pair, q),
        ("a batch holds a pair object passed to add", other, pair),
        ("a batch holds a wrapper passed to add", other, wrapper),
        ("a wrapper holds its batch", wrapper, built),
        ("a batch holds the parameters of a pair it built", built, r_params),
        ("a batch holds the parameters another batch gave its pair", built, q),
        ("a result's gradient holds the result", grad, result),
    ]
    for what, holder, held in cases:
        assert id(held) in referents(holder), what


# --------------------------------------------------------------------------- replaced parameters


@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_replaced_parameters_are_released(cls, pair_cls, _):
    pairs = random_pairs(4, seed=30, lo=20, hi=30)
    base = make_params(1)
    matrix = base.to_dict()["matrix"]
    alive = weakref.WeakSet()

    def fresh(k):
        q = Tracked(matrix * (1.0 + 1e-3 * (k % 97)), "ACGT", 2.5, 0.7, 3.0, 0.4 + 0.01 * (k % 13))
        alive.add(q)
        return q

    b = cls(n_threads=2)
    add_many(b, pairs, base)
    other = cls(n_threads=2)
    own = pair_cls(*pairs[0], base)
    other.add(own)
    wrapper0 = b[0]
    other.add(wrapper0)   # a pair b built, in another batch
    last = {}
    for step in range(2000):
        last[step % 4] = fresh(step)
        b[step % 4].set_params(last[step % 4])   # through a wrapper made for this step
        last["other"] = fresh(step)
        other.set_params(last["other"])          # b's pair 0 and own
        last["own"] = fresh(step)
        own.set_params(last["own"])
    gc.collect()
    # Each pair's current parameters: pairs 1-3 of b, pair 0 of b (given by the other batch,
    # which shows them in _params_cell) and own; besides them only what the wrapper of pair
    # 0, which the other batch holds, shows as the last parameters given through it.
    assert wrapper0._params is last[0]
    want = [last[k] for k in (1, 2, 3, "other", "own", 0)]
    assert sorted(map(id, alive)) == sorted(map(id, want))
    assert b._owned_params == [base] and other._params_cell == [last["other"]]
    b.alloc_dp()
    b.align_full()
    current = [last["other"], last[1], last[2], last[3]]
    assert list(b.scores()) == [one_shot(pair_cls)(*pairs[k], current[k]) for k in range(4)]
    assert own.score_and_grad()[0] == one_shot(pair_cls)(*pairs[0], last["own"])
    b.set_params(base)
    other.set_params(base)
    own.set_params(base)
    del last, current, want
    gc.collect()
    assert len(alive) == 1 and wrapper0._params in alive   # the wrapper still shows it
    del wrapper0._params
    gc.collect()
    assert len(alive) == 0


# --------------------------------------------------------------------------- edited attributes


EDITS = {
    "wrapper's _owner deleted": lambda w, b: delattr(w, "_owner"),
    "wrapper's __dict__ cleared": lambda w, b: w.__dict__.clear(),
    "wrapper's _owner replaced": lambda w, b: setattr(w, "_owner", type(b)()),
    "batch's __dict__ cleared": lambda w, b: b.__dict__.clear(),
}


@pytest.mark.parametrize("edit", list(EDITS))
@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_no_attribute_edit_frees_what_a_pair_reads(cls, pair_cls, _, edit):
    S = np.full((4, 4), -1.0)
    np.fill_diagonal(S, 2.0)
    a, bseq = "GATTACA" * 20, "GATCACA" * 20
    p = v.AlignParams(v.SubstMatrix(S, "ACGT"), 3, 1, 3, 1)
    q = v.AlignParams(v.SubstMatrix(S * 2, "ACGT"), 3, 1, 3, 1)
    want_p, want_q = (one_shot(pair_cls)(a, bseq, params_copy(x)) for x in (p, q))
    b = cls(n_threads=1)
    b.add_many([a, a], [bseq, bseq], p)
    del p
    # parameters given through a wrapper whose attributes were edited first
    w = b[0]
    EDITS[edit](w, b)
    w.set_params(q)
    del q, w
    _ = churn()
    b.score_and_grad()
    assert [b[0].score, b[1].score] == [want_q, want_p]
    # a wrapper keeps its batch, and with it the pair, whatever became of the attributes
    w = b[1]
    EDITS[edit](w, b)
    del b
    _ = churn()
    assert w.score_and_grad()[0] == want_p


# --------------------------------------------------------------------------- cycles


class Sentinel:
    """Stands in a dictionary; its weak reference dies when the dictionary's owner is freed."""


def tag(obj):
    s = Sentinel()
    obj.sentinel = s
    return weakref.ref(s)


def cycle_of_two_batches(cls, pair_cls):
    b1, b2 = cls(), cls()
    add_many(b1, random_pairs(2, seed=31), make_params(1))
    add_many(b2, random_pairs(2, seed=32), make_params(2))
    b1.add(b2[0])
    b2.add(b1[0])
    return [b1, b2, b1[0], b2[0]]


def batch_holding_its_own_pair(cls, pair_cls):
    b = cls()
    add_many(b, random_pairs(1, seed=33), make_params(1))
    b.add(b[0])
    return [b, b[0]]


def pair_that_refers_to_its_batch(cls, pair_cls):
    pair = pair_cls("ACGTTG", "ACTTG", make_params(1))
    b = cls()
    b.add(pair)
    b.set_params(make_params(2))
    pair.batch = b
    return [b, pair]


def subclass_batches_in_a_cycle(cls, pair_cls):
    sub = type("Sub", (cls,), {})
    return cycle_of_two_batches(sub, pair_cls)


CYCLES = [cycle_of_two_batches, batch_holding_its_own_pair, pair_that_refers_to_its_batch,
          subclass_batches_in_a_cycle]


@pytest.mark.parametrize("make", CYCLES, ids=[c.__name__ for c in CYCLES])
@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_cycles_through_batches_are_collected(cls, pair_cls, _, make):
    objects = make(cls, pair_cls)
    sentinels = [tag(obj) for obj in objects]
    del objects
    gc.collect()
    assert [s() is None for s in sentinels] == [True] * len(sentinels)


def test_nothing_leaks_at_exit():
    script = textwrap.dedent("""
        import numpy as np, vireon_ext as v
        S = np.full((4, 4), -1.0); np.fill_diagonal(S, 2.0)
        P = v.AlignParams(v.SubstMatrix(S, "ACGT"), 3, 1, 3, 1)
        for cls, pair_cls in ((v.SeqPairBatch, v.SeqPair), (v.SeqPairBatchDouble, v.SeqPairDouble)):
            b1, b2 = cls(), cls()
            b1.add_many(["GATTACA"], ["GATCACA"], P)
            b2.add_many(["GATTACA"], ["GATCACA"], P)
            b1.add(b2[0]); b2.add(b1[0]); b1.add(b1[0])
            p = pair_cls("ACGT", "AGT", P); p.set_params(P * 2.0); b1.add(p); p.b = b1
        g = v.BatchAligner(P).align(["AC"], ["AG"]).grad
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "leaked" not in out.stderr, out.stderr


# --------------------------------------------------------------------------- deep chains


CHAIN_SCRIPT = textwrap.dedent("""
    import gc, sys
    import numpy as np, vireon_ext as v

    S = np.full((4, 4), -1.0); np.fill_diagonal(S, 2.0)
    M = v.SubstMatrix(S, "ACGT")
    P = v.AlignParams(M, 3, 1, 3, 1)
    LEVELS = 100_000
    FLOAT, DOUBLE = (v.SeqPairBatch, v.SeqPair), (v.SeqPairBatchDouble, v.SeqPairDouble)

    class Q(v.AlignParams):
        pass   # parameters that hold the previous link of a chain

    OURS = {*FLOAT, *DOUBLE, v.AlignParams, Q}

    def live():
        return sum(type(o) in OURS for o in gc.get_objects())

    def batch(cls):
        b = cls(1)
        b.add_many(["AC"], ["AG"], P)
        return b

    def added_pairs():
        # each batch holds batch[0] of the one before, which holds that batch
        cls, _ = FLOAT
        head = batch(cls)
        for _ in range(LEVELS):
            b = batch(cls)
            b.add(head[0])
            head = b
        return head

    def ring_of_items():
        # the same links from batch[i] objects, closed into a ring: only the collector frees it
        cls, _ = DOUBLE
        first = batch(cls)
        item = first[0]
        for _ in range(LEVELS):
            b = batch(cls)
            b.add(item)
            item = b[0]
        first.add(item)
        return item

    def owner_params():
        # pairs whose owner (the pair object, or its batch) holds parameters that hold the
        # previous link
        head = None
        for k in range(LEVELS):
            cls, pair_cls = (FLOAT, DOUBLE)[k % 2]
            q = Q(M, 3, 1, 3, 1)
            q.prev = head
            if k % 8 < 2:    # built with q
                head = pair_cls("AC", "AG", q)
            elif k % 8 < 4:  # built by a batch with q
                head = cls(1)
                head.add_many(["AC"], ["AG"], q)
            elif k % 8 < 6:  # q given through batch[i]
                head = batch(cls)
                head[0].set_params(q)
            else:            # q given by a batch to a pair object it holds
                holder = cls(1)
                head = pair_cls("AC", "AG", P)
                holder.add(head)
                holder.set_params(q)
        return head

    gc.disable()   # the chains without a cycle must go by reference counting alone
    base, refs = live(), sys.getrefcount(P)
    make = globals()[sys.argv[1]]
    head = make()
    built = live() - base
    assert built > LEVELS, built
    del head
    if make is ring_of_items:
        assert live() - base == built   # a ring outlives its last outside reference
        gc.collect()
    print(built, live() - base, sys.getrefcount(P) - refs)
""")


def test_long_chains_of_links_are_freed():
    # Freeing one object releases its links, which frees the next object, and so on: the
    # chain must be freed whatever its length. One process per kind of chain, side by side.
    kinds = ["added_pairs", "ring_of_items", "owner_params"]
    runs = {kind: subprocess.Popen([sys.executable, "-c", CHAIN_SCRIPT, kind], text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for kind in kinds}
    for kind, run in runs.items():
        out, err = run.communicate(timeout=300)
        assert run.returncode == 0, (kind, run.returncode, err)
        assert "leaked" not in err, (kind, err)
        built, left, params_refs = map(int, out.split())
        assert built > 100_000 and left == 0 and params_refs == 0, (kind, out)


# --------------------------------------------------------------------------- refused calls


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("cls,pair_cls,_", BATCHES)
def test_refused_calls_leave_no_link(cls, pair_cls, _, threads):
    p = make_params(1)
    foreign = make_params(alphabet="ACGU")
    b = cls(n_threads=threads)
    add_many(b, random_pairs(3, seed=34), p)
    twice = cls(n_threads=threads)
    dup = pair_cls("ACGT", "AGT", p)
    twice.add(dup)
    twice.add(dup)
    pairs = random_pairs(12, seed=35)
    bad_a = [x for x, _y in pairs]
    bad_a[7] = bad_a[7] + "X"
    q = make_params(5)
    calls = [
        ("add_many, lengths differ", b, lambda: b.add_many(["AC", "AG"], ["AC"], q), ValueError),
        ("add_many, another alphabet", b, lambda: b.add_many(["AC"], ["AC"], foreign), ValueError),
        ("add_many, a symbol outside the alphabet", b,
         lambda: b.add_many(bad_a, [y for _x, y in pairs], q), ValueError),
        ("add_many, a bad option", b, lambda: b.add_many(["AC"], ["AC"], q, mode="sideways"), ValueError),
        ("add_many, a pair in the batch twice", twice, lambda: twice.add_many(["AC"], ["AC"], q), ValueError),
        ("add, another alphabet", b, lambda: b.add(pair_cls("AC", "AC", foreign)), ValueError),
        ("set_params, another alphabet", b, lambda: b.set_params(foreign), ValueError),
        ("a pair's set_params, another alphabet", b, lambda: b[0].set_params(foreign), ValueError),
    ]
    for what, batch, call, exc in calls:
        before = (len(batch), sys.getrefcount(q), sys.getrefcount(foreign), referents(batch),
                  {k: list(val) for k, val in batch.__dict__.items()})
        with pytest.raises(exc):
            call()
        gc.collect()
        after = (len(batch), sys.getrefcount(q), sys.getrefcount(foreign), referents(batch),
                 {k: list(val) for k, val in batch.__dict__.items()})
        assert after == before, what
