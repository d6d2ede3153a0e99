"""Soft alignment against a PyTorch implementation of the same recurrence.

The peer is what a gradient-fitting user would write without this module: the global affine
forward recurrence over anti-diagonals (every cell of a diagonal at once, as tensors) and
autograd for the gradient of log_Z.  Before any timing it is checked to give the same log_Z
(and the same gradient) as nw_affine_soft_grad on the same problem.

Both run on one core (torch.set_num_threads(1)); each figure is the best of a few runs of
log_Z plus its gradient.

Usage: python bench/bench_soft_peers.py [lengths...]      (default 300 1000 2000)
Needs torch, the optional bench-torch extra (pip install '.[bench-torch]').
"""
import sys
import time

import numpy as np

import vireon_ext as v

try:
    import torch
except ImportError:  # pragma: no cover - the extra is optional
    sys.exit("bench_soft_peers: torch is not installed (pip install '.[bench-torch]')")

# Stands in for -inf in the peer: with a true -inf, autograd through log-sum-exp of cells
# that no path reaches gives NaN gradients; exp of this is 0 just the same.
NEG = -1e30


def torch_affine_global(a_codes, b_codes, matrix, go_a, ge_a, go_b, ge_b):
    """log_Z of the global affine model, diagonal by diagonal.

    Diagonal d holds the cells (i, d - i), indexed by i = 0 .. m.  M comes from diagonal
    d - 2 at index i - 1, X (a step down) from d - 1 at i - 1, Y (a step right) from d - 1
    at i.  The substitution scores are laid out by diagonal once (NEG where a cell has no
    diagonal step), so that the borders fall out of the recurrence itself: column 0 is
    reached only by X steps from (0, 0), row 0 only by Y steps.  Cells beyond column n get
    values too, but no cell of the table reads them.
    """
    m, n = len(a_codes), len(b_codes)
    dt = matrix.dtype
    S = matrix[a_codes][:, b_codes]  # S[i - 1, j - 1] = s(i, j)
    d_idx = torch.arange(m + n + 1).unsqueeze(1)
    i_idx = torch.arange(m + 1).unsqueeze(0)
    j_idx = d_idx - i_idx
    has_diag = (i_idx >= 1) & (j_idx >= 1) & (j_idx <= n)
    flat = ((i_idx - 1).clamp(0, max(m - 1, 0)) * n + (j_idx - 1).clamp(0, max(n - 1, 0))).reshape(-1)
    if m and n:
        Sk = torch.where(has_diag, S.reshape(-1)[flat].reshape(has_diag.shape), torch.tensor(NEG, dtype=dt))
    else:
        Sk = torch.full(has_diag.shape, NEG, dtype=dt)
    # One view per diagonal, taken at once: indexing Sk[d] in the loop would make autograd
    # zero a gradient of the whole of Sk for every diagonal.
    Sk = Sk.unbind(0)
    neg1 = torch.full((1,), NEG, dtype=dt)

    def down(t):  # t[i - 1] at index i
        return torch.cat([neg1, t[:-1]])

    def lse3(x, y, z):
        return torch.logaddexp(torch.logaddexp(x, y), z)

    open_a, open_b = go_a + ge_a, go_b + ge_b
    M1 = torch.full((m + 1,), NEG, dtype=dt)
    M1[0] = 0.0  # diagonal 0: only (0, 0), in state M
    X1 = Y1 = torch.full((m + 1,), NEG, dtype=dt)
    # The previous diagonal moved down one index serves X now and M on the next diagonal.
    dM2 = dX2 = dY2 = X1
    for d in range(1, m + n + 1):
        dM1, dX1, dY1 = down(M1), down(X1), down(Y1)
        M = lse3(dM2, dX2, dY2) + Sk[d]
        X = lse3(dM1 - open_b, dX1 - ge_b, dY1 - open_b)
        Y = lse3(M1 - open_a, X1 - open_a, Y1 - ge_a)
        dM2, dX2, dY2 = dM1, dX1, dY1
        M1, X1, Y1 = M, X, Y
    return lse3(M1[m], X1[m], Y1[m])


