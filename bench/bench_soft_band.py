#!/usr/bin/env python3
"""Banded soft gradients from Python: the vector kernels against the scalar code, one thread.

    python bench/bench_soft_band.py [--reps N] [--sizes 1000:32 5000:50 ...]

For each size (n x n, band half-width w around the diagonal) and for nw_affine_soft_grad and
sw_affine_soft_grad, times the call at kernel "auto" and at kernel "scalar_fallback" (best of
--reps calls each) and checks that both give the same log_Z and gradient, bit for bit.
DNA-like pairs: b is a with one symbol in ten redrawn.
"""
from __future__ import annotations

import argparse
import random
import time

import numpy as np

import vireon_ext as v

SYMBOLS = "ACGT"


def pair(n: int, rng: random.Random) -> tuple[str, str]:
    a = "".join(rng.choice(SYMBOLS) for _ in range(n))
    b = "".join(c if rng.random() > 0.1 else rng.choice(SYMBOLS) for c in a)
    return a, b


def best_of(f, reps: int):
    best, out = float("inf"), None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = f()
        best = min(best, time.perf_counter() - t0)
    return best, out


def grad_fields(g) -> list[float]:
    return list(np.asarray(g.matrix.to_matrix()).ravel()) + [g.gap_open_a, g.gap_extend_a, g.gap_open_b, g.gap_extend_b]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--sizes", nargs="+", default=["300:16", "1000:32", "2000:40", "5000:50"])
    args = ap.parse_args()
    rng = random.Random(5)
    mat = np.full((4, 4), -1.0)
    np.fill_diagonal(mat, 2.0)
    params = v.AlignParams(mat, SYMBOLS, 3.1, 0.7, 2.9, 0.8)
    print(f"{'function':22s} {'n':>6s} {'band':>5s} {'auto ms':>9s} {'scalar ms':>10s} {'speed-up':>9s}")
    for size in args.sizes:
        n, bw = (int(x) for x in size.split(":"))
        a, b = pair(n, rng)
        for name in ("nw_affine_soft_grad", "sw_affine_soft_grad"):
            f = getattr(v, name)
            t_vec, (z_vec, g_vec) = best_of(lambda: f(a, b, params, band=bw), args.reps)
            t_sc, (z_sc, g_sc) = best_of(lambda: f(a, b, params, band=bw, kernel="scalar_fallback"), args.reps)
            same = z_vec == z_sc and grad_fields(g_vec) == grad_fields(g_sc)
            print(f"{name:22s} {n:6d} {bw:5d} {t_vec * 1e3:9.2f} {t_sc * 1e3:10.2f} {t_sc / t_vec:8.2f}x"
                  + ("" if same else "  DIFFERENT RESULTS"))


if __name__ == "__main__":
    main()
