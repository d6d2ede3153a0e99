/*
 * Interns alphabets in a process-wide registry keyed by their exact text, so repeated
 * `Alphabet::get` calls with equal text return the same pointer. The constructor validates the
 * symbols and builds `index`, a byte-to-position table in which -1 marks a byte that is not a
 * symbol. `encode` maps text to positions through that table, and `decode` maps positions back
 * through `symbols`. Error messages escape unprintable bytes with `printable_byte`.
 */
#include "model/alphabet.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vireon {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Entries are never removed, so every Alphabet* handed out stays valid for the process's
// life. Heap-allocated and never destroyed: no teardown order to get wrong at exit.
std::map<std::string, Alphabet*, std::less<>>& alphabet_registry() {
    static auto* registry = new std::map<std::string, Alphabet*, std::less<>>();
    return *registry;
}

std::mutex& alphabet_registry_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

}  // namespace

std::string printable_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Only bytes 0x20 to 0x7e pass through unchanged. For example, byte 0x0a becomes the four
    // characters `\x0a`.
    if (u >= 0x20 && u < 0x7f) return std::string(1, c);
    return std::string{'\\', 'x', kHex[u >> 4], kHex[u & 0xf]};
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) out += printable_byte(c);
    return out;
}

Alphabet::Alphabet(std::string_view text) : symbols(text), size(static_cast<int32_t>(0)) {
    if (symbols.size() > 127) throw std::invalid_argument("vireon: alphabet may have at most 127 symbols");
    if (symbols.empty()) throw std::invalid_argument("vireon: alphabet must be non-empty");
    size = static_cast<int32_t>(symbols.size());
    // Every entry starts at -1, and a byte stays -1 unless the loop below assigns it a position.
    for (auto& e : index) e = -1;
    for (size_t i = 0; i < symbols.size(); ++i) {
        const auto c = static_cast<unsigned char>(symbols[i]);
        if (c >= 0x80)
            throw std::invalid_argument(
                "vireon: alphabet symbols must be ASCII; got a byte >= 0x80 (a non-ASCII character "
                "encoded as UTF-8?)");
        if (c == '-')
            throw std::invalid_argument(
                "vireon: '-' cannot be an alphabet symbol; it is reserved as the gap marker in "
                "aligned sequences");
        // An entry is already non-negative only when an earlier position held the same byte, so
        // this check catches duplicates.
        if (index[c] >= 0)
            throw std::invalid_argument("vireon: duplicate symbol '" + printable_byte(symbols[i]) +
                                        "' in alphabet \"" + printable_text(symbols) + "\"");
        index[c] = static_cast<int16_t>(i);
    }
}

const Alphabet* Alphabet::get(std::string_view text) {
    std::lock_guard<std::mutex> lock(alphabet_registry_mutex());
    auto& registry = alphabet_registry();
    auto it = registry.find(text);
    if (it != registry.end()) return it->second;
    // The `unique_ptr` owns the new alphabet until `emplace` succeeds, so an exception from
    // `emplace` frees it. A throwing constructor leaves the registry unchanged.
    std::unique_ptr<Alphabet> created(new Alphabet(text));
    Alphabet* raw = created.get();
    registry.emplace(std::string(text), raw);
    created.release();
    return raw;
}

std::vector<uint8_t> Alphabet::encode(std::string_view s) const {
    std::vector<uint8_t> out;
    out.reserve(s.size());
    for (size_t p = 0; p < s.size(); ++p) {
        const int16_t e = index[static_cast<unsigned char>(s[p])];
        // `raise_unknown_symbol` always throws, so a negative entry never reaches `push_back`.
        if (e < 0) raise_unknown_symbol(s[p], p);
        out.push_back(static_cast<uint8_t>(e));
    }
    return out;
}

std::string Alphabet::decode(const std::vector<uint8_t>& indices) const {
    std::string out;
    out.reserve(indices.size());
    for (size_t p = 0; p < indices.size(); ++p) {
        const unsigned k = indices[p];
        // Indices run from 0 to size-1. With a 4-symbol alphabet, index 4 throws.
        if (k >= static_cast<unsigned>(size))
            throw std::invalid_argument("vireon: index " + std::to_string(k) + " at position " +
                                        std::to_string(p) + " is out of range for alphabet \"" +
                                        printable_text(symbols) + "\" of " + std::to_string(size) + " symbols");
        out.push_back(symbols[k]);
    }
    return out;
}

void Alphabet::raise_unknown_symbol(char c, size_t position) const {
    const auto u = static_cast<unsigned char>(c);
    std::string msg = "vireon: character '";
    msg += printable_byte(c);
    msg += "' (0x";
    msg += kHex[u >> 4];
    msg += kHex[u & 0xf];
    msg += ") at position ";
    msg += std::to_string(position);
    msg += " is not in alphabet \"";
    msg += printable_text(symbols);
    msg += "\"";
    throw std::invalid_argument(msg);
}

}  // namespace vireon
