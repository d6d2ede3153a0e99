"""Builds alignment parameters over a preset alphabet and works with them as a gradient would."""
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
