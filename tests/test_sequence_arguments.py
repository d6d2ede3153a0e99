"""The sequence-of-str arguments of SeqPairBatch.add_many and BatchAligner.align: an
exception the caller's sequence raises while it is read reaches the caller unchanged, and an
object that is not a sequence of str keeps nanobind's TypeError."""

import pytest

import vireon_ext as v
from test_seq_pair_batch import make_params


class LazyDataSet:
    """A sequence that fails while it is read, the way a lazily loaded data set can."""

    def __init__(self, texts, error, where):
        self._texts, self._error, self._where = texts, error, where

    def __len__(self):
        if self._where == "__len__":
            raise self._error
        return len(self._texts)

    def __getitem__(self, i):
        if self._where == "__getitem__" and i == len(self._texts) - 1:
            raise self._error
        return self._texts[i]


class CallersOwnError(Exception):
    pass


ERRORS = [
    lambda: OSError(5, "lazy data set: read failed"),
    lambda: KeyboardInterrupt("interrupted while reading"),
    lambda: CallersOwnError("seventeen"),
]

A, B = ["GATTACA", "ACGT"], ["GATCACA", "AGT"]


def add_many(cls):
    def call(args):
        b = cls(n_threads=2)
        try:
            b.add_many(args[0], args[1], make_params())
        finally:
            assert len(b) == 0 and "_owned_params" not in b.__dict__
    return call


def align(cls):
    return lambda args: cls(make_params()).align(*args)


# call -> (the calling function, the argument lists it takes, in order)
CALLS = {
    "SeqPairBatch.add_many": (add_many(v.SeqPairBatch), [A, B]),
    "SeqPairBatchDouble.add_many": (add_many(v.SeqPairBatchDouble), [A, B]),
    "BatchAligner.align": (align(v.BatchAligner), [A, B, A, B]),
    "BatchAlignerDouble.align": (align(v.BatchAlignerDouble), [A, B, A, B]),
}


@pytest.mark.parametrize("where", ["__len__", "__getitem__"])
@pytest.mark.parametrize("make_error", ERRORS, ids=["OSError", "KeyboardInterrupt", "own class"])
@pytest.mark.parametrize("name", list(CALLS))
def test_the_callers_exception_reaches_the_caller(name, make_error, where):
    call, lists = CALLS[name]
    for k in range(len(lists)):
        error = make_error()
        args = list(lists)
        args[k] = LazyDataSet(lists[k], error, where)
        with pytest.raises(BaseException) as info:
            call(args)
        assert info.value is error, (k, info.value)
        assert info.traceback[-1].name == where   # raised where the sequence raised it


NOT_SEQUENCES_OF_STR = [None, 3, "AC", b"AC", iter(["AC", "AG"]), ["AC", 3], [b"AC", b"AG"]]


@pytest.mark.parametrize("bad", NOT_SEQUENCES_OF_STR, ids=repr)
@pytest.mark.parametrize("name", list(CALLS))
def test_objects_that_are_not_sequences_of_str_keep_the_type_error(name, bad):
    call, lists = CALLS[name]
    for k in range(len(lists)):
        args = list(lists)
        args[k] = bad
        with pytest.raises(TypeError, match=r"^\w+\(\): incompatible function arguments"):
            call(args)
