// PDBQT reader: fixed-column atom records plus the ROOT/BRANCH fragment tree of one pose.
#include <charconv>
#include <cmath>
#include <string>

#include "vina/vina.hpp"

namespace vina {

namespace {

// Position in this list is the ad_type index, so it must stay in step with the Ad enum in
// molecule.cpp.
constexpr const char* kAdTypes[] = {"C",  "A",  "N",  "O",  "P",  "S",   "H",   "F",
                                    "I",  "NA", "OA", "SA", "HD", "Mg",  "Mn",  "Zn",
                                    "Ca", "Fe", "Cl", "Br", "Si", "At",  "G0",  "G1",
                                    "G2", "G3", "CG0", "CG1", "CG2", "CG3", "W"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Checks only lead and continuation bytes: a lead byte announces n continuation bytes, and the
// sequence must fit inside the view. Lead bytes of five or more bytes are rejected.
bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        // i + n >= size rejects a sequence cut off at the end of the view.
        if (n == 4 || i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // Only "+" is accepted as a sign; "-5" fails at the digit check.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the 64-bit accumulator cannot overflow before a too-large
        // value is rejected.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Decimal number: sign, digits with an optional point, optional exponent. Non-finite values
// are refused: they would poison every distance downstream.
std::optional<double> parse_decimal(std::string_view s) {
    // First the whole field is matched against the grammar, so std::from_chars only ever sees a
    // complete number; for example ".5" and "5." pass, while ".", "1e" and "1.0x" fail.
    std::size_t i = 0;
    const std::size_t n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits before and after the point are counted together, so a lone point or sign has none and
    // is rejected.
    if (digits == 0) return std::nullopt;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    std::string_view body = s;
    // std::from_chars does not accept a leading '+', so it is removed here; body is non-empty
    // because at least one digit was seen.
    if (body.front() == '+') body.remove_prefix(1);
    double v = 0.0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    // result_out_of_range covers both underflow and overflow; a negative exponent sign tells them
    // apart, so "1e-400" reads as 0.0 and "1e400" is refused.
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is not a finite number.
        bool neg_exp = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos;
        if (!neg_exp) return std::nullopt;
        v = 0.0;
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

PdbqtError invalid_number(std::size_t line_no, int first, int last, const char* label,
                          std::string_view text) {
    return {"line " + std::to_string(line_no) + ": column " + std::to_string(first) + "-" +
            std::to_string(last) + " (" + label + ") is not a valid number: " + std::string(text)};
}

std::variant<double, PdbqtError> parse_number(std::string_view line, int first, int last,
                                              const char* label, std::size_t line_no) {
    // first and last are 1-based inclusive column numbers; callers must have checked the line is
    // long enough.
    std::string_view field = trim(line.substr(static_cast<std::size_t>(first - 1),
                                              static_cast<std::size_t>(last - first + 1)));
    if (auto v = parse_decimal(field)) return *v;
    return invalid_number(line_no, first, last, label, field);
}

std::string line_prefix(std::size_t line_no) { return "line " + std::to_string(line_no) + ": "; }

}  // namespace

std::uint8_t autodock_type_index(std::string_view text) {
    text = trim(text);
    for (std::uint8_t i = 0; i < 31; ++i)
        if (text == kAdTypes[i]) return i;
    // Selenium is read as the S type (index 5).
    if (text == "Se") return 5;
    return kUnknownAdType;
}

Parsed<PdbqtStructure> parse_pdbqt(std::string_view text) {
    PdbqtStructure s;
    // Fragment indices still open; atoms go to the innermost one, or to fragment 0 when none is
    // open.
    std::vector<std::uint32_t> open;  // stack of open fragments
    bool any_fragment = false;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++line_no;
        // Up to two trailing carriage returns are stripped, so "\r\r\n" endings still leave a
        // clean line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;

        if (starts_with(line, "MODEL") || starts_with(line, "ENDMDL"))
            return PdbqtError{line_prefix(line_no) +
                              "multi-MODEL PDBQT not supported; use vina_split to extract a single pose"};
        if (starts_with(line, "ATOM  ") || starts_with(line, "HETATM")) {
            // Every fixed column read below, including the type that starts at column 78, lies
            // within this length.
            if (line.size() < 78)
                return PdbqtError{line_prefix(line_no) + "expected at least 78 columns, got " +
                                  std::to_string(line.size())};
            PdbqtAtom a;
            std::string_view serial = trim(line.substr(6, 5));
            auto sv = parse_u32(serial);
            if (!sv) return invalid_number(line_no, 7, 11, "Atom number", serial);
            a.serial = *sv;
            const int cols[3][2] = {{31, 38}, {39, 46}, {47, 54}};
            for (int k = 0; k < 3; ++k) {
                auto v = parse_number(line, cols[k][0], cols[k][1], "Coordinate", line_no);
                if (auto* e = std::get_if<PdbqtError>(&v)) return std::move(*e);
                a.pos[static_cast<std::size_t>(k)] = std::get<double>(v);
            }
            // A blank charge field leaves the charge at its default instead of failing.
            if (!trim(line.substr(68, 8)).empty()) {
                auto v = parse_number(line, 69, 76, "Charge", line_no);
                if (auto* e = std::get_if<PdbqtError>(&v)) return std::move(*e);
                a.charge = std::get<double>(v);
            }
            std::string_view type = line.substr(77);
            // Invalid UTF-8 becomes an empty type, which matches no name and so is reported as an
            // unknown type.
            type = valid_utf8(type) ? trim(type) : std::string_view();
            a.ad_type = autodock_type_index(type);
            if (a.ad_type == kUnknownAdType)
                return PdbqtError{line_prefix(line_no) + "unknown AutoDock atom type " + std::string(type)};
            s.atoms.push_back(a);
            // Fragment membership is parallel to atoms: one entry per atom, in the same order.
            s.atom_fragment.push_back(open.empty() ? 0 : open.back());
            continue;
        }
        // ROOT opens fragment 0 in a well-formed file; its parent, parent atom and child atom stay
        // empty.
        if (starts_with(line, "ROOT") && !starts_with(line, "ROOTEND")) {
            open.push_back(static_cast<std::uint32_t>(s.fragment_parent.size()));
            s.fragment_parent.emplace_back();
            s.fragment_parent_atom.emplace_back();
            s.fragment_child_atom.emplace_back();
            any_fragment = true;
            continue;
        }
        // Handled before the ignored-tag list, because "END" there is also a prefix of ENDROOT and
        // ENDBRANCH.
        const bool endroot = starts_with(line, "ENDROOT");
        const bool endbranch = !endroot && starts_with(line, "ENDBRANCH");
        if (!endroot && !endbranch && starts_with(line, "BRANCH")) {
            std::string_view rest = line.substr(6);
            std::optional<std::uint32_t> serials[2];
            // Reads two whitespace-separated tokens after the tag and stops at the first that is
            // missing or not a valid serial; anything after the second token is ignored.
            for (auto& sv : serials) {
                std::size_t b = 0;
                while (b < rest.size() && is_space(rest[b])) ++b;
                std::size_t e = b;
                while (e < rest.size() && !is_space(rest[e])) ++e;
                if (e > b) sv = parse_u32(rest.substr(b, e - b));
                rest.remove_prefix(e);
                if (!sv) break;
            }
            if (!serials[0] || !serials[1])
                return PdbqtError{line_prefix(line_no) +
                                  "malformed BRANCH \u2014 expected two integer atom serials"};
            s.branches.emplace_back(*serials[0], *serials[1]);
            const std::size_t idx = s.fragment_parent.size();
            // The parent is an existing fragment, so its index is always lower than the new one;
            // conf_to_coords relies on this order.
            s.fragment_parent.emplace_back(open.empty() ? 0u : open.back());
            s.fragment_parent_atom.emplace_back(*serials[0]);
            // The bond's child atom is the one the record names, even when writers list
            // another atom of the branch first: the torsion must turn about the real bond.
            s.fragment_child_atom.emplace_back(*serials[1]);
            open.push_back(static_cast<std::uint32_t>(idx));
            any_fragment = true;
            continue;
        }
        if (endroot || endbranch) {
            if (open.empty())
                return PdbqtError{line_prefix(line_no) + (endroot ? "ENDROOT without a matching ROOT"
                                                                  : "ENDBRANCH without a matching BRANCH")};
            // Any record stays accepted while fragments remain open at end of input; nesting is
            // checked only for unmatched closers.
            open.pop_back();
            continue;
        }
        static constexpr const char* kIgnored[] = {"REMARK", "WARNING", "TER",    "END",  "TORSDOF",
                                                   "USER",   "COMPND",  "HEADER", "TITLE"};
        bool ignored = false;
        for (const char* p : kIgnored) ignored = ignored || starts_with(line, p);
        if (ignored) continue;
        std::size_t b = 0;
        while (b < line.size() && is_space(line[b])) ++b;
        std::size_t e = b;
        while (e < line.size() && !is_space(line[e])) ++e;
        return PdbqtError{line_prefix(line_no) + "unknown or inappropriate record tag: " +
                          std::string(line.substr(b, e - b))};
    }
    // A file with no ROOT or BRANCH still gets one root fragment, so atom_fragment value 0 always
    // refers to an existing fragment.
    if (!any_fragment) {
        s.fragment_parent.emplace_back();
        s.fragment_parent_atom.emplace_back();
        s.fragment_child_atom.emplace_back();
    }
    return s;
}

}  // namespace vina
