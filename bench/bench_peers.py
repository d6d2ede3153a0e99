#!/usr/bin/env python3
"""Viterbi scores and gradients against peer aligners, one thread, DNA and protein.

    python bench/bench_peers.py [--quick] [--lengths 100 1000 ...] [--plot FILE] [--rss N]
                                [--fractional]

Peers (the optional `bench` extra: pip install ".[bench]"): Biopython's PairwiseAligner
(score, and align with its first alignment built) and parasail (nw/sw striped, 32- and 16-bit,
SSE4.1 and AVX2, and the striped nw with traceback).  A peer that is not installed, or a kernel
this CPU cannot run, is named and left out; the rest runs.

Before anything is timed, every engine's score is checked against ours on a few pairs
(integer scores and costs, so float and double agree exactly); a peer that disagrees is
reported and dropped.  Each figure is the best of several calls, in GCUPS (10^9 cell updates
per second, m*n cells per call).  The tables give GCUPS per length and the ratio of each
engine to parasail's 32-bit SSE4.1 striped kernel of the same mode.  The plot (matplotlib)
shows GCUPS against length.

--rss N measures the peak resident set of each score function at N x N, in a fresh
interpreter per function, above the interpreter with the module imported.

--fractional times our functions with every parameter multiplied by 1.1 (the peers keep the
integer ones): whole-number parameters take the exact integer paths, fractional ones the
float fills (and, for global affine scores above 512 rows, the linear-memory traceback whose
path sum is the score). Our engines are then not compared with the peers' scores.
"""
from __future__ import annotations

import argparse
import ctypes
import os
import random
import subprocess
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vireon_ext as v  # noqa: E402

DNA = "ACGT"
PROTEIN = "ACDEFGHIKLMNPQRSTVWY"

# Costs in our convention: a gap of length k costs open + k * extend.
COSTS = {"dna": (5, 2), "protein": (10, 1)}

BLOSUM62_ROWS = """\
 4  0 -2 -1 -2  0 -2 -1 -1 -1 -1 -2 -1 -1 -1  1  0  0 -3 -2
 0  9 -3 -4 -2 -3 -3 -1 -3 -1 -1 -3 -3 -3 -3 -1 -1 -1 -2 -2
-2 -3  6  2 -3 -1 -1 -3 -1 -4 -3  1 -1  0 -2  0 -1 -3 -4 -3
-1 -4  2  5 -3 -2  0 -3  1 -3 -2  0 -1  2  0  0 -1 -2 -3 -2
-2 -2 -3 -3  6 -3 -1  0 -3  0  0 -3 -4 -3 -3 -2 -2 -1  1  3
 0 -3 -1 -2 -3  6 -2 -4 -2 -4 -3  0 -2 -2 -2  0 -2 -3 -2 -3
-2 -3 -1  0 -1 -2  8 -3 -1 -3 -2  1 -2  0  0 -1 -2 -3 -2  2
-1 -1 -3 -3  0 -4 -3  4 -3  2  1 -3 -3 -3 -3 -2 -1  3 -3 -1
-1 -3 -1  1 -3 -2 -1 -3  5 -2 -1  0 -1  1  2  0 -1 -2 -3 -2
-1 -1 -4 -3  0 -4 -3  2 -2  4  2 -3 -3 -2 -2 -2 -1  1 -2 -1
-1 -1 -3 -2  0 -3 -2  1 -1  2  5 -2 -2  0 -1 -1 -1  1 -1 -1
-2 -3  1  0 -3  0  1 -3  0 -3 -2  6 -2  0  0  1  0 -3 -4 -2
-1 -3 -1 -1 -4 -2 -2 -3 -1 -3 -2 -2  7 -1 -2 -1 -1 -2 -4 -3
-1 -3  0  2 -3 -2  0 -3  1 -2  0  0 -1  5  1  0 -1 -2 -2 -1
-1 -3 -2  0 -3 -2  0 -3  2 -2 -1  0 -2  1  5 -1 -1 -3 -3 -2
 1 -1  0  0 -2  0 -1 -2  0 -2 -1  1 -1  0 -1  4  1 -2 -3 -2
 0 -1 -1 -1 -2 -2 -2 -1 -1 -1 -1  0 -1 -1 -1  1  5  0 -2 -2
 0 -1 -3 -2 -1 -3 -3  3 -2  1  1 -3 -2 -2 -3 -2  0  4 -3 -1
-3 -2 -4 -3  1 -2 -2 -3 -3 -2 -1 -4 -4 -2 -3 -3 -2 -3 11  2
-2 -2 -3 -2  3 -3  2 -1 -2 -1 -1 -2 -3 -1 -2 -2 -2 -1  2  7"""


