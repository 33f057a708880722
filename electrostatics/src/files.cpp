/*
 * Reads surface meshes and point charges from OFF, HMO, PQR and MSMS text files, and writes OFF.
 * Each reader loads the whole file with read_file, cuts it into UTF-8-checked lines with Lines,
 * and parses tokens split on ASCII whitespace. Any problem is thrown as a FileError, which guarded
 * turns into the error side of the returned variant, so FileError never leaves the public readers.
 * Numbers go through parse_uint and try_parse_float, and vertex and charge values must be finite.
 * write_off builds its text in a buffer that is flushed in 8 KiB pieces through replace_file.
 */
#include "electrostatics/files.hpp"

#include "brelix/replace_file.hpp"
#include "brelix/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace es {

namespace {

using Kind = FileError::Kind;

[[noreturn]] void invalid(std::string m) { throw FileError{Kind::InvalidData, std::move(m)}; }

// ENOENT maps to NotFound and anything else to Other; the message carries the strerror text and
// the number.
FileError os_error(int err) {
    const Kind k = err == ENOENT ? Kind::NotFound : Kind::Other;
    return FileError{k, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

// Reads until read returns 0, retrying on EINTR and closing fd on every exit path. A directory,
// which open can accept for reading, is refused with EISDIR.
std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw os_error(e);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw os_error(EISDIR);
    }
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            throw os_error(e);
        }
        if (got == 0) break;
        data.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return data;
}

// Lines split at "\n" with a trailing "\r" dropped; each is checked as UTF-8 when taken.
class Lines {
public:
    explicit Lines(std::string data) : data_(std::move(data)) {}
    // Advances past the '\n', so a final line without one is still returned and a file ending in
    // '\n' yields no extra empty line. Bad UTF-8 throws InvalidData after the line count has
    // already advanced.
    bool next(std::string_view& line) {
        if (pos_ >= data_.size()) return false;
        std::size_t end = data_.find('\n', pos_);
        if (end == std::string::npos) end = data_.size();
        line = std::string_view(data_).substr(pos_, end - pos_);
        pos_ = end + 1;
        ++number_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!brelix::is_valid_utf8(line)) invalid("stream did not contain valid UTF-8");
        return true;
    }
    // The views point into data_, so they stay valid only while this Lines object lives.
    std::vector<std::string_view> all() {
        std::vector<std::string_view> out;
        std::string_view l;
        while (next(l)) out.push_back(l);
        return out;
    }
    // The 1-based number of the line last taken.
    std::size_t number() const { return number_; }

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t number_ = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Runs of whitespace separate tokens, so leading, trailing and repeated spaces never yield empty
// tokens.
std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const std::size_t b = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// Shown in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// Accepts an optional '+' followed by ASCII digits only. The digit check before from_chars refuses
// '-', spaces and empty text, and from_chars refuses values above 2^64 - 1. Example: "+42" gives
// 42, while "1e3" fails.
std::uint64_t parse_uint(std::string_view t) {
    std::string_view d = t;
    if (!d.empty() && d.front() == '+') d.remove_prefix(1);
    std::uint64_t v = 0;
    bool ok = !d.empty();
    for (char c : d) ok = ok && c >= '0' && c <= '9';
    if (ok) {
        const auto r = std::from_chars(d.data(), d.data() + d.size(), v);
        ok = r.ec == std::errc() && r.ptr == d.data() + d.size();
    }
    if (!ok) invalid("expected integer, got " + quote(t));
    return v;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only a is lowercased, so b must already be lowercase: iequals("INF", "inf") is true, but
        // iequals("inf", "INF") is false.
        const char x = static_cast<char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]);
        if (x != b[i]) return false;
    }
    return true;
}

