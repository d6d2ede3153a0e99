// Alphabets: interned, immutable symbol sets that sequences, matrices and parameters are
// written in. A symbol's position is its index; tables everywhere are indexed by those codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vireon {

// One of the preset alphabets exposed as module attributes, in registration order.
struct AlphabetPreset {
    const char* name;
    const char* symbols;
};

inline constexpr const char* kProteinSymbols = "ACDEFGHIKLMNPQRSTVWY";
inline constexpr std::array<AlphabetPreset, 10> kAlphabetPresets{{
    {"DNA", "ACGT"},
    {"DNA_N", "ACGTN"},
    {"RNA", "ACGU"},
    {"RNA_N", "ACGUN"},
    {"PROTEIN", "ACDEFGHIKLMNPQRSTVWY"},
    {"PROTEIN_X", "ACDEFGHIKLMNPQRSTVWYX"},
    {"PROTEIN_UO", "ACDEFGHIKLMNPQRSTVWYUO"},
    {"PROTEIN_UOX", "ACDEFGHIKLMNPQRSTVWYUOX"},
    {"NCBI_PROTEIN", "ARNDCQEGHILKMFPSTWYVBZX"},
    {"IUPAC_DNA", "ATGCSWRYKMBVHDN"},
}};

// An ordered set of 1..127 distinct ASCII symbols ('-' excluded: it marks gaps).
// Obtained only through get(); never copied or destroyed, so its address is its identity.
class Alphabet {
public:
    std::string symbols;   // in index order, exactly as passed to get()
    int32_t size = 0;      // N
    int16_t index[256];    // byte value (as unsigned) -> symbol index, -1 when absent

    // The interned alphabet of exactly this text, created on first request.
    // Throws std::invalid_argument when the text is not a valid alphabet. Thread-safe.
    static const Alphabet* get(std::string_view symbols);

    int index_of(char c) const noexcept { return index[static_cast<unsigned char>(c)]; }
    bool contains(char c) const noexcept { return index[static_cast<unsigned char>(c)] >= 0; }

    // One code per byte of s; the first byte that is not a symbol throws std::invalid_argument.
    std::vector<uint8_t> encode(std::string_view s) const;
    // The symbols at the given indices; an index >= N throws std::invalid_argument.
    std::string decode(const std::vector<uint8_t>& indices) const;

    [[noreturn]] void raise_unknown_symbol(char c, size_t position) const;

    Alphabet(const Alphabet&) = delete;
    Alphabet& operator=(const Alphabet&) = delete;

private:
    explicit Alphabet(std::string_view text);   // validates; throws std::invalid_argument
};

// A byte as it is shown inside single quotes in messages: itself when printable ASCII,
// else a C escape "\xhh" (a raw non-ASCII byte would not be valid UTF-8 in Python, and a
// raw NUL would cut the message short).
std::string printable_byte(char c);
// A text (an alphabet's symbols) as it is shown inside double quotes in messages: each byte
// as printable_byte shows it, so a printable text is shown unchanged and every message
// stays whole.
std::string printable_text(std::string_view text);

// The two sequences of one problem as symbol codes.
struct EncodedPair {
    std::vector<uint8_t> a;
    std::vector<uint8_t> b;
};

}  // namespace vireon