def score_matrix(kind: str) -> np.ndarray:
    if kind == "dna":
        s = np.full((4, 4), -3.0)
        np.fill_diagonal(s, 2.0)
        return s
    return np.array([[float(x) for x in line.split()] for line in BLOSUM62_ROWS.splitlines()])


def related_pair(rng: random.Random, alphabet: str, n: int) -> tuple[str, str]:
    """A random sequence and a copy with 15% substitutions and 5% short indels."""
    a = "".join(rng.choice(alphabet) for _ in range(n))
    out = []
    i = 0
    while i < len(a):
        r = rng.random()
        if r < 0.15:
            out.append(rng.choice(alphabet))
            i += 1
        elif r < 0.175:
            i += rng.randint(1, 3)  # deletion
        elif r < 0.20:
            out.extend(rng.choice(alphabet) for _ in range(rng.randint(1, 3)))
        else:
            out.append(a[i])
            i += 1
    b = "".join(out)[:n]
    b += "".join(rng.choice(alphabet) for _ in range(n - len(b)))
    return a, b


# ---------------------------------------------------------------- engines ----

class Engine:
    """One timed thing: name, mode ("nw"/"sw"), group (for the plot) and a call."""

    def __init__(self, name, mode, group, make):
        self.name, self.mode, self.group, self.make = name, mode, group, make


def our_engines(kind: str, scale: float = 1.0) -> tuple[list[Engine], dict]:
    alpha = DNA if kind == "dna" else PROTEIN
    go, ge = COSTS[kind]
    base = v.AlignParams(v.SubstMatrix(score_matrix(kind), alpha), gap_open_a=go, gap_extend_a=ge,
                         gap_open_b=go, gap_extend_b=ge)
    p = base * scale if scale != 1.0 else base
    es = []
    for fn, mode in [("nw_score_affine", "nw"), ("sw_score_affine", "sw"),
                     ("nw_score_affine_double", "nw"), ("sw_score_affine_double", "sw"),
                     ("nw_score", "nw"), ("sw_score", "sw"),
                     ("nw_affine_grad", "nw"), ("nw_affine_soft_grad", "nw"),
                     ("sw_affine_soft_grad", "sw")]:
        f = getattr(v, fn)
        if fn.endswith("_grad"):
            call = (lambda f: lambda a, b: f(a, b, p)[0])(f)
        else:
            call = (lambda f: lambda a, b: f(a, b, p))(f)
        linear = fn in ("nw_score", "sw_score")
        soft = "soft" in fn
        es.append(Engine("vireon " + fn, mode, "vireon", (call, linear, soft)))
    return es, {"params": base, "scaled": scale != 1.0}


def bio_engines(kind: str, missing: list[str]) -> list[Engine]:
    try:
        from Bio import Align
    except ImportError:
        missing.append("biopython (Bio.Align.PairwiseAligner)")
        return []
    alpha = DNA if kind == "dna" else PROTEIN
    go, ge = COSTS[kind]
    s = score_matrix(kind)
    sm = Align.substitution_matrices.Array(alphabet=alpha, dims=2, data=s)
    es = []
    for mode, bmode in (("nw", "global"), ("sw", "local")):
        al = Align.PairwiseAligner()
        al.mode = bmode
        al.substitution_matrix = sm
        al.open_gap_score = -(go + ge)
        al.extend_gap_score = -ge
        es.append(Engine(f"biopython {bmode} score", mode, "biopython",
                         ((lambda al: lambda a, b: al.score(a, b))(al), False, False)))
        es.append(Engine(f"biopython {bmode} align", mode, "biopython",
                         ((lambda al: lambda a, b: (al.align(a, b)[0], al.score(a, b))[1])(al),
                          False, False)))
    return es