// Sign, digits with optional fraction and exponent (at least one digit in the mantissa), or
// inf / infinity / nan in any case; none for any other text.
std::optional<double> try_parse_float(std::string_view t) {
    // The sign is stripped here and applied again at the end, because from_chars does not accept a
    // leading '+'.
    std::string_view d = t;
    bool neg = false;
    if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
        neg = d.front() == '-';
        d.remove_prefix(1);
    }
    if (iequals(d, "inf") || iequals(d, "infinity")) return neg ? -INFINITY : INFINITY;
    if (iequals(d, "nan")) return NAN;
    std::size_t i = 0, digits = 0;
    while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i, ++digits;
    if (i < d.size() && d[i] == '.') {
        ++i;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i, ++digits;
    }
    bool ok = digits > 0;
    if (ok && i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
        ++i;
        if (i < d.size() && (d[i] == '+' || d[i] == '-')) ++i;
        std::size_t ed = 0;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i, ++ed;
        ok = ed > 0;
    }
    // The scan must consume all of d, so "1.5x" and "." fail, while ".5" and "5." pass.
    if (!ok || i != d.size()) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(d.data(), d.data() + d.size(), v);
    // from_chars stores no value when the result is out of range, so strtod is asked for one.
    // Example: "1e400" becomes infinity, which require_finite later refuses for coordinates.
    if (r.ec == std::errc::result_out_of_range) {
        v = std::strtod(std::string(d).c_str(), nullptr);  // ±HUGE_VAL or a (sub)normal/zero
    }
    return neg ? -v : v;
}

double parse_float(std::string_view t) {
    const std::optional<double> v = try_parse_float(t);
    if (!v) invalid("expected float, got " + quote(t));
    return *v;
}

// The range check against n comes first so the error names the bad index; the u32 check only
// matters when n exceeds 2^32.
std::uint32_t zero_based_index(std::string_view t, std::uint64_t n) {
    const std::uint64_t i = parse_uint(t);
    if (i >= n) invalid("index " + std::to_string(i) + " out of range 0.." + std::to_string(n));
    if (i >= (1ULL << 32)) invalid("index " + std::to_string(i) + " exceeds u32");
    return static_cast<std::uint32_t>(i);
}

// Converts a 1-based id in 1..=n to a 0-based index, so 0 and n + 1 are refused. Example: "3" with
// n = 5 gives 2.
std::uint32_t one_based_index(std::string_view t, std::size_t n) {
    const std::uint64_t k = parse_uint(t);
    if (k < 1 || k > n) invalid("1-based node id " + std::to_string(k) + " out of range 1..=" + std::to_string(n));
    if (k - 1 >= (1ULL << 32)) invalid("node index " + std::to_string(k - 1) + " exceeds u32");
    return static_cast<std::uint32_t>(k - 1);
}

Vec3 xyz(const std::vector<std::string_view>& tk, std::size_t from) {
    return {parse_float(tk[from]), parse_float(tk[from + 1]), parse_float(tk[from + 2])};
}

// inf and nan are float tokens, yet no vertex or charge can hold one: the first value that is not
// finite refuses its line, named by number. values[i] was read from tk[from + i].
void require_finite(std::initializer_list<double> values, const std::vector<std::string_view>& tk,
                    std::size_t from, std::size_t line_no) {
    for (const double v : values) {
        if (!std::isfinite(v))
            invalid("line " + std::to_string(line_no) + ": expected a finite number, got " + quote(tk[from]));
        ++from;
    }
}

Vec3 finite_xyz(const std::vector<std::string_view>& tk, std::size_t from, std::size_t line_no) {
    const Vec3 p = xyz(tk, from);
    require_finite({p[0], p[1], p[2]}, tk, from, line_no);
    return p;
}

// Caps the up-front reserve taken from a header count, so an oversized count costs no large
// allocation before the rows that back it are read.
constexpr std::size_t kReserveCap = 1048576;

