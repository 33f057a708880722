/*
 * Turns sequence text into small integer residue codes, encodes sequences with that mapping, and
 * parses the built-in substitution matrix text into a square float score table indexed by those
 * codes. The float scores are later scaled to 8 bits by quantize_scores and widened to int32 by
 * widen_scores. build_reduced_alphabet greedily merges codes into fewer classes using the same
 * table, and map_to_reduced and reducer_section_of apply and describe that mapping. parse_blosum62
 * calls default_alphabet itself, so matrix rows and the sequence encoder use the same code order.
 */
#include "search/alphabet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace search {

namespace data {
extern const char blosum62_txt[];
extern const std::size_t blosum62_txt_size;
}  // namespace data

// Codes are positions in the letter string, so 'A' is 0 and 'X' is the last. Lowercase letters
// share the code of their capital through the ASCII +32 offset.
ResidueAlphabet default_alphabet() {
    ResidueAlphabet a;
    constexpr std::string_view letters = "ACDEFGHIKLMNPQRSTVWYX";
    std::copy(letters.begin(), letters.end(), a.letters.begin());
    // Filled before any assignment, so every byte that is not a listed letter or alias decodes to
    // kUnknownCode.
    a.byte_map.fill(kUnknownCode);
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const auto up = static_cast<unsigned char>(letters[i]);
        a.byte_map[up] = static_cast<std::uint8_t>(i);
        a.byte_map[up + 32] = static_cast<std::uint8_t>(i);
    }
    // Copies the code already given to `to`, so it must run after the loop above; both cases of c
    // receive it. For example, 'B' and 'b' both get the code of 'D', which is 2.
    auto alias = [&](char c, char to) {
        const std::uint8_t code = a.byte_map[static_cast<unsigned char>(to)];
        a.byte_map[static_cast<unsigned char>(c)] = code;
        a.byte_map[static_cast<unsigned char>(c + 32)] = code;
    };
    alias('B', 'D');
    alias('Z', 'E');
    alias('J', 'L');
    alias('O', 'X');
    alias('U', 'X');
    return a;
}

// Only tab, newline, form feed, carriage return and space are dropped. Every other byte, vertical
// tab and digits included, is mapped through byte_map and not removed, so an unrecognised
// character becomes the unknown code and the output keeps its position.
std::vector<std::uint8_t> encode_sequence(const ResidueAlphabet& alphabet, std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b == 9 || b == 10 || b == 12 || b == 13 || b == 32) continue;
        out.push_back(alphabet.byte_map[b]);
    }
    return out;
}

