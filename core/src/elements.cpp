/*
 * Trims Unicode white space from UTF-8 text and looks up element symbols in two fixed tables, one
 * of van der Waals radii and one of metals. space_at recognises one-, two- and three-byte
 * white-space code points, either starting at or ending just before an offset, and trim_whitespace
 * applies it at both ends. element_vdw_radius trims the symbol and upper-cases it before a linear
 * search. is_metal_element compares the symbol exactly as given, with no trimming and no case
 * change.
 */
#include "core/elements.hpp"

#include <array>
#include <cstdint>

namespace core {

namespace {

// Length in bytes of a white-space code point starting at s[i] (0 when there is none).
// `forward` false looks at the code point that ends just before s[i].
std::size_t space_at(std::string_view s, std::size_t i, bool forward) {
    // Bytes are read as unsigned so that lead and continuation bytes at 0x80 and above compare by
    // their values.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (forward) {
        if (i >= s.size()) return 0;
        unsigned char c = byte(i);
        // The ASCII space and the control range 0x09..0x0D (tab through carriage return) are
        // one-byte white space.
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        // The two-byte white-space code points U+0085 and U+00A0 both start with 0xC2.
        if (c == 0xC2 && i + 1 < s.size() && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0))
            return 2;
        if (i + 2 < s.size()) {
            // The candidate code point is assembled before the byte patterns are checked. For
            // example, E3 80 80 gives (0x3 << 12) | 0 | 0 = 0x3000.
            std::uint32_t cp = ((c & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) |
                               (byte(i + 2) & 0x3Fu);
            // A value is accepted only when the lead byte has the form 1110xxxx and both following
            // bytes have the form 10xxxxxx.
            if ((c & 0xF0) == 0xE0 && (byte(i + 1) & 0xC0) == 0x80 &&
                (byte(i + 2) & 0xC0) == 0x80 &&
                (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000))
                return 3;
        }
        return 0;
    }
    if (i == 0) return 0;
    // The backward case tries lengths 1, 2 and 3 in turn, each tested forward from where such a
    // code point would start, and the first match wins.
    if (space_at(s, i - 1, true) == 1) return 1;
    if (i >= 2 && space_at(s, i - 2, true) == 2) return 2;
    if (i >= 3 && space_at(s, i - 3, true) == 3) return 3;
    return 0;
}

// A table row: an upper-case symbol and its radius.
struct Entry {
    std::string_view symbol;
    double radius;
};

// The keys are upper case because element_vdw_radius folds its input before the search, and D
// takes the same radius as H.
constexpr std::array<Entry, 20> kRadii{{
    {"H", 1.20}, {"D", 1.20}, {"C", 1.70}, {"N", 1.55}, {"O", 1.52},
    {"F", 1.47}, {"P", 1.80}, {"S", 1.80}, {"I", 1.98}, {"CL", 1.75},
    {"BR", 1.85}, {"SE", 1.90}, {"FE", 1.56}, {"ZN", 1.39}, {"CU", 1.40},
    {"MG", 1.73}, {"CA", 1.74}, {"MN", 1.61}, {"CO", 1.52}, {"NI", 1.63},
}};

// The keys are upper case and are compared exactly, so "Fe" is not found while "FE" is.
constexpr std::array<std::string_view, 29> kMetals = {
    "K",  "V",  "W",  "NA", "LI", "RB", "CS", "MG", "CA", "SR", "BA", "MN", "FE", "CO", "NI",
    "CU", "ZN", "CD", "HG", "MO", "CR", "PT", "AU", "AG", "PD", "RU", "RH", "AL", "PB"};

// Folds only ASCII a..z and leaves every other byte as it is.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
    // Returns a view into text without copying, so the result is valid only while text is.
    std::size_t b = 0;
    while (std::size_t n = space_at(text, b, true)) b += n;
    std::size_t e = text.size();
    // The back end never passes b, so all-space input such as "  " gives b = e = 2 and an empty
    // view.
    while (e > b) {
        std::size_t n = space_at(text, e, false);
        if (n == 0) break;
        e -= n;
    }
    return text.substr(b, e - b);
}

// Example: " cl " trims to "cl", folds to "CL" and gives 1.75, while "Xx" and "CAL" give nullopt.
std::optional<double> element_vdw_radius(std::string_view symbol) {
    std::string_view s = trim_whitespace(symbol);
    if (s.empty() || s.size() > 2) return std::nullopt;
    // The zero in the second slot only fills the array, because k takes just s.size() characters
    // of it.
    char key[2] = {upper(s[0]), s.size() == 2 ? upper(s[1]) : '\0'};
    std::string_view k(key, s.size());
    for (const Entry& e : kRadii)
        if (e.symbol == k) return e.radius;
    return std::nullopt;
}

// There is no trimming or case folding here, unlike element_vdw_radius.
bool is_metal_element(std::string_view symbol) {
    for (std::string_view m : kMetals)
        if (m == symbol) return true;
    return false;
}

}  // namespace core