def torch_soft_grad(a, b, params, symbols):
    idx = {c: k for k, c in enumerate(symbols)}
    a_codes = torch.tensor([idx[c] for c in a], dtype=torch.long)
    b_codes = torch.tensor([idx[c] for c in b], dtype=torch.long)
    d = params.to_dict()
    mat = torch.tensor(np.asarray(d["matrix"]), dtype=torch.float64, requires_grad=True)
    gaps = [torch.tensor(float(d[k]), dtype=torch.float64, requires_grad=True)
            for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")]
    log_z = torch_affine_global(a_codes, b_codes, mat, *gaps)
    log_z.backward()
    return float(log_z.detach()), mat.grad.numpy(), [float(g.grad) for g in gaps]


def problem(symbols, length, seed):
    rng = np.random.default_rng(seed)
    k = len(symbols)
    a = rng.integers(0, k, length)
    # b is a mutated copy of a, so the alignment is not all noise.
    b = np.where(rng.random(length) < 0.75, a, rng.integers(0, k, length))
    mat = np.where(np.eye(k, dtype=bool), 2.0, -1.0) + rng.uniform(-1.0, 1.0, (k, k))
    params = v.AlignParams(mat, symbols, 3.1, 0.7, 2.9, 0.8)
    return "".join(symbols[c] for c in a), "".join(symbols[c] for c in b), params


def best_of(fn, reps):
    best = float("inf")
    out = None
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def validate(symbols):
    # Small enough to be quick, long enough to cross every border case of the diagonals.
    for m, n in ((1, 1), (3, 7), (40, 33), (120, 150)):
        a, b, params = problem(symbols, max(m, n), 7 + m)
        a, b = a[:m], b[:n]
        ours_z, ours_g = v.nw_affine_soft_grad(a, b, params)
        z, g_mat, g_gaps = torch_soft_grad(a, b, params, symbols)
        od = ours_g.to_dict()
        assert abs(ours_z - z) <= 1e-12 * max(1.0, abs(z)), (m, n, ours_z, z)
        assert np.allclose(np.asarray(od["matrix"]), g_mat, rtol=1e-9, atol=1e-9), (m, n)
        ours_gaps = [od[k] for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b")]
        assert np.allclose(ours_gaps, g_gaps, rtol=1e-9, atol=1e-9), (m, n, ours_gaps, g_gaps)


def main(argv):
    lengths = [int(x) for x in argv[1:]] or [300, 1000, 2000]
    torch.set_num_threads(1)
    alphabets = {"DNA": "ACGT", "protein": "ARNDCQEGHILKMFPSTWYV"}
    for symbols in alphabets.values():
        validate(symbols)
    print("peer validated: same log_Z and gradient as nw_affine_soft_grad (global affine)")
    print(f"{'alphabet':<8} {'m=n':>5} {'vireon s':>10} {'torch s':>10} {'torch/vireon':>12}  log_Z")
    for name, symbols in alphabets.items():
        for length in lengths:
            a, b, params = problem(symbols, length, length)
            reps = 5 if length <= 1000 else 3
            t_ours, (z_ours, _) = best_of(lambda: v.nw_affine_soft_grad(a, b, params), reps)
            t_peer, (z_peer, _, _) = best_of(lambda: torch_soft_grad(a, b, params, symbols), 1 if length > 1000 else 2)
            assert abs(z_ours - z_peer) <= 1e-11 * abs(z_ours), (z_ours, z_peer)
            print(f"{name:<8} {length:>5} {t_ours:>10.4f} {t_peer:>10.4f} {t_peer / t_ours:>12.1f}  {z_ours:.10f}")


if __name__ == "__main__":
    main(sys.argv)