def parasail_engines(kind: str, missing: list[str]) -> list[Engine]:
    try:
        import parasail
        from parasail import bindings_v2 as pb
    except ImportError:
        missing.append("parasail")
        return []
    alpha = DNA if kind == "dna" else PROTEIN
    go, ge = COSTS[kind]
    s = score_matrix(kind)
    mat = parasail.matrix_create(alpha, 0, 0)
    for i in range(len(alpha)):
        for j in range(len(alpha)):
            mat[i, j] = int(s[i, j])
    # parasail charges open for a gap's first position and extend for each further one.
    p_open, p_ext = go + ge, ge
    lib = pb._lib
    isas = []
    if parasail.can_use_sse41():
        isas.append(("sse41", "sse41_128"))
    else:
        missing.append("parasail SSE4.1 kernels (this CPU has no SSE4.1)")
    if parasail.can_use_avx2():
        isas.append(("avx2", "avx2_256"))
    else:
        missing.append("parasail AVX2 kernels (this CPU has no AVX2)")

    def cfunc(sym):
        f = getattr(lib, sym)
        f.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                      ctypes.c_int, ctypes.c_int, pb.c_matrix_p]
        f.restype = pb.c_result_p
        return f

    def make(sym):
        f = cfunc(sym)

        def call(a, b):
            ab, bb = a.encode(), b.encode()
            r = pb.Result(f(ab, len(ab), bb, len(bb), p_open, p_ext, mat), len(ab), len(bb))
            if r.saturated:
                return None  # 16-bit overflow: no score
            return r.score
        return call

    es = []
    for mode in ("nw", "sw"):
        for bits in (32, 16):
            for label, suffix in isas:
                sym = f"parasail_{mode}_striped_{suffix}_{bits}"
                es.append(Engine(f"parasail {mode}_striped_{label}_{bits}", mode, "parasail",
                                 (make(sym), False, False)))
    for label, suffix in isas[:1]:
        sym = f"parasail_nw_trace_striped_{suffix}_32"
        es.append(Engine(f"parasail nw_trace_striped_{label}_32", "nw", "parasail",
                         (make(sym), False, False)))
    return es


# ------------------------------------------------------------------ timing ----

def best_time(call, a, b, budget: float, min_reps: int = 3, max_reps: int = 200) -> float:
    t0 = time.perf_counter()
    call(a, b)  # warm: first-call allocations and page faults are not timed
    if time.perf_counter() - t0 > budget:
        min_reps = 1  # a slow engine: one timed call is enough
    best = float("inf")
    spent = 0.0
    reps = 0
    while reps < min_reps or (spent < budget and reps < max_reps):
        t0 = time.perf_counter()
        call(a, b)
        dt = time.perf_counter() - t0
        best = min(best, dt)
        spent += dt
        reps += 1
    return best


def verify(kind: str, engines: list[Engine], ours_p, rng: random.Random,
           skip_ours: bool = False) -> list[Engine]:
    alpha = DNA if kind == "dna" else PROTEIN
    pairs = [related_pair(rng, alpha, n) for n in (17, 64, 301)]
    pairs.append(("".join(rng.choice(alpha) for _ in range(90)),
                  "".join(rng.choice(alpha) for _ in range(133))))
    refs = {"nw": [v.nw_score_affine_double(a, b, ours_p) for a, b in pairs],
            "sw": [v.sw_score_affine_double(a, b, ours_p) for a, b in pairs]}
    kept = []
    for e in engines:
        call, linear, soft = e.make
        if linear or soft or (skip_ours and e.group == "vireon"):
            # another model, another quantity or other parameters: nothing to compare with
            kept.append(e)
            continue
        bad = []
        for (a, b), ref in zip(pairs, refs[e.mode]):
            got = call(a, b)
            if got is None or float(got) != ref:
                bad.append((len(a), len(b), got, ref))
        if bad:
            print(f"  {kind}: {e.name} disagrees, dropped: (m, n, its score, ours) {bad}")
        else:
            kept.append(e)
    return kept


def run(kind: str, lengths: list[int], budget: float, missing: list[str],
        scale: float = 1.0) -> dict:
    rng = random.Random(20240611 + (0 if kind == "dna" else 1))
    ours, ctx = our_engines(kind, scale)
    engines = ours + bio_engines(kind, missing) + parasail_engines(kind, missing)
    engines = verify(kind, engines, ctx["params"], rng, skip_ours=ctx["scaled"])
    alpha = DNA if kind == "dna" else PROTEIN
    res = {e.name: {} for e in engines}
    for n in lengths:
        a, b = related_pair(rng, alpha, n)
        for e in engines:
            call = e.make[0]
            if call(a, b) is None:
                continue  # saturated 16-bit kernel
            t = best_time(call, a, b, budget)
            res[e.name][n] = n * n / t / 1e9
        print(f"  {kind} {n}: done", flush=True)
    return {"engines": engines, "gcups": res}


def ratio(x: float) -> str:
    return f"{x:9.2f}" if x >= 0.1 else f"{x:9.4f}"