MeshData parse_off(Lines& lines) {
    // Skips blank lines and '#' comment lines; the view returned is the untrimmed line.
    auto next_content = [&](std::string_view& out) {
        std::string_view l;
        while (lines.next(l)) {
            const std::string_view t = trim(l);
            if (t.empty() || t.front() == '#') continue;
            out = l;
            return true;
        }
        return false;
    };
    std::string_view line;
    if (!next_content(line)) invalid("empty OFF file");
    // The magic must be the whole trimmed line, so counts placed on the same line as "OFF" are
    // refused.
    if (trim(line) != "OFF") invalid("expected OFF magic, got " + quote(line));
    if (!next_content(line)) invalid("missing OFF counts line");
    auto tk = tokens(line);
    if (tk.size() < 2) invalid("OFF counts line needs n_nodes n_elem");
    const std::uint64_t n_nodes = parse_uint(tk[0]);
    const std::uint64_t n_elem = parse_uint(tk[1]);
    MeshData m;
    m.vertices.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_nodes, kReserveCap)));
    m.triangles.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n_elem, kReserveCap)));
    for (std::uint64_t i = 0; i < n_nodes; ++i) {
        if (!next_content(line)) invalid("OFF truncated in node block");
        tk = tokens(line);
        if (tk.size() < 3) invalid("OFF node line needs x y z: " + quote(line));
        m.vertices.push_back(finite_xyz(tk, 0, lines.number()));
    }
    for (std::uint64_t i = 0; i < n_elem; ++i) {
        if (!next_content(line)) invalid("OFF truncated in element block");
        tk = tokens(line);
        const std::uint64_t valence = parse_uint(tk[0]);  // a content line has a token
        // Any element other than a triangle fails the whole file, before its indices are read.
        if (valence != 3) invalid("OFF reader supports triangles only, got valence " + std::to_string(valence));
        if (tk.size() < 4) invalid("OFF triangle needs 3 indices: " + quote(line));
        m.triangles.push_back({zero_based_index(tk[1], n_nodes), zero_based_index(tk[2], n_nodes),
                               zero_based_index(tk[3], n_nodes)});
    }
    return m;
}

// Scans for BEG_ markers and ignores every other line outside blocks. Inside a block, rows run
// until the matching END_ marker or the end of the file, and blank rows are skipped. Nodes and
// elements are required while charges are optional, and a repeated block appends to what came
// before.
HmoData parse_hmo(const std::vector<std::string_view>& lines) {
    enum class Block { Nodes, Elements, Charges };
    HmoData out;
    bool have_nodes = false, have_elems = false;
    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string_view t = trim(lines[i++]);
        Block b;
        std::string_view end_marker;
        if (t == "BEG_NODL_DATA") {
            b = Block::Nodes, end_marker = "END_NODL_DATA", have_nodes = true;
        } else if (t == "BEG_ELEM_DATA") {
            b = Block::Elements, end_marker = "END_ELEM_DATA", have_elems = true;
        } else if (t == "BEG_CHARGE_DATA") {
            b = Block::Charges, end_marker = "END_CHARGE_DATA";
        } else {
            continue;
        }
        // The line is skipped without being read, so its count is never checked against the rows.
        ++i;  // the block's count line
        for (; i < lines.size(); ++i) {
            const std::string_view row = lines[i];
            const std::size_t line_no = i + 1;
            if (trim(row) == end_marker) {
                ++i;
                break;
            }
            const auto tk = tokens(row);
            if (tk.empty()) continue;
            if (b == Block::Nodes) {
                if (tk.size() < 4) invalid("HMO node row needs id x y z: " + quote(row));
                // Column 0, the node id, is ignored; vertices are numbered by order of appearance.
                out.mesh.vertices.push_back(finite_xyz(tk, 1, line_no));
            } else if (b == Block::Elements) {
                if (tk.size() < 6) invalid("HMO element row needs id ? ? i j k: " + quote(row));
                // Element indices are checked against the nodes read so far, so the node block
                // must come before the element block.
                const std::size_t n = out.mesh.vertices.size();
                out.mesh.triangles.push_back(
                    {one_based_index(tk[3], n), one_based_index(tk[4], n), one_based_index(tk[5], n)});
            } else {
                if (tk.size() < 5) invalid("HMO charge row needs id x y z val: " + quote(row));
                const Vec3 p = xyz(tk, 1);
                const double q = parse_float(tk[4]);
                require_finite({p[0], p[1], p[2], q}, tk, 1, line_no);
                out.charges.push_back({p[0], p[1], p[2], q});
            }
        }
    }
    if (!have_nodes || !have_elems) invalid("HMO file missing BEG_NODL_DATA or BEG_ELEM_DATA block");
    return out;
}

