"""The main job: build alignment parameters, score a few pairs, then fit the parameters on a small
batch over a few gradient steps; on the way, the model types and the gradient arithmetic."""
import numpy as np

import vireon_ext as v

# Alphabets are interned: the same symbols always give the same object.
dna = v.Alphabet.get("ACGT")
assert dna is v.DNA
print(dna, "size", dna.size, "encodes ACGT as", dna.encode("ACGT"))

# A substitution matrix (rows: symbols of sequence a, columns: symbols of sequence b) and gap costs.
scores = np.full((4, 4), -1.0)
np.fill_diagonal(scores, 2.0)
matrix = v.SubstMatrix(scores, "ACGT")
params = v.AlignParams(matrix, gap_open_a=3.0, gap_extend_a=1.0, gap_open_b=3.0, gap_extend_b=1.0)
print("score(A, A) =", matrix.score("A", "A"), " score(A, C) =", matrix.score("A", "C"))

# AlignParams is also the gradient type: a zero accumulator, sums and scaling.
grad = v.AlignParams(v.SubstMatrix(np.zeros((4, 4)), "ACGT"))
grad += params
step = params - 0.1 * grad
print(step.to_dict())

print("vector ISA level:", v.get_isa_level(), "available:", v.available_isa_levels())
print("built with", v.compiled_with())

# Score a few pairs: global and local, affine gaps, in float (the _double twins run in double).
pairs = [("GATTACA", "GATCACA"), ("ACGTACGTTA", "ACGACGTA"), ("TTAGGCAT", "TTAGCAT")]
for a, b in pairs:
    print(f"{a} vs {b}: global {v.nw_score_affine(a, b, params):.2f}, "
          f"local {v.sw_score_affine(a, b, params):.2f}, "
          f"banded (half-width 2) {v.nw_score_affine(a, b, params, band=2):.2f}")

# The hard gradient counts the steps of the best path: paired with the parameters it gives the score.
score, hard = v.nw_affine_grad_double("GATTACA", "GATCACA", params)
paired = float((hard.to_dict()["matrix"] * scores).sum()) + sum(
    getattr(hard, k) * getattr(params, k) for k in ("gap_open_a", "gap_extend_a", "gap_open_b", "gap_extend_b"))
print(f"best path score {score:.2f} = gradient . params {paired:.2f}")

# The main job: fit the parameters on a small batch by gradient ascent. Each step aligns every
# pair on worker threads, returns the summed log_Z with every pair's soft gradient, and the
# mean gradient updates the parameters; the summed log_Z rises step by step.
batch = v.SeqPairBatch(n_threads=2)
batch.add_many([a for a, _ in pairs], [b for _, b in pairs], params, grad_mode="soft")
history = []
for step in range(4):
    total = batch.score_and_grad()                 # summed log_Z, in pair order
    grad = batch.weighted_grad(np.full(len(batch), 1 / len(batch)))   # mean gradient
    params = params + 0.05 * grad
    batch.set_params(params)                       # the batch keeps the new params alive
    history.append(total)
    print(f"step {step}: summed log_Z {total:.4f}")
assert all(later > earlier for earlier, later in zip(history, history[1:]))
