"""Batch score-and-gradient scaling: SeqPairBatch.score_and_grad (hard and soft) and
banded_grad under the "dynamic" and "sorted" schedules at 1, 2, 4 and 8 workers (capped at
the machine's physical cores), with time, speedup over one worker and the peak memory of
the call.

    python bench/bench_batch_schedules.py [--pairs 256] [--repeat 1] [--quick]

Needs the installed module (pip install .). 256 global affine pairs of lengths 300-2000,
skewed: most are short, a few are long. Every configuration checks that its total equals the
one-worker dynamic total bit for bit. The peak memory of a call is the resident-set high-water
mark above the resident set before the call (reset through /proc/self/clear_refs); where that
reset is not allowed, each configuration runs in its own process instead.

Goal on an idle machine: speedup at least 0.8 x the worker count up to the physical cores,
and "sorted" peak memory no higher than "dynamic". On a shared machine the speedups say how
much of the machine the run got, not more.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import vireon_ext as v


def make_pairs(n, seed=0):
    rng = np.random.default_rng(seed)
    n_long = max(1, n // 16)
    lengths = list(rng.integers(300, 600, size=n - n_long)) + list(rng.integers(1200, 2001, size=n_long))
    rng.shuffle(lengths)
    out = []
    for la in lengths:
        a = rng.choice(list("ACGT"), size=int(la))
        b = a.copy()
        flips = rng.random(la) < 0.1
        b[flips] = rng.choice(list("ACGT"), size=int(flips.sum()))
        cut = rng.integers(0, max(1, la // 20))
        out.append(("".join(a), "".join(b[cut:])))
    return out


def make_params():
    m = np.full((4, 4), -1.0)
    np.fill_diagonal(m, 2.0)
    return v.AlignParams(m, "ACGT", 3.0, 1.0, 3.0, 1.0)


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def run_one(pairs, grad_mode, schedule, workers, op, repeat):
    """(seconds of the best run, peak MiB above the start, total) of one configuration."""
    params = make_params()
    batch = v.SeqPairBatch(n_threads=workers)
    batch.add_many([a for a, _ in pairs], [b for _, b in pairs], params, grad_mode=grad_mode)
    batch.schedule = schedule
    if op == "banded":
        batch.score_and_grad()   # the guides the band follows
    best, peak, total = float("inf"), 0.0, None
    for _ in range(repeat):
        reset_peak()
        base = rss_kib("VmRSS")
        t0 = time.perf_counter()
        total = batch.score_and_grad() if op == "full" else batch.banded_grad(32)
        best = min(best, time.perf_counter() - t0)
        peak = max(peak, (rss_kib("VmHWM") - base) / 1024.0)
    return best, peak, total


def child(argv):
    pairs = make_pairs(argv.pairs)
    t, peak, total = run_one(pairs, argv.grad, argv.schedule, argv.workers, argv.op, argv.repeat)
    print(json.dumps({"t": t, "peak": peak, "total": total.hex()}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=256)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--quick", action="store_true", help="32 pairs, for a smoke run")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--grad", default="hard", help=argparse.SUPPRESS)
    ap.add_argument("--schedule", default="dynamic", help=argparse.SUPPRESS)
    ap.add_argument("--workers", type=int, default=1, help=argparse.SUPPRESS)
    ap.add_argument("--op", default="full", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.quick:
        args.pairs = 32
    if args.child:
        return child(args)

    cores = v.SeqPairBatch().n_threads
    counts = [w for w in (1, 2, 4, 8) if w <= cores] or [1]
    in_process = reset_peak()
    pairs = make_pairs(args.pairs) if in_process else None
    cells = sum((len(a) + 1) * (len(b) + 1) for a, b in make_pairs(args.pairs))
    print(f"{args.pairs} global affine pairs, {cells / 1e6:.1f} M cells, physical cores {cores}, "
          f"peak memory {'per call' if in_process else 'per process'}")
    print(f"{'op':<20} {'schedule':<8} {'workers':>7} {'time s':>8} {'speedup':>7} {'peak MiB':>9}")
    ok = True
    for op, grad in (("full", "hard"), ("full", "soft"), ("banded", "hard"), ("banded", "soft")):
        base_t, base_total = None, None
        for schedule in ("dynamic", "sorted"):
            for w in counts:
                if in_process:
                    t, peak, total = run_one(pairs, grad, schedule, w, op, args.repeat)
                    total = total.hex()
                else:
                    out = subprocess.run(
                        [sys.executable, __file__, "--child", "--pairs", str(args.pairs), "--grad", grad,
                         "--schedule", schedule, "--workers", str(w), "--op", op, "--repeat", str(args.repeat)],
                        check=True, capture_output=True, text=True).stdout
                    r = json.loads(out)
                    t, peak, total = r["t"], r["peak"], r["total"]
                if base_t is None:
                    base_t, base_total = t, total
                if total != base_total:
                    ok = False
                name = ("score_and_grad " if op == "full" else "banded_grad32 ") + grad
                print(f"{name:<20} {schedule:<8} {w:>7} {t:>8.3f} {base_t / t:>7.2f} {peak:>9.1f}"
                      + ("" if total == base_total else "  TOTAL DIFFERS"))
    print("totals identical across schedules and worker counts" if ok else "TOTALS DIFFER")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