namespace {

// Same five bytes that encode_sequence skips; vertical tab is not among them.
bool is_ascii_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::string_view trim_left(std::string_view s) {
    // The built-in text is ASCII; vertical tab counts as leading blank here too.
    while (!s.empty() && (is_ascii_ws(s.front()) || s.front() == '\v')) s.remove_prefix(1);
    return s;
}

// Pieces are views into s, so they live only as long as the text they came from. Runs of blanks
// never produce empty pieces.
std::vector<std::string_view> split_ws(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_ascii_ws(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_ascii_ws(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// std::from_chars does not accept a leading '+', so one is stripped first. The whole piece must be
// consumed, so "1.5x" gives nullopt rather than 1.5.
std::optional<float> parse_float(std::string_view s) {
    float v = 0;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Every parse failure of the built-in text ends here as a std::logic_error carrying this prefix.
[[noreturn]] void broken(const std::string& what) {
    throw std::logic_error("built-in substitution matrix: " + what);
}

bool is_letter_piece(std::string_view p) {
    return p.size() == 1 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// ASCII only; any other byte is returned unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

// Lines are split on '\n', with a trailing '\r' and leading blanks removed. '#' lines may carry
// background values or lambda. The first other line is the header of column letters, and later
// lines whose first piece is one letter are rows holding a label and one score per column. Once
// reading ends, the rows must match the header's count and order and the header length must equal
// the alphabet size. Scores are stored at [row code * n + column code], so their positions follow
// the alphabet's codes rather than the order in the text.
SubstitutionMatrix parse_blosum62() {
    const std::string_view text(data::blosum62_txt, data::blosum62_txt_size);
    SubstitutionMatrix m;
    m.name = "blosum62";
    m.alphabet = default_alphabet();
    std::optional<std::vector<char>> header;
    std::vector<std::pair<char, std::vector<float>>> rows;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // On the last line without '\n', end equals text.size(), so pos moves past the end and the
        // loop stops.
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_left(line);
        if (line.empty()) continue;
        if (line.front() == '#') {
            std::string_view rest = trim_left(line.substr(1));
            constexpr std::string_view bg1 = "Background (precomputed optional):";
            constexpr std::string_view bg2 = "background (precomputed optional):";
            // Both spellings have the same length, so skipping bg1.size() works for either. Pieces
            // that fail to parse are dropped without an error.
            if (rest.starts_with(bg1) || rest.starts_with(bg2)) {
                std::vector<float> values;
                for (auto piece : split_ws(rest.substr(bg1.size())))
                    if (auto v = parse_float(piece)) values.push_back(*v);
                if (values.empty()) continue;
                // With more than one value, a final value at or below 0.001 is dropped; for
                // example, 21 values ending in 0.0005 keep 20.
                if (values.size() > 1 && values.back() <= 0.001f) values.pop_back();
                m.background = std::move(values);
            } else if (rest.starts_with("Lambda")) {
                // The 6 skips the word "Lambda". Only the first piece after the tag is read, and
                // an unparsable one leaves lambda unset.
                std::string_view after = trim_left(rest.substr(6));
                constexpr std::string_view tag = "(precomputed optional):";
                if (after.starts_with(tag)) {
                    auto pieces = split_ws(after.substr(tag.size()));
                    if (!pieces.empty())
                        if (auto v = parse_float(pieces.front())) m.lambda = *v;
                }
            }
            continue;
        }
        auto pieces = split_ws(line);
        // The header is the first non-comment line, and every one of its pieces must be a single
        // letter.
        if (!header) {
            std::vector<char> letters;
            for (auto p : pieces) {
                if (!is_letter_piece(p)) broken("header piece is not one letter");
                letters.push_back(upper(p[0]));
            }
            header = std::move(letters);
            continue;
        }
        // After the header, lines that do not start with a single letter are ignored rather than
        // rejected.
        if (pieces.empty() || !is_letter_piece(pieces.front())) continue;
        if (pieces.size() != header->size() + 1) broken("row of the wrong width");
        std::vector<float> values;
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            auto v = parse_float(pieces[i]);
            if (!v) broken("unparsable score");
            values.push_back(*v);
        }
        rows.emplace_back(upper(pieces.front()[0]), std::move(values));
    }
    if (!header) broken("no header");
    const std::size_t n = header->size();
    if (rows.size() != n) broken("wrong row count");
    for (std::size_t k = 0; k < n; ++k)
        if (rows[k].first != (*header)[k]) broken("row label out of header order");
    // The check accepts a background of either n or n - 1 values.
    if (m.background && m.background->size() != n && m.background->size() + 1 != n)
        broken("background of the wrong length");
    if (n != m.alphabet.size()) broken("header length differs from the alphabet size");
    m.scores.assign(n * n, 0.0f);
    for (std::size_t r = 0; r < n; ++r) {
        // Row and column codes come from byte_map, so the text may list letters in any order as
        // long as row labels follow the header.
        const std::size_t rc = m.alphabet.byte_map[static_cast<unsigned char>(rows[r].first)];
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t cc = m.alphabet.byte_map[static_cast<unsigned char>((*header)[c])];
            m.scores[n * rc + cc] = rows[r].second[c];
        }
    }
    return m;
}

// Each score is scaled, rounded and clamped to [-128, 127]. For example, 3.2 at factor 2 gives 6,
// and 80 at factor 2 gives 127. The `!(r < 127)` test is also true for NaN, which then gets 0.
std::vector<std::int8_t> quantize_scores(std::span<const float> scores, float bit_factor) {
    std::vector<std::int8_t> out;
    out.reserve(scores.size());
    for (float s : scores) {
        const float r = std::round(s * bit_factor);  // halves away from zero
        std::int8_t v;
        if (!(r < 127.0f)) v = r >= 127.0f ? 127 : 0;  // NaN has no sensible score
        else if (r <= -128.0f) v = -128;
        else v = static_cast<std::int8_t>(r);
        out.push_back(v);
    }
    return out;
}

// Converts element by element, keeping order and length.
std::vector<std::int32_t> widen_scores(std::span<const std::int8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// Returns nullopt when reduce_to is at most 1, above n, or the unknown index is out of range, and
// returns the identity mapping when reduce_to equals n. Otherwise it starts from n singleton
// classes and repeatedly merges the pair with the highest mean score S[n*u+v] over their members.
// The class holding the unknown index never takes part, and the first pair found wins ties.
std::optional<ReducedAlphabet> build_reduced_alphabet(const SubstitutionMatrix& matrix,
                                                      std::size_t reduce_to,
                                                      std::size_t unknown_full_idx) {
    const std::size_t n = matrix.size();
    if (reduce_to <= 1 || reduce_to > n || unknown_full_idx >= n) return std::nullopt;
    ReducedAlphabet out;
    out.full_size = n;
    out.reduced_size = reduce_to;
    if (reduce_to == n) {
        for (std::size_t u = 0; u < n; ++u) out.full_to_reduced.push_back(static_cast<std::uint8_t>(u));
        out.unknown = static_cast<std::uint8_t>(unknown_full_idx);
        return out;
    }
    std::vector<std::vector<std::size_t>> classes(n);
    for (std::size_t k = 0; k < n; ++k) classes[k] = {k};
    const auto& S = matrix.scores;
    // Each pass merges two classes into one, so the loop runs n - reduce_to times.
    while (classes.size() > reduce_to) {
        // The class holding the unknown index is located again on each pass because erasing a
        // class shifts the indices after it.
        std::size_t unk = classes.size();
        for (std::size_t c = 0; c < classes.size(); ++c)
            if (std::find(classes[c].begin(), classes[c].end(), unknown_full_idx) != classes[c].end())
                unk = c;
        if (unk == classes.size()) throw std::logic_error("reduced alphabet lost the unknown class");
        bool found = false;
        float best = 0;
        std::size_t ba = 0, bb = 0;
        for (std::size_t a = 0; a < classes.size(); ++a) {
            if (a == unk) continue;
            for (std::size_t b = a + 1; b < classes.size(); ++b) {
                if (b == unk) continue;
                float sum = 0;
                for (std::size_t u : classes[a])
                    for (std::size_t v : classes[b]) sum += S[n * u + v];
                const float score =
                    sum / static_cast<float>(classes[a].size() * classes[b].size());
                if (!found || score > best) {
                    found = true;
                    best = score;
                    ba = a;
                    bb = b;
                }
            }
        }
        if (!found) return std::nullopt;  // only the unknown class is left to merge
        // b always starts above a, so bb > ba and erasing bb leaves index ba pointing at the same
        // class.
        auto moved = std::move(classes[bb]);
        classes.erase(classes.begin() + static_cast<std::ptrdiff_t>(bb));
        classes[ba].insert(classes[ba].end(), moved.begin(), moved.end());
    }
    // Reduced codes are numbered by each class's smallest member. For example, classes {3,1} and
    // {5,0} become {0,5} as code 0 and {1,3} as code 1.
    for (auto& c : classes) std::sort(c.begin(), c.end());
    std::stable_sort(classes.begin(), classes.end(),
                     [](const auto& x, const auto& y) { return x.front() < y.front(); });
    out.full_to_reduced.assign(n, 0);
    for (std::size_t c = 0; c < classes.size(); ++c)
        for (std::size_t u : classes[c]) out.full_to_reduced[u] = static_cast<std::uint8_t>(c);
    // The unknown gets whatever reduced code its class was numbered with.
    out.unknown = out.full_to_reduced[unknown_full_idx];
    return out;
}

// Works in place. Codes at or above full_size are left as they are.
void map_to_reduced(const ReducedAlphabet& reduced, std::span<std::uint8_t> codes) {
    for (auto& c : codes)
        if (c < reduced.full_size) c = reduced.full_to_reduced[c];
}

// unknown_marker records whether an unknown class is set, and unknown_index is 0 when it is not.
std::optional<ReducerSection> reducer_section_of(const std::optional<ReducedAlphabet>& reduced) {
    if (!reduced) return std::nullopt;
    ReducerSection s;
    s.full_size = static_cast<std::uint32_t>(reduced->full_size);
    s.reduced_size = static_cast<std::uint32_t>(reduced->reduced_size);
    s.unknown_marker = reduced->unknown ? 1 : 0;
    s.unknown_index = reduced->unknown.value_or(0);
    s.mapping = reduced->full_to_reduced;
    return s;
}

}  // namespace search