def print_tables(kind: str, out: dict, lengths: list[int]) -> None:
    engines, g = out["engines"], out["gcups"]
    w = max(len(e.name) for e in engines) + 2
    head = "".ljust(w) + "".join(f"{n:>9}" for n in lengths)
    print(f"\n{kind}: GCUPS (one thread)")
    print(head)
    for e in engines:
        print(e.name.ljust(w) + "".join(
            f"{g[e.name][n]:9.3f}" if n in g[e.name] else f"{'-':>9}" for n in lengths))
    base = {"nw": "parasail nw_striped_sse41_32", "sw": "parasail sw_striped_sse41_32"}
    if not all(b in g for b in base.values()):
        print("(no parasail SSE4.1 32-bit baseline: ratios left out)")
        return
    print(f"\n{kind}: ratio to parasail's 32-bit SSE4.1 striped kernel of the same mode")
    print(head)
    for e in engines:
        ref = g[base[e.mode]]
        print(e.name.ljust(w) + "".join(
            ratio(g[e.name][n] / ref[n]) if n in g[e.name] and n in ref else f"{'-':>9}"
            for n in lengths))


def plot(results: dict, path: str, missing: list[str]) -> None:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        missing.append("matplotlib (no plot)")
        return
    fig, axes = plt.subplots(1, len(results), figsize=(7 * len(results), 5.5), squeeze=False)
    for ax, (kind, out) in zip(axes[0], results.items()):
        colors = plt.get_cmap("tab20").colors
        for idx, e in enumerate(out["engines"]):
            pts = sorted(out["gcups"][e.name].items())
            if not pts:
                continue
            style = {"vireon": "-", "parasail": "--", "biopython": ":"}[e.group]
            ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o", ms=3,
                    color=colors[idx % len(colors)], label=e.name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("sequence length (m = n)")
        ax.set_ylabel("GCUPS")
        ax.set_title(f"{kind}, one thread")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=6, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"\nplot: {path}")


RSS_CHILD = r"""
import random, sys
import numpy as np
import vireon_ext as v

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])  # kB

fn, n = sys.argv[1], int(sys.argv[2])
s = np.full((4, 4), -3.0); np.fill_diagonal(s, 2.0)
p = v.AlignParams(v.SubstMatrix(s, "ACGT"), gap_open_a=5, gap_extend_a=2, gap_open_b=5,
                  gap_extend_b=2)
rng = random.Random(1)
a = "".join(rng.choice("ACGT") for _ in range(n))
b = "".join(rng.choice("ACGT") for _ in range(n))
v.nw_score("A", "A", p)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak (VmHWM) to the current resident set
base = status("VmRSS:")
getattr(v, fn)(a, b, p)
print((status("VmHWM:") - base) / 1024.0)
"""


def rss(n: int) -> None:
    print(f"\npeak resident set above the interpreter (module imported), {n} x {n} DNA")
    for fn in ("nw_score", "sw_score", "nw_score_affine", "sw_score_affine",
               "nw_score_double", "sw_score_double", "nw_score_affine_double",
               "sw_score_affine_double"):
        r = subprocess.run([sys.executable, "-c", RSS_CHILD, fn, str(n)], capture_output=True,
                           text=True)
        val = f"{float(r.stdout):.1f}" if r.returncode == 0 else f"failed: {r.stderr.strip()[-200:]}"
        print(f"  {fn:<24} {val:>10} MiB" if r.returncode == 0 else f"  {fn:<24} {val}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="lengths 100 and 1000, short timing")
    ap.add_argument("--lengths", type=int, nargs="+")
    ap.add_argument("--kinds", nargs="+", default=["dna", "protein"], choices=["dna", "protein"])
    ap.add_argument("--budget", type=float, help="seconds of timing per engine and length")
    ap.add_argument("--plot", default="bench_peers.png", help="PNG file of GCUPS against length")
    ap.add_argument("--rss", type=int, metavar="N", help="also measure peak memory at N x N")
    ap.add_argument("--rss-only", action="store_true", help="with --rss: no timing")
    ap.add_argument("--fractional", action="store_true",
                    help="our parameters times 1.1 (not whole numbers)")
    args = ap.parse_args()
    lengths = args.lengths or ([100, 1000] if args.quick else [100, 200, 500, 1000, 2000, 5000])
    budget = args.budget if args.budget is not None else (0.05 if args.quick else 0.3)

    print(f"vireon_ext, kernel {v.get_isa_level()}, {v.compiled_with()}; "
          f"load average {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} "
          f"{os.getloadavg()[2]:.2f}")
    missing: list[str] = []
    results = {}
    if args.rss_only:
        args.kinds = []
    for kind in args.kinds:
        results[kind] = run(kind, lengths, budget, missing, 1.1 if args.fractional else 1.0)
    for kind in args.kinds:
        print_tables(kind, results[kind], lengths)
    if results:
        plot(results, args.plot, missing)
    if args.rss:
        rss(args.rss)
    la = os.getloadavg()
    print(f"\nload average at the end {la[0]:.2f} {la[1]:.2f} {la[2]:.2f}")
    for m in sorted(set(missing)):
        print(f"missing: {m}")


if __name__ == "__main__":
    main()
