// Alphabets, matrices and parameters, option parsers, ISA levels and the kernel table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernels/isa.hpp"
#include "model/alphabet.hpp"
#include "model/dp_rules.hpp"
#include "model/options.hpp"
#include "model/params.hpp"

using namespace vireon;

namespace {

// The message of the std::invalid_argument that f throws ("" when it throws nothing).
template <class F>
std::string invalid_argument_text(F&& f) {
    // Only std::invalid_argument is caught here. Any other exception type leaves the helper and
    // fails the test, so a wrong exception type is never taken for a matching message.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    // An empty result means f returned normally. Callers compare against a full message text, so a
    // missing throw shows up as a mismatch against that text.
    return "";
}

// Builds an n-by-n row-major matrix of distinct values start, start+1, and so on. For n=4 and
// start=1, entry k holds k+1, so entry [1*4+3] is 8. Distinct entries let a test tell any two
// cells apart after copies and arithmetic.
std::vector<double> iota_matrix(int n, double start = 1.0) {
    std::vector<double> m(static_cast<size_t>(n * n));
    for (size_t k = 0; k < m.size(); ++k) m[k] = start + static_cast<double>(k);
    return m;
}

}  // namespace

// ---------------------------------------------------------------- alphabets

TEST(Alphabet, InternedBySymbolText) {
    // Alphabet::get hands back a pointer. Equal pointers for the char* and std::string forms show
    // that both look up one shared object by its text.
    const Alphabet* a = Alphabet::get("ACGT");
    EXPECT_EQ(a, Alphabet::get(std::string("ACGT")));
    EXPECT_NE(a, Alphabet::get("TGCA"));   // a reordering is another alphabet
    EXPECT_EQ(a->symbols, "ACGT");
    EXPECT_EQ(a->size, 4);
    int present = 0;
    // All 256 byte values are scanned. Exactly four non-negative entries, each pointing back at
    // its own byte in symbols, show the index table is the exact inverse of the symbol text with
    // no stray entries.
    for (int b = 0; b < 256; ++b) {
        if (a->index[b] >= 0) {
            ++present;
            EXPECT_EQ(a->symbols[static_cast<size_t>(a->index[b])], static_cast<char>(b));
        }
    }
    EXPECT_EQ(present, 4);
}

// The symbol text is requested by no other test, so all eight threads race on the first creation
// of that alphabet. Every result must equal the first one, so creation under contention still
// yields a single object.
TEST(Alphabet, ConcurrentFirstRequestsYieldOneObject) {
    std::vector<const Alphabet*> got(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&got, t] { got[t] = Alphabet::get("QWERTYUIOPqwerty"); });
    for (auto& th : threads) th.join();
    for (const Alphabet* a : got) EXPECT_EQ(a, got[0]);
}

TEST(Alphabet, ValidationMessagesInCheckOrder) {
    const std::string too_many = "vireon: alphabet may have at most 127 symbols";
    const std::string ascii =
        "vireon: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII character "
        "encoded as UTF-8?)";
    const std::string gap =
        "vireon: '-' cannot be an alphabet symbol; it is reserved as the gap marker in aligned "
        "sequences";
    // Collects bytes 1..127 with '-' swapped for NUL. This gives 127 distinct symbols, the largest
    // accepted size. It serves below both as the accepted limit and as a base that becomes one
    // byte too long.
    std::string ascii127;
    for (int c = 1; c < 128; ++c) ascii127.push_back(static_cast<char>(c == '-' ? 0 : c));
    ASSERT_EQ(ascii127.size(), 127u);
    const struct {
        std::string text, message;
    } cases[] = {
        {std::string(128, '-'), too_many},   // length checks come before symbol checks
        {ascii127 + "\xc3", too_many},
        {"", "vireon: alphabet must be non-empty"},
        {"AA", "vireon: duplicate symbol 'A' in alphabet \"AA\""},
        {"ACGA", "vireon: duplicate symbol 'A' in alphabet \"ACGA\""},
        {"A-B", gap},
        {"A\xc3\xa9-A", ascii},   // the first bad byte decides
        {"AB-\xc3", gap},
    };
    // The cases pin the order of the checks. In "A\xc3\xa9-A" the 0xc3 byte comes before both the
    // '-' and the repeated 'A', so the ASCII message wins. In "AB-\xc3" the '-' comes first, so
    // the gap message wins. The duplicate check reports the repeated symbol together with the
    // whole text.
    for (const auto& c : cases) {
        EXPECT_EQ(invalid_argument_text([&] { Alphabet::get(c.text); }), c.message) << c.text;
        // A failed get registers nothing: it fails again.
        EXPECT_EQ(invalid_argument_text([&] { Alphabet::get(c.text); }), c.message) << c.text;
    }
    // 127 symbols are accepted, so the size limit is inclusive. NUL acts as an ordinary symbol
    // whose index is its position in the text.
    const Alphabet* big = Alphabet::get(ascii127);   // 127 symbols, NUL included
    EXPECT_EQ(big->size, 127);
    EXPECT_EQ(big->index_of('\0'), static_cast<int>(ascii127.find('\0')));
}

