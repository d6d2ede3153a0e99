#!/usr/bin/env python3
"""BatchAligner.align on protein pairs at 1 and 8 workers against a loop of one-shot
calls of the same model: pairs per second and speedup over the loop.

    python bench/bench_batch_aligner.py [--pairs 1000] [--min-len 100] [--max-len 400]
        [--grad-mode hard|soft|none] [--double] [--band 0] [--repeats 3]

Pairs are a random protein of the drawn length and a copy of it with about 30 % of the
positions substituted, deleted or inserted. Times are the best of --repeats runs; the
scores of every run are checked against the loop's.
"""

import argparse
import random
import time

import numpy as np

import vireon_ext as v

ONE_SHOT = {"hard": "nw_affine_grad", "soft": "nw_affine_soft_grad", "none": "nw_score_affine"}


def mutate(rng, s, symbols, rate=0.3):
    out = []
    for c in s:
        r = rng.random()
        if r < rate * 0.6:
            out.append(rng.choice(symbols))
        elif r < rate * 0.8:
            continue
        elif r < rate:
            out += [c, rng.choice(symbols)]
        else:
            out.append(c)
    return "".join(out)


def best_time(fn, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pairs", type=int, default=1000)
    ap.add_argument("--min-len", type=int, default=100)
    ap.add_argument("--max-len", type=int, default=400)
    ap.add_argument("--grad-mode", choices=list(ONE_SHOT), default="hard")
    ap.add_argument("--double", action="store_true", help="BatchAlignerDouble and the _double functions")
    ap.add_argument("--band", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 8])
    args = ap.parse_args()

    rng = random.Random(2026)
    symbols = v.PROTEIN.symbols
    n = len(symbols)
    mat = np.random.default_rng(1).normal(-1.0, 1.0, (n, n))
    mat = np.round((mat + mat.T) / 2, 2)
    np.fill_diagonal(mat, np.random.default_rng(2).uniform(4.0, 7.0, n).round(2))
    params = v.AlignParams(v.SubstMatrix(mat, symbols), gap_open_a=10.0, gap_extend_a=1.0,
                           gap_open_b=10.0, gap_extend_b=1.0)
    seq_a = ["".join(rng.choice(symbols) for _ in range(rng.randint(args.min_len, args.max_len)))
             for _ in range(args.pairs)]
    seq_b = [mutate(rng, s, symbols) for s in seq_a]

    suffix = "_double" if args.double else ""
    fn = getattr(v, ONE_SHOT[args.grad_mode] + suffix)
    cls = v.BatchAlignerDouble if args.double else v.BatchAligner

    def loop():
        scores = []
        for a, b in zip(seq_a, seq_b):
            r = fn(a, b, params, band=args.band)
            scores.append(r[0] if isinstance(r, tuple) else r)
        return np.array(scores)

    t_loop, want = best_time(loop, args.repeats)
    cells = sum(len(a) * len(b) for a, b in zip(seq_a, seq_b))
    print(f"{args.pairs} protein pairs, lengths {args.min_len}-{args.max_len} (b mutated from a), "
          f"{cells / 1e6:.1f} M cells; affine global, grad_mode {args.grad_mode}, "
          f"{'double' if args.double else 'float'}, band {args.band}; "
          f"kernel level {v.get_isa_level()}, best of {args.repeats}")
    print(f"{'method':<36}{'seconds':>10}{'pairs/s':>12}{'speedup':>10}")
    print(f"{'one-shot loop (' + fn.__name__ + ')':<36}{t_loop:>10.3f}{args.pairs / t_loop:>12.0f}{1.0:>10.2f}")
    for w in args.workers:
        aligner = cls(params, band=args.band, grad_mode=args.grad_mode, n_threads=w)
        t, r = best_time(lambda: aligner.align(seq_a, seq_b), args.repeats)
        assert np.array_equal(r.scores, want), "aligner scores differ from the one-shot loop"
        print(f"{f'BatchAligner, {w} worker' + ('s' if w > 1 else ''):<36}{t:>10.3f}"
              f"{args.pairs / t:>12.0f}{t_loop / t:>10.2f}")


if __name__ == "__main__":
    main()