// Writers that follow the PDB layout append an element symbol after the radius, so a last
// token that is not a number shifts the five numeric fields one token to the left.
std::vector<PointCharge> parse_pqr(Lines& lines) {
    std::vector<PointCharge> out;
    std::string_view line;
    std::size_t line_no = 0;
    while (lines.next(line)) {
        ++line_no;
        // Only lines that start with ATOM count, so HETATM lines are skipped.
        if (line.substr(0, 4) != "ATOM") continue;
        const auto tk = tokens(line);
        // Fields are counted from the end of the line. Example: "ATOM 1 N ALA 1 1.0 2.0 3.0 -0.3
        // 1.5 N" has 11 tokens and ends in "N", so n_fields is 6 and k = 5 points at the x value
        // "1.0".
        const bool element_column = tk.size() >= 5 && !try_parse_float(tk.back());
        const std::size_t n_fields = element_column ? 6 : 5;
        if (tk.size() < n_fields) invalid("PQR record too short: " + quote(line));
        const std::size_t k = tk.size() - n_fields;
        Vec3 p;
        double q = 0;
        try {
            p = xyz(tk, k);
            q = parse_float(tk[k + 3]);
            parse_float(tk[k + 4]);  // the radius: a misplaced column shows up here
        } catch (FileError& e) {
            e.message = "line " + std::to_string(line_no) + ": " + e.message;
            throw;
        }
        require_finite({p[0], p[1], p[2], q}, tk, k, line_no);
        // Zero charges are dropped only after validation, so a zero-charge line with bad
        // coordinates still fails.
        if (q == 0) continue;
        out.push_back({p[0], p[1], p[2], q});
    }
    return out;
}