TEST(Alphabet, EncodeDecodeAndLookups) {
    const Alphabet* dna = Alphabet::get("ACGT");
    // encode maps each character to its position in the symbol text, so 'T' becomes 3 and "TTGA"
    // becomes {3, 3, 2, 0}. decode below is its inverse.
    EXPECT_EQ(dna->encode("ACGT"), (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(dna->encode("TTGA"), (std::vector<uint8_t>{3, 3, 2, 0}));
    EXPECT_TRUE(dna->encode("").empty());
    EXPECT_EQ(dna->decode({3, 2, 1, 0}), "TGCA");
    EXPECT_EQ(dna->decode({}), "");
    EXPECT_EQ(dna->index_of('A'), 0);
    EXPECT_EQ(dna->index_of('N'), -1);
    EXPECT_EQ(dna->index_of('\xff'), -1);   // indexed as unsigned, never negative
    EXPECT_FALSE(dna->contains('N'));
    // contains is decided per alphabet object: "ACGTN" is a separate alphabet in which 'N' is
    // present.
    EXPECT_TRUE(Alphabet::get("ACGTN")->contains('N'));
}

TEST(Alphabet, EncodingErrorsNameFirstBadByte) {
    const Alphabet* dna = Alphabet::get("ACGT");
    const struct {
        std::string text, message;
    } cases[] = {
        {"ACGX", "vireon: character 'X' (0x58) at position 3 is not in alphabet \"ACGT\""},
        {"acgt", "vireon: character 'a' (0x61) at position 0 is not in alphabet \"ACGT\""},
        {"AXN", "vireon: character 'X' (0x58) at position 1 is not in alphabet \"ACGT\""},
        // Non-ASCII and control bytes are shown escaped, so the text stays valid UTF-8 and
        // is not cut short at a NUL.
        {"ACG\xc3\xa9", "vireon: character '\\xc3' (0xc3) at position 3 is not in alphabet \"ACGT\""},
        {std::string("AC\0G", 4), "vireon: character '\\x00' (0x00) at position 2 is not in alphabet \"ACGT\""},
        {"A\n", "vireon: character '\\x0a' (0x0a) at position 1 is not in alphabet \"ACGT\""},
    };
    // Each message names only the first failing byte and its 0-based position. In "AXN" the 'N' is
    // never reported. Lowercase "acgt" fails at position 0, so the lookup is case-sensitive.
    for (const auto& c : cases)
        EXPECT_EQ(invalid_argument_text([&] { dna->encode(c.text); }), c.message);
}

TEST(Alphabet, DecodeRejectsIndexOutsideAlphabet) {
    const Alphabet* dna = Alphabet::get("ACGT");
    // Index 4 equals the alphabet size, so valid indices run from 0 to size-1. The position
    // reported is that of the first out-of-range index in the input.
    EXPECT_EQ(invalid_argument_text([&] { dna->decode({0, 4}); }),
              "vireon: index 4 at position 1 is out of range for alphabet \"ACGT\" of 4 symbols");
    // Only checks that index 255 also throws some invalid_argument, without pinning its text.
    EXPECT_NE(invalid_argument_text([&] { dna->decode({255}); }), "");
}

TEST(Alphabet, PresetTexts) {
    const std::string protein = "ACDEFGHIKLMNPQRSTVWY";
    const std::pair<std::string, std::string> expected[] = {
        {"DNA", "ACGT"},
        {"DNA_N", "ACGTN"},
        {"RNA", "ACGU"},
        {"RNA_N", "ACGUN"},
        {"PROTEIN", protein},
        {"PROTEIN_X", protein + "X"},
        {"PROTEIN_UO", protein + "UO"},
        {"PROTEIN_UOX", protein + "UOX"},
        {"NCBI_PROTEIN", "ARNDCQEGHILKMFPSTWYVBZX"},
        {"IUPAC_DNA", "ATGCSWRYKMBVHDN"},
    };
    // Comparing the count and each name and text in order means that adding, removing or
    // reordering a preset fails here. Each preset text must also pass Alphabet::get with the
    // expected size.
    ASSERT_EQ(kAlphabetPresets.size(), std::size(expected));
    for (size_t i = 0; i < kAlphabetPresets.size(); ++i) {
        EXPECT_EQ(kAlphabetPresets[i].name, expected[i].first);
        EXPECT_EQ(kAlphabetPresets[i].symbols, expected[i].second);
        EXPECT_EQ(Alphabet::get(kAlphabetPresets[i].symbols)->size,
                  static_cast<int32_t>(expected[i].second.size()));
    }
    // The shared protein text is the 20-letter base from which the PROTEIN_* presets are extended.
    EXPECT_EQ(std::string(kProteinSymbols), protein);
}

// ---------------------------------------------------------------- matrices and parameters

TEST(Params, ConstructionChecksInOrder) {
    const std::vector<double> zeros(16, 0.0);
    // Squareness is checked before the alphabet length. A 3x4 matrix with a 3-letter alphabet
    // therefore reports squareness, while the 4x4 with "ACG" reports the length.
    EXPECT_EQ(invalid_argument_text([&] { AlignParams::from_rows(zeros.data(), 3, 4, "ACG"); }),
              "matrix must be square");
    EXPECT_EQ(invalid_argument_text([&] { AlignParams::from_rows(zeros.data(), 4, 4, "ACG"); }),
              "alphabet length must match matrix size");
    // A 0x0 matrix passes both size checks and then fails in alphabet validation with that
    // validation's own message. So from_rows validates the alphabet after the sizes.
    EXPECT_EQ(invalid_argument_text([&] { AlignParams::from_rows(nullptr, 0, 0, ""); }),
              "vireon: alphabet must be non-empty");
    // SubstMatrix::from_rows runs the same alphabet validation, including the reserved '-'.
    EXPECT_EQ(invalid_argument_text([&] { SubstMatrix::from_rows(zeros.data(), 4, 4, "AC-T"); }),
              "vireon: '-' cannot be an alphabet symbol; it is reserved as the gap marker in "
              "aligned sequences");
    const auto m = iota_matrix(4);
    const AlignParams p = AlignParams::from_rows(m.data(), 4, 4, "ACGT", 1, 2, 3, 4);
    EXPECT_EQ(p.alphabet, Alphabet::get("ACGT"));
    EXPECT_EQ(p.matrix, m);
    EXPECT_EQ(p.gap_open_a, 1);
    EXPECT_EQ(p.gap_extend_a, 2);
    EXPECT_EQ(p.gap_open_b, 3);
    EXPECT_EQ(p.gap_extend_b, 4);
    // from_matrix with one gap value sets gap_open_a to it. gap_extend_b stays 0; the test checks
    // only these two gap fields.
    const AlignParams q = AlignParams::from_matrix(SubstMatrix::from_rows(m.data(), 4, 4, "ACGT"), 5);
    EXPECT_EQ(q.alphabet, p.alphabet);
    EXPECT_EQ(q.matrix, m);
    EXPECT_EQ(q.gap_open_a, 5);
    EXPECT_EQ(q.gap_extend_b, 0);
}

TEST(Params, SubstMatrixScore) {
    const auto m = iota_matrix(4, 0.0);   // entry [ia*4+ib] = 4*ia + ib
    const SubstMatrix s = SubstMatrix::from_rows(m.data(), 4, 4, "ACGT");
    EXPECT_EQ(s.size(), 4);
    EXPECT_EQ(s.score("C", "T"), 7.0);   // row = symbol of a
    EXPECT_EQ(s.score("T", "C"), 13.0);
    // score takes strings of exactly one char. "\xc3\xa9" is two bytes, so a non-ASCII character
    // fails this length check rather than the alphabet check.
    const std::string single = "score() expects single-character strings";
    EXPECT_EQ(invalid_argument_text([&] { s.score("A", ""); }), single);
    EXPECT_EQ(invalid_argument_text([&] { s.score("AB", "C"); }), single);
    EXPECT_EQ(invalid_argument_text([&] { s.score("\xc3\xa9", "C"); }), single);
    // When both characters are absent, the one from the first argument is reported, so that
    // argument is checked first.
    EXPECT_EQ(invalid_argument_text([&] { s.score("X", "Z"); }),
              "vireon: character 'X' is not in alphabet \"ACGT\"");
    EXPECT_EQ(invalid_argument_text([&] { s.score("A", "Z"); }),
              "vireon: character 'Z' is not in alphabet \"ACGT\"");
}

TEST(Params, ArithmeticAndAlphabetChecks) {
    const auto ma = iota_matrix(4, 1.0);
    const auto mb = iota_matrix(4, 0.5);
    AlignParams a = AlignParams::from_rows(ma.data(), 4, 4, "ACGT", 1, 2, 3, 4);
    const AlignParams b = AlignParams::from_rows(mb.data(), 4, 4, "ACGT", 0.25, 0.5, 0.75, 1.0);

    // All five arithmetic forms act entrywise on the matrix and on the four gap values. For
    // example, gap_open_a is 1 + 0.25 = 1.25, gap_extend_b is 4 + 1 = 5, and gap_open_b is 3 -
    // 0.75 = 2.25.
    const AlignParams sum = a + b;
    const AlignParams diff = a - b;
    const AlignParams scaled = a * 3.0;
    const AlignParams scaled2 = 3.0 * a;
    const AlignParams neg = -a;
    for (size_t k = 0; k < 16; ++k) {
        EXPECT_EQ(sum.matrix[k], ma[k] + mb[k]);
        EXPECT_EQ(diff.matrix[k], ma[k] - mb[k]);
        EXPECT_EQ(scaled.matrix[k], ma[k] * 3.0);
        EXPECT_EQ(scaled2.matrix[k], ma[k] * 3.0);
        EXPECT_EQ(neg.matrix[k], -ma[k]);
    }
    EXPECT_EQ(sum.gap_open_a, 1.25);
    EXPECT_EQ(sum.gap_extend_b, 5.0);
    EXPECT_EQ(diff.gap_open_b, 2.25);
    EXPECT_EQ(scaled.gap_extend_a, 6.0);
    EXPECT_EQ(neg.gap_open_b, -3.0);
    EXPECT_EQ(a.matrix, ma);   // the binary forms leave their operands alone

    // The compound forms return a reference to the left operand.
    AlignParams& self = (a += b);
    EXPECT_EQ(&self, &a);
    EXPECT_EQ(a.matrix, sum.matrix);
    // Adding then subtracting b is exact for these halves and integers: ma[5] goes 6 -> 11.5 -> 6,
    // then doubles to 12. gap_extend_a goes 2 -> 2.5 -> 2 -> 4.
    a -= b;
    a *= 2.0;
    EXPECT_EQ(a.matrix[5], 2.0 * ma[5]);
    EXPECT_EQ(a.gap_extend_a, 4.0);

    // Zero matrices negate to -0.0 (a sign flip, not a subtraction from zero).
    const AlignParams z = AlignParams::zero_like(b);
    // zero_like keeps the alphabet object of its argument.
    EXPECT_EQ(z.alphabet, b.alphabet);
    for (double v : (-z).matrix) EXPECT_TRUE(v == 0.0 && std::signbit(v));

    const auto mt = iota_matrix(4);
    const AlignParams other = AlignParams::from_rows(mt.data(), 4, 4, "TGCA");
    const AlignParams before = a;
    const std::string mismatch =
        "vireon: cannot combine matrices over different alphabets (\"ACGT\" vs \"TGCA\")";
    // Mismatched alphabets throw before any value of a changes. The checks after the four calls
    // compare against the copy taken first. Each message lists the left operand's alphabet first,
    // as the reversed other - a case shows.
    EXPECT_EQ(invalid_argument_text([&] { a += other; }), mismatch);
    EXPECT_EQ(invalid_argument_text([&] { a -= other; }), mismatch);
    EXPECT_EQ(invalid_argument_text([&] { (void)(a + other); }), mismatch);
    EXPECT_EQ(invalid_argument_text([&] { (void)(other - a); }),
              "vireon: cannot combine matrices over different alphabets (\"TGCA\" vs \"ACGT\")");
    EXPECT_EQ(a.matrix, before.matrix);
    EXPECT_EQ(a.gap_open_a, before.gap_open_a);
}

TEST(Params, SetMatrixRequiresSameAlphabetObject) {
    const auto m = iota_matrix(4);
    AlignParams p = AlignParams::from_rows(m.data(), 4, 4, "ACGT", 1, 1, 1, 1);
    const auto m2 = iota_matrix(4, 10.0);
    p.set_matrix(SubstMatrix::from_rows(m2.data(), 4, 4, "ACGT"));   // equal text: same object
    EXPECT_EQ(p.matrix, m2);
    // set_matrix replaces only the matrix; the gap values stay as they were.
    EXPECT_EQ(p.gap_open_a, 1.0);
    // The alphabets are compared as interned objects, and "ACGU" is a different object. After the
    // refusal, p.matrix still holds the earlier assignment.
    EXPECT_EQ(invalid_argument_text(
                  [&] { p.set_matrix(SubstMatrix::from_rows(m.data(), 4, 4, "ACGU")); }),
              "vireon: cannot assign a matrix over alphabet \"ACGU\" to params over \"ACGT\"");
    EXPECT_EQ(p.matrix, m2);
    // substmatrix packs the current matrix with the params' alphabet object.
    const SubstMatrix s = p.substmatrix();
    EXPECT_EQ(s.alphabet, p.alphabet);
    EXPECT_EQ(s.matrix, p.matrix);
}

TEST(Params, ScaledCopyReusesTarget) {
    const auto m4 = iota_matrix(4);
    const auto m2 = iota_matrix(2);
    const AlignParams src = AlignParams::from_rows(m4.data(), 4, 4, "ACGT", 1, 2, 3, 4);
    AlignParams target = AlignParams::from_rows(m2.data(), 2, 2, "XY", 9, 9, 9, 9);
    // The reserve gives target room for all 16 entries. The check on data() after the call shows
    // the in-place form reuses that storage instead of allocating.
    target.matrix.reserve(64);
    const double* storage = target.matrix.data();
    // scaled_copy into a target replaces its alphabet, matrix and all four gaps with -0.5 times
    // src's. For example, gap_open_a is -0.5 * 1 and gap_extend_b is -0.5 * 4 = -2.
    scaled_copy(target, src, -0.5);
    EXPECT_EQ(target.alphabet, src.alphabet);
    EXPECT_EQ(target.matrix.data(), storage);
    ASSERT_EQ(target.matrix.size(), 16u);
    for (size_t k = 0; k < 16; ++k) EXPECT_EQ(target.matrix[k], -0.5 * m4[k]);
    EXPECT_EQ(target.gap_open_a, -0.5);
    EXPECT_EQ(target.gap_extend_b, -2.0);
    // The returning form gives the same values as the in-place form.
    const AlignParams fresh = scaled_copy(src, -0.5);
    EXPECT_EQ(fresh.matrix, target.matrix);
    EXPECT_EQ(fresh.gap_open_b, target.gap_open_b);
}

TEST(Params, EncodePairReportsSeqAFirst) {
    const auto m = iota_matrix(4);
    const AlignParams p = AlignParams::from_rows(m.data(), 4, 4, "ACGT");
    const EncodedPair e = encode_pair("ACG", "TT", p);
    EXPECT_EQ(e.a, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(e.b, (std::vector<uint8_t>{3, 3}));
    // When both sequences hold bad characters, sequence a's is reported. The message gives only
    // the position within that sequence, not which sequence failed.
    EXPECT_EQ(invalid_argument_text([&] { encode_pair("AXG", "TZ", p); }),
              "vireon: character 'X' (0x58) at position 1 is not in alphabet \"ACGT\"");
    EXPECT_EQ(invalid_argument_text([&] { encode_pair("AG", "TZ", p); }),
              "vireon: character 'Z' (0x5a) at position 1 is not in alphabet \"ACGT\"");
}

// ---------------------------------------------------------------- state rule

// The one state rule of every fill, also of the global end cell: ties keep M before X
// before Y, and a failed comparison with NaN passes the choice on.
TEST(DpRules, BestStateTiesAndNaN) {
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    struct Case {
        double m, x, y;
        DpState want;
    };
    // The expected states follow one order: M when it is >= X and >= Y, else X when it is >= Y,
    // else Y. Any comparison with NaN is false, so {1, NaN, 0} yields Y although M is largest, and
    // -0.0 ties with 0.0.
    const Case cases[] = {{1, 1, 1, M},   {0, 1, 1, X},      {0, 0, 1, Y},     {2, 1, 2, M},
                          {1, 2, 2, X},   {-0.0, 0.0, 0, M}, {-inf, -inf, -inf, M},
                          {-inf, -inf, -5, Y},               {nan, 1, 0, X},   {nan, 0, 1, Y},
                          {1, nan, 0, Y}, {0, nan, 1, Y},    {1, 0, nan, Y},   {nan, nan, 1, Y},
                          {nan, nan, nan, Y}};
    for (const Case& c : cases) {
        // Each case runs in both float and double. These values keep their order and NaN-ness when
        // converted to float, so both instantiations must agree.
        for (const bool as_float : {false, true}) {
            double value = 0;
            DpState got;
            if (as_float) {
                float v = 0;
                got = best_state<float>(float(c.m), float(c.x), float(c.y), v);
                value = v;
            } else {
                got = best_state(c.m, c.x, c.y, value);
            }
            EXPECT_EQ(got, c.want) << c.m << " " << c.x << " " << c.y;
            const double chosen = c.want == M ? c.m : (c.want == X ? c.x : c.y);
            // The returned value must be that of the chosen state. A NaN is matched with isnan
            // because NaN never compares equal to itself.
            EXPECT_TRUE(value == chosen || (std::isnan(value) && std::isnan(chosen)));
        }
    }
}

// ---------------------------------------------------------------- options

TEST(Options, AcceptedTexts) {
    EXPECT_EQ(parse_gap_model("linear"), GapModel::Linear);
    EXPECT_EQ(parse_gap_model("affine"), GapModel::Affine);
    EXPECT_EQ(parse_align_mode("global"), AlignMode::Global);
    EXPECT_EQ(parse_align_mode("local"), AlignMode::Local);
    EXPECT_EQ(static_cast<int>(parse_grad_mode("none")), 0);
    EXPECT_EQ(static_cast<int>(parse_grad_mode("hard")), 1);
    EXPECT_EQ(static_cast<int>(parse_grad_mode("soft")), 2);
    const std::pair<const char*, int> tracebacks[] = {
        {"scores", 0}, {"pointers", 1}, {"hirschberg", 2}, {"hirschberg_pmax", 3}, {"auto", 4}};
    // Parsing and naming must round-trip for each of the five texts and their values 0 to 4.
    for (const auto& [text, value] : tracebacks) {
        EXPECT_EQ(static_cast<int>(parse_traceback(text)), value) << text;
        EXPECT_STREQ(traceback_name(static_cast<TracebackMode>(value)), text);
    }
    // traceback_name returns "scores" for any value outside 1..4, negative and large values
    // included.
    for (int v : {0, -1, 5, 1000}) EXPECT_STREQ(traceback_name(static_cast<TracebackMode>(v)), "scores");
    // Pins the packed index of the affine local combination, gap model times two plus mode, at 3.
    EXPECT_EQ(static_cast<int>(GapModel::Affine) * 2 + static_cast<int>(AlignMode::Local), 3);
}

TEST(Options, RejectedTextsQuotedExactly) {
    const std::string gap_tail = "\" (expected \"linear\" or \"affine\")";
    // Parsing is exact. Any case change, surrounding space, prefix or empty text fails, and the
    // message quotes the text unchanged.
    for (const std::string bad : {"Linear", "LINEAR", " linear", "linear ", "", "lin"})
        EXPECT_EQ(invalid_argument_text([&] { parse_gap_model(bad); }),
                  "vireon: unknown gap_model \"" + bad + gap_tail);
    EXPECT_EQ(invalid_argument_text([&] { parse_align_mode("Global"); }),
              "vireon: unknown mode \"Global\" (expected \"global\" or \"local\")");
    EXPECT_EQ(invalid_argument_text([&] { parse_grad_mode("None"); }),
              "vireon: unknown grad_mode \"None\" (expected \"hard\", \"soft\" or \"none\")");
    // "hirschberg_" is a prefix of "hirschberg_pmax" but is still rejected; prefixes are not
    // matched.
    for (const std::string bad : {"hirschberg_", "hirsch", "Auto", ""})
        EXPECT_EQ(invalid_argument_text([&] { parse_traceback(bad); }),
                  "vireon: unknown traceback \"" + bad +
                      "\" (expected \"auto\", \"pointers\", \"scores\", \"hirschberg\" or "
                      "\"hirschberg_pmax\")");
}

// ---------------------------------------------------------------- ISA levels

namespace {
// The level names the parser knows besides the special ones. The loop below skips whichever of
// these is level 0 in this build.
const std::string kOtherLevelNames[] = {"sse2", "avx2", "avx512", "neon"};

// Used for a known level this CPU cannot run, as opposed to unknown text. The two messages differ
// in wording and in the choices they list.
std::string unavailable_message(const std::string& text) {
    return "vireon: backend \"" + text +
           "\" is not available on this CPU \u2014 expected \"scalar_fallback\", \"auto\", or a "
           "simd level this CPU runs (see available_isa_levels())";
}
std::string unknown_message(const std::string& text) {
    return "vireon: unknown backend \"" + text +
           "\" \u2014 expected \"auto\", \"scalar_fallback\", \"sse2\", \"avx2\", \"avx512\" or "
           "\"neon\"";
}

// Decides the process-wide level afresh with VIREON_ISA set to value (nullptr: unset).
IsaLevel level_from_env(const char* value) {
    // Sets or clears the variable before the decision. It is cleared again afterwards so no later
    // test sees it.
    if (value)
        setenv("VIREON_ISA", value, 1);
    else
        unsetenv("VIREON_ISA");
    // Storing kIsaUndecided makes the next current_isa_level read the environment again; otherwise
    // an earlier decision would be returned.
    active_isa_level.store(kIsaUndecided);
    const IsaLevel level = current_isa_level();
    unsetenv("VIREON_ISA");
    return level;
}
}  // namespace

TEST(Isa, BuildLevelNames) {
#if defined(__aarch64__)
    EXPECT_STREQ(isa_level_name(0), "neon");
#else
    EXPECT_STREQ(isa_level_name(0), "sse2");
#endif
    EXPECT_STREQ(isa_level_name(-1), "scalar_fallback");
    EXPECT_STREQ(isa_level_name(-2), "auto");
    // This build reports a single CPU level, 0. It is the best level, and the available names put
    // scalar_fallback first.
    EXPECT_EQ(cpu_isa_levels(), std::vector<int>{0});
    EXPECT_EQ(best_isa_level(), 0);
    EXPECT_EQ(available_isa_levels(), (std::vector<std::string>{"scalar_fallback", kIsaLevel0Name}));
}

TEST(Isa, ParseKernel) {
    EXPECT_EQ(parse_kernel("scalar_fallback"), -1);
    EXPECT_EQ(parse_kernel("auto"), -2);
    EXPECT_EQ(parse_kernel(kIsaLevel0Name), 0);
    for (const std::string& name : kOtherLevelNames) {
        if (name == kIsaLevel0Name) continue;
        // Known names of levels this build lacks get the not-available message, not the unknown
        // one.
        EXPECT_EQ(invalid_argument_text([&] { parse_kernel(name); }), unavailable_message(name));
    }
    // Uppercase, empty and shortened names are unknown, since parse_kernel matches names exactly.
    for (const std::string bad : {"NEON", "SSE2", "", "Auto", "scalar", "avx"})
        EXPECT_EQ(invalid_argument_text([&] { parse_kernel(bad); }), unknown_message(bad));
}

TEST(Isa, EnvironmentDecidesProcessLevelOnce) {
    EXPECT_EQ(level_from_env(nullptr), 0);
    EXPECT_EQ(level_from_env("auto"), 0);
    EXPECT_EQ(level_from_env(kIsaLevel0Name), 0);
    EXPECT_EQ(level_from_env("scalar_fallback"), -1);
    // Unlike parse_kernel, the environment never throws. Unavailable levels, unknown text and the
    // empty string all fall back to level 0.
    for (const char* v : {"avx512", "neon", "sse2", "bogus", ""}) EXPECT_EQ(level_from_env(v), 0) << v;

    // Read only at the first decision: a later change of the variable has no effect.
    EXPECT_EQ(level_from_env("scalar_fallback"), -1);
    setenv("VIREON_ISA", kIsaLevel0Name, 1);
    // The variable now names level 0, yet the already-decided -1 is still returned.
    EXPECT_EQ(current_isa_level(), -1);
    unsetenv("VIREON_ISA");
    // Clears the decision so the next reader decides from an environment without the variable.
    active_isa_level.store(kIsaUndecided);
}

TEST(Isa, SetLevelAndResolve) {
    set_isa_level("scalar_fallback");
    EXPECT_EQ(current_isa_level(), -1);
    // The auto choice follows the process-wide level.
    EXPECT_EQ(resolve_isa_level(kIsaAuto), -1);
    // The scalar level has no kernel table entry, so a caller gets null and takes the scalar code.
    EXPECT_EQ(kernel_set_for(resolve_isa_level(kIsaAuto)), nullptr);
    set_isa_level("auto");   // stores the best level, never -2
    EXPECT_EQ(active_isa_level.load(), 0);
    EXPECT_EQ(resolve_isa_level(kIsaAuto), 0);
    // An explicit scalar choice resolves to itself whatever the process-wide level is.
    EXPECT_EQ(resolve_isa_level(kIsaScalarFallback), -1);
    EXPECT_EQ(kernel_set_for(0), &simd_kernel_table[0]);
    // An index equal to the table size gives null instead of reading past the table.
    EXPECT_EQ(kernel_set_for(kSimdTableSize), nullptr);
    EXPECT_EQ(invalid_argument_text([] { set_isa_level("avx3"); }), unknown_message("avx3"));
    EXPECT_EQ(current_isa_level(), 0);   // a refused level changes nothing
    set_isa_level(kIsaLevel0Name);
    EXPECT_EQ(current_isa_level(), 0);
    // Leaves the level undecided so tests that follow make their own first decision.
    active_isa_level.store(kIsaUndecided);
}

TEST(Isa, KernelTableRegisteredAtLoad) {
    // Level 0's entry is filled without any setup call in this test, with a row_block of 256.
    EXPECT_EQ(simd_kernel_table[0].row_block, 256);
    // Only level 0 exists in this build; the other entries stay empty.
    for (int level = 1; level < kSimdTableSize; ++level) {
        const SimdKernelSet& s = simd_kernel_table[level];
        EXPECT_EQ(s.row_block, 0);
        EXPECT_EQ(s.fill_scores_f64, nullptr);
        EXPECT_EQ(s.fill_pointers_f32, nullptr);
        EXPECT_EQ(s.row_sw_f64, nullptr);
        EXPECT_EQ(s.best_cell_f32, nullptr);
    }
    // The two row kernels are registered together (callers test one for both).
    EXPECT_EQ(simd_kernel_table[0].row_nw_f64 == nullptr, simd_kernel_table[0].row_sw_f64 == nullptr);
}
