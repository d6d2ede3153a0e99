"""The sequence-of-str arguments of SeqPairBatch.add_many and BatchAligner.align: a sequence
is read by its length and by index, an exception it raises while it is read reaches the
caller unchanged (the first exception raised wins, whatever the later arguments are), and an
object that is not a sequence of str keeps nanobind's TypeError."""

import pytest

import vireon_ext as v
from test_seq_pair_batch import make_params


class CallersOwnError(Exception):
    pass


class LazyDataSet:
    """A sequence that fails while it is read, the way a lazily loaded data set can: its
    __len__ raises, or its __getitem__ does for one record."""

    def __init__(self, texts, error, where, at=None):
        self._texts, self._error, self._where, self._at = texts, error, where, at

    def __len__(self):
        if self._where == "__len__":
            raise self._error
        return len(self._texts)

    def __getitem__(self, i):
        if self._where == "__getitem__" and i == self._at:
            raise self._error
        return self._texts[i]


ERRORS = {
    "IndexError": lambda: IndexError("record 2 is not in the store"),
    "TypeError": lambda: TypeError("store: bad record type"),
    "KeyError": lambda: KeyError("record-2"),
    "KeyboardInterrupt": lambda: KeyboardInterrupt("interrupted while reading"),
    "OSError": lambda: OSError(5, "lazy data set: read failed"),
    "own class": lambda: CallersOwnError("seventeen"),
}
WHERE = {"__len__": ("__len__", None), "first record": ("__getitem__", 0),
         "middle record": ("__getitem__", 2), "last record": ("__getitem__", 4)}

# Sequences of equal length pair by pair, so each list also serves as the other's guide.
A = ["GATTACA", "ACGT", "TTAGG", "CA", "GGATC"]
B = ["GATCACA", "AGTT", "TTACG", "CT", "GGTTC"]
PARAMS = make_params()


def batch_state(b):
    return len(b), {k: list(val) for k, val in b.__dict__.items()}


def add_many(cls):
    """The call, on a batch that already holds a pair: the pairs it added, or its exception,
    after checking that the batch is as before."""

    def call(args):
        b = cls(n_threads=2)
        b.add_many(["AC"], ["AG"], PARAMS)
        before = batch_state(b)
        try:
            b.add_many(*args)
        except BaseException:
            assert batch_state(b) == before
            raise
        return [(b[i].seq_a, b[i].seq_b) for i in range(1, len(b))]

    return call


def align(cls):
    return lambda args: list(cls(PARAMS).align(*args).scores)


# call -> (the call, its arguments, the positions of the sequence arguments, a value for
# each argument that fails in its own conversion)
CALLS = {
    "SeqPairBatch.add_many": (add_many(v.SeqPairBatch), [A, B, PARAMS], [0, 1], ["AC", "AC", 3]),
    "SeqPairBatchDouble.add_many": (add_many(v.SeqPairBatchDouble), [A, B, PARAMS], [0, 1],
                                    ["AC", "AC", 3]),
    "BatchAligner.align": (align(v.BatchAligner), [A, B, A, B], [0, 1, 2, 3], ["AC"] * 4),
    "BatchAlignerDouble.align": (align(v.BatchAlignerDouble), [A, B, A, B], [0, 1, 2, 3],
                                 ["AC"] * 4),
}


@pytest.mark.parametrize("where", list(WHERE))
@pytest.mark.parametrize("error", list(ERRORS))
@pytest.mark.parametrize("name", list(CALLS))
def test_the_callers_exception_reaches_the_caller(name, error, where):
    call, args, positions, bad = CALLS[name]
    method, at = WHERE[where]
    for k in positions:
        # the later arguments as given, or one of them refused on its own
        for spoiled in [None] + list(range(k + 1, len(args))):
            exc = ERRORS[error]()
            given = list(args)
            given[k] = LazyDataSet(args[k], exc, method, at)
            if spoiled is not None:
                given[spoiled] = bad[spoiled]
            with pytest.raises(BaseException) as info:
                call(given)
            assert info.value is exc, (k, spoiled, info.value)
            assert info.traceback[-1].name == method   # raised where the sequence raised it


class Indexed:
    """A sequence whose iteration disagrees with its length and indexing."""

    def __init__(self, texts, iterated):
        self._texts, self._iterated = texts, iterated

    def __len__(self):
        return len(self._texts)

    def __getitem__(self, i):
        return self._texts[i]

    def __iter__(self):
        return iter(self._iterated)


class ShortIteratingList(list):
    def __iter__(self):
        return iter(list.__getitem__(self, slice(0, 2)))


READ_BY_INDEX = {
    "iteration stops early": lambda texts: Indexed(texts, texts[:2]),
    "iteration goes on": lambda texts: Indexed(texts, texts + texts),
    "iteration of a list subclass stops early": ShortIteratingList,
}


@pytest.mark.parametrize("make", list(READ_BY_INDEX))
@pytest.mark.parametrize("name", list(CALLS))
def test_a_sequence_gives_as_many_records_as_its_length(name, make):
    call, args, positions, _ = CALLS[name]
    want = call(args)
    assert len(want) == len(A)
    for k in positions:
        given = list(args)
        given[k] = READ_BY_INDEX[make](args[k])
        assert call(given) == want, k
        # beside arguments as long as its iteration, it is still as long as its length
        if make != "iteration goes on":
            short = [x[:2] if j in positions and j != k else x for j, x in enumerate(given)]
            with pytest.raises(ValueError, match="length"):
                call(short)


class Str(str):
    pass


class Bytes(bytes):
    pass


class NoLength:
    """Indexable, but without a length: not a sequence that can be read by index."""

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return "AC"


NOT_SEQUENCES_OF_STR = {
    "None": None, "int": 3, "str": "AC", "str subclass": Str("AC"), "bytes": b"AC",
    "bytes subclass": Bytes(b"AC"), "bytearray": bytearray(b"AC"),
    "iterator": iter(["AC", "AG"]), "no length": NoLength(), "an int item": ["AC", 3],
    "bytes items": [b"AC", b"AG"],
}


@pytest.mark.parametrize("what", list(NOT_SEQUENCES_OF_STR))
@pytest.mark.parametrize("name", list(CALLS))
def test_objects_that_are_not_sequences_of_str_keep_the_type_error(name, what):
    call, args, positions, _ = CALLS[name]
    bad = NOT_SEQUENCES_OF_STR[what]
    for k in positions:
        given = list(args)
        given[k] = bad
        with pytest.raises(TypeError, match=r"^\w+\(\): incompatible function arguments") as info:
            call(given)
        if isinstance(bad, Str):
            # refused exactly as a str is
            given[k] = str(bad)
            with pytest.raises(TypeError) as as_str:
                call(given)
            assert str(info.value) == str(as_str.value).replace(
                ", str", f", {__name__}.Str").replace("(str", f"({__name__}.Str")


@pytest.mark.parametrize("name", list(CALLS))
def test_items_of_str_subclasses_are_texts(name):
    call, args, positions, _ = CALLS[name]
    want = call(args)
    assert call([[Str(x) for x in a] if j in positions else a for j, a in enumerate(args)]) == want
