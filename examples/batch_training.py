"""The batch workflow: build many pairs at once, align them on all cores, read per-pair scores
and gradients, and take gradient steps on the summed (or weighted) score."""
import numpy as np

import vireon_ext as v

scores = np.full((4, 4), -1.0)
np.fill_diagonal(scores, 2.0)
params = v.AlignParams(v.SubstMatrix(scores, "ACGT"), gap_open_a=3.0, gap_extend_a=1.0,
                       gap_open_b=3.0, gap_extend_b=1.0)

rng = np.random.default_rng(0)
seqs_a = ["".join(rng.choice(list("ACGT"), size=rng.integers(20, 80))) for _ in range(64)]
seqs_b = [a[: len(a) // 2] + "T" + a[len(a) // 2 + 1:] for a in seqs_a]   # one substitution each

batch = v.SeqPairBatch()                        # n_threads=0: one worker per physical core
batch.add_many(seqs_a, seqs_b, params)          # built natively, in parallel, in input order
print(len(batch), "pairs on", batch.n_threads, "workers")

# Own-table workflow: align, then gradients from the kept tables.
batch.alloc_dp()
total = batch.align_full()                      # sum of the scores, in pair order
grad = batch.compute_grad()                     # summed gradient, an AlignParams
print("total score", total, "first pair", batch[0].score, batch[0].aligned())

# Weighted gradient: weights derived from the per-pair scores (here a softmax over pairs).
s = batch.scores()
w = np.exp(s - s.max())
w /= w.sum()
weighted = batch.weighted_grad(w)
batch.drop_dp()                                 # give the tables back; scores and grads stay

# Training steps: score_and_grad() runs every pair on per-worker buffers (memory bounded by
# the workers, not the pairs), then the gradients are combined and the parameters updated.
batch.schedule = "sorted"                       # equal-work chunks: lower peak memory
for step in range(3):
    total = batch.score_and_grad()
    grad = batch.weighted_grad(np.full(len(batch), 1 / len(batch)))   # mean gradient
    params = params + 0.01 * grad               # ascent on the mean score
    batch.set_params(params)                    # clears the cached scores and gradients
    print(f"step {step}: total score {total:.3f}")

# After the first full pass, banded_grad() realigns in a band around each cached path only.
total = batch.banded_grad(16)
print(f"banded total {total:.3f}")