// The third header line starts with the count; a missing or non-integer first token means no check
// is made.
std::optional<std::uint64_t> declared_count(std::string_view third) {
    const auto tk = tokens(third);
    if (tk.empty()) return std::nullopt;
    try {
        return parse_uint(tk[0]);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

MeshData parse_msms(const std::vector<std::string_view>& vert, const std::vector<std::string_view>& face) {
    // Both files start with three header lines. The rows after them are read with blank rows
    // skipped, and the counts declared in each third header line are compared with what was read
    // once both files are parsed.
    if (vert.size() < 3 || face.size() < 3) invalid("MSMS .vert/.face must have 3 header lines");
    MeshData m;
    for (std::size_t i = 3; i < vert.size(); ++i) {
        if (trim(vert[i]).empty()) continue;
        const auto tk = tokens(vert[i]);
        if (tk.size() < 3) invalid("MSMS vertex row needs x y z: " + quote(vert[i]));
        m.vertices.push_back(finite_xyz(tk, 0, i + 1));
    }
    for (std::size_t i = 3; i < face.size(); ++i) {
        if (trim(face[i]).empty()) continue;
        const auto tk = tokens(face[i]);
        if (tk.size() < 3) invalid("MSMS face row needs i j k: " + quote(face[i]));
        const std::size_t n = m.vertices.size();
        // Face indices are 1-based and must fit the vertices read from the .vert file.
        m.triangles.push_back({one_based_index(tk[0], n), one_based_index(tk[1], n), one_based_index(tk[2], n)});
    }
    if (auto d = declared_count(vert[2]); d && *d != m.vertices.size())
        invalid("MSMS .vert declares " + std::to_string(*d) + " vertices, found " + std::to_string(m.vertices.size()));
    if (auto d = declared_count(face[2]); d && *d != m.triangles.size())
        invalid("MSMS .face declares " + std::to_string(*d) + " faces, found " + std::to_string(m.triangles.size()));
    return m;
}

// Runs f and returns its value, or the FileError it threw; other exceptions propagate.
template <class F>
auto guarded(F&& f) -> std::variant<decltype(f()), FileError> {
    try {
        return f();
    } catch (const FileError& e) {
        return e;
    }
}

}  // namespace

std::variant<MeshData, FileError> read_off(const std::string& path) {
    return guarded([&] {
        Lines lines(read_file(path));
        return parse_off(lines);
    });
}

std::variant<HmoData, FileError> read_hmo(const std::string& path) {
    return guarded([&] {
        Lines lines(read_file(path));
        return parse_hmo(lines.all());
    });
}

std::variant<std::vector<PointCharge>, FileError> read_pqr(const std::string& path) {
    return guarded([&] {
        Lines lines(read_file(path));
        return parse_pqr(lines);
    });
}

std::variant<MeshData, FileError> read_msms(const std::string& vert_path, const std::string& face_path) {
    return guarded([&] {
        Lines v(read_file(vert_path));
        // Both files are fully read and split before parsing starts, so a missing .face file fails
        // before any vertex is parsed.
        const auto vl = v.all();
        Lines f(read_file(face_path));
        const auto fl = f.all();
        return parse_msms(vl, fl);
    });
}

// Vertices print with ten decimals and triangles as "3 i j k"; the header's third count, for
// edges, is always 0.
std::optional<FileError> write_off(const std::string& path, const std::vector<Vec3>& vertices,
                                   const std::vector<std::array<std::uint64_t, 3>>& triangles) {
    // Whole-file replacement: a failed or killed write leaves the old file as it was.
    const brelix::ReplaceOutcome out = brelix::replace_file(path, [&](int fd) {
        std::string buf;
        buf.reserve(8192 + 256);
        // Writes all of buf, looping over short writes and retrying on EINTR; any other write
        // error makes the callback return false.
        auto flush = [&]() -> bool {
            std::size_t off = 0;
            while (off < buf.size()) {
                const ssize_t w = ::write(fd, buf.data() + off, buf.size() - off);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                off += static_cast<std::size_t>(w);
            }
            buf.clear();
            return true;
        };
        auto emit = [&](const char* s, int len) -> bool {
            buf.append(s, static_cast<std::size_t>(len));
            // Text accumulates until it reaches 8192 bytes, and then the whole buffer is flushed.
            return buf.size() < 8192 || flush();
        };
        char line[512];
        int len = std::snprintf(line, sizeof line, "OFF\n%zu %zu 0\n", vertices.size(), triangles.size());
        if (!emit(line, len)) return false;
        for (const Vec3& v : vertices) {
            len = std::snprintf(line, sizeof line, "%.10f %.10f %.10f\n", v[0], v[1], v[2]);
            // A coordinate too large for the line buffer still gets written in full.
            if (len >= static_cast<int>(sizeof line)) {
                std::string big(static_cast<std::size_t>(len) + 1, '\0');
                std::snprintf(big.data(), big.size(), "%.10f %.10f %.10f\n", v[0], v[1], v[2]);
                if (!emit(big.data(), len)) return false;
            } else if (!emit(line, len)) {
                return false;
            }
        }
        for (const auto& t : triangles) {
            len = std::snprintf(line, sizeof line, "3 %llu %llu %llu\n", static_cast<unsigned long long>(t[0]),
                                static_cast<unsigned long long>(t[1]), static_cast<unsigned long long>(t[2]));
            if (!emit(line, len)) return false;
        }
        return flush();
    });
    // A failed replacement becomes a FileError built from its errno value.
    if (!out.ok()) return os_error(out.error);
    return std::nullopt;
}

}  // namespace es
