/*
 * Opens a database made of files sharing a prefix: a 4-byte .dbtype, a text .index of key, offset
 * and length lines, the data blob named by the prefix itself, and optional .lookup and .source
 * files. open_mmseqs_db reads them in that order, memory-maps the blob, and finally checks that
 * every index entry's range lies inside it. Text files go through LineReader, with line ends
 * stripped and empty lines skipped; each line must be valid UTF-8 and parse fully, or a DbFailure
 * naming the line is thrown. index_fingerprint condenses the parsed index into a nonzero 32-bit
 * value.
 */
#include "search/mmseqs_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace search {

namespace {

[[noreturn]] void io_failure(int err) { throw DbFailure("io error: " + os_error_text(err)); }
[[noreturn]] void io_failure(const char* text) { throw DbFailure(std::string("io error: ") + text); }

void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) io_failure(kNulInPath);
}

// Owns one descriptor and closes it on destruction; copying is deleted so it is closed only once.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The caller owns the returned descriptor, usually by handing it to an Fd.
int open_read(const std::string& path) {
    check_path(path);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) io_failure(errno);
    return fd;
}

// Reads "\n"-terminated lines through an 8 KiB buffer; the last line needs no terminator.
class LineReader {
public:
    explicit LineReader(const std::string& path) : fd_(open_read(path)) {}

    // A line may span several buffer refills. Returns false only at end of file with nothing
    // pending; e.g. the content "a\nb" yields "a", then "b", then false.
    bool next(std::string& line) {
        line.clear();
        while (true) {
            if (pos_ == len_) {
                // eof_ is remembered so read is not called again after it has returned 0.
                if (eof_) return !line.empty();
                ssize_t n;
                do n = ::read(fd_.get(), buf_, sizeof buf_);
                while (n < 0 && errno == EINTR);
                if (n < 0) io_failure(errno);
                if (n == 0) {
                    eof_ = true;
                    return !line.empty();
                }
                pos_ = 0;
                len_ = static_cast<std::size_t>(n);
            }
            const char* start = buf_ + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            if (nl) {
                const std::size_t take = static_cast<const char*>(nl) - start;
                line.append(start, take);
                // Skips past the newline, which is never part of the line.
                pos_ += take + 1;
                return true;
            }
            line.append(start, len_ - pos_);
            pos_ = len_;
        }
    }

private:
    Fd fd_;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

// Also removes '\r', so lines from CRLF files parse like LF ones.
void strip_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

// n counts continuation bytes. Lead bytes C0, C1 and F5 to FF are refused outright, since they
// start only overlong or out-of-range sequences.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        // True when fewer than n bytes follow the lead byte.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong 3- and 4-byte forms, surrogates and code points past U+10FFFF; e.g. E0
        // 80 80 decodes to 0 and fails the cp < 0x800 test.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += n + 1;
    }
    return true;
}

// Always returns at least one field and keeps empty ones: "a\t\tb" gives "a", "", "b", and a
// trailing tab gives an empty last field.
std::vector<std::string_view> split_tabs(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t t = s.find('\t', start);
        if (t == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, t - start));
        start = t + 1;
    }
}

// Unsigned decimal: optional "+", then digits only; overflow of T is a failure.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    // The digit scan refuses signs other than the leading "+" as well as spaces. from_chars then
    // reports overflow, e.g. "4294967296" fails for uint32_t.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

template <class F>
void for_each_line(const std::string& path, F&& f) {
    LineReader reader(path);
    std::string line;
    while (reader.next(line)) {
        strip_line_end(line);
        if (line.empty()) continue;
        f(line);
    }
}

// Needs exactly three fields: a u32 key and u64 offset and length.
std::optional<DbIndexEntry> parse_index_line(std::string_view line) {
    if (!valid_utf8(line)) return std::nullopt;
    const auto f = split_tabs(line);
    if (f.size() != 3) return std::nullopt;
    auto key = parse_unsigned<std::uint32_t>(f[0]);
    auto off = parse_unsigned<std::uint64_t>(f[1]);
    auto len = parse_unsigned<std::uint64_t>(f[2]);
    if (!key || !off || !len) return std::nullopt;
    return DbIndexEntry{*key, *off, *len};
}

bool exists(const std::string& path) {
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The middle field is kept as text and may be empty; any malformed line aborts the whole read.
std::vector<DbLookupEntry> read_lookup_file(const std::string& path) {
    std::vector<DbLookupEntry> out;
    for_each_line(path, [&](const std::string& line) {
        std::optional<DbLookupEntry> e;
        if (valid_utf8(line)) {
            const auto f = split_tabs(line);
            if (f.size() == 3) {
                auto key = parse_unsigned<std::uint32_t>(f[0]);
                auto file = parse_unsigned<std::uint32_t>(f[2]);
                if (key && file) e = DbLookupEntry{*key, std::string(f[1]), *file};
            }
        }
        if (!e) throw DbFailure("malformed lookup line: " + line);
        out.push_back(std::move(*e));
    });
    return out;
}

// Splits only at the first tab, so the text after it may itself contain tabs.
std::vector<DbSourceEntry> read_source_file(const std::string& path) {
    std::vector<DbSourceEntry> out;
    for_each_line(path, [&](const std::string& line) {
        const std::size_t tab = line.find('\t');
        std::optional<std::uint32_t> file;
        if (valid_utf8(line) && tab != std::string::npos)
            file = parse_unsigned<std::uint32_t>(std::string_view(line).substr(0, tab));
        if (!file) throw DbFailure("malformed source line: " + line);
        out.push_back(DbSourceEntry{*file, line.substr(tab + 1)});
    });
    return out;
}

// Mixes in the entry count and then each entry's key, offset and length, each widened to 8 bytes,
// so both order and count change the result.
std::uint32_t index_fingerprint(const MmseqsDb& db) {
    // FNV-1a over the little-endian words, folded to 32 bits.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&](std::uint64_t v) {
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xff;
            h *= 0x100000001b3ULL;
        }
    };
    mix(db.index.size());
    for (const auto& e : db.index) {
        mix(e.key);
        mix(e.offset);
        mix(e.length);
    }
    const auto folded = static_cast<std::uint32_t>(h ^ (h >> 32));
    // A fold of 0 becomes 1, so the result is never 0.
    return folded ? folded : 1;
}

MmseqsDb open_mmseqs_db(const std::string& prefix) {
    MmseqsDb db;
    db.prefix = prefix;
    const std::string index_path = prefix + ".index", dbtype_path = prefix + ".dbtype",
                      lookup_path = prefix + ".lookup", source_path = prefix + ".source";
    {
        // Reads to end of file keeping only the first 5 bytes, so a longer file is caught by total
        // without growing buf.
        Fd fd(open_read(dbtype_path));
        unsigned char buf[5];
        std::size_t got = 0;
        std::uint64_t total = 0;
        while (true) {
            unsigned char chunk[4096];
            ssize_t n;
            do n = ::read(fd.get(), chunk, sizeof chunk);
            while (n < 0 && errno == EINTR);
            if (n < 0) io_failure(errno);
            if (n == 0) break;
            for (ssize_t k = 0; k < n && got < sizeof buf; ++k) buf[got++] = chunk[k];
            total += static_cast<std::uint64_t>(n);
        }
        if (total != 4)
            throw DbFailure("dbtype file must be exactly 4 bytes, got " + std::to_string(total));
        const std::uint32_t raw = std::uint32_t{buf[0]} | (std::uint32_t{buf[1]} << 8) |
                                  (std::uint32_t{buf[2]} << 16) | (std::uint32_t{buf[3]} << 24);
        // Bit 31 of the little-endian word marks compression, which is refused.
        if (raw & 0x80000000u)
            throw DbFailure(
                "compressed DB (dbtype bit 31 set) is not supported yet; use an uncompressed DB");
        db.dbtype = static_cast<std::int32_t>(raw);
    }
    // Entries keep file order; duplicate keys are not rejected.
    for_each_line(index_path, [&](const std::string& line) {
        auto e = parse_index_line(line);
        if (!e) throw DbFailure("malformed index line: " + line);
        db.index.push_back(*e);
    });
    {
        check_path(prefix);
        struct stat st;
        if (::stat(prefix.c_str(), &st) != 0) io_failure(errno);
        // An empty blob is not mapped, so data keeps size 0 and only zero-length entries pass the
        // range check below.
        if (st.st_size > 0) {
            Fd fd(open_read(prefix));
            // The size of what is opened, should the file have changed since the stat.
            if (::fstat(fd.get(), &st) != 0) io_failure(errno);
            if (st.st_size > 0 && !db.data.map(fd.get(), static_cast<std::size_t>(st.st_size)))
                io_failure(errno);
        }
    }
    // A missing optional file leaves its list empty.
    if (exists(lookup_path)) db.lookup = read_lookup_file(lookup_path);
    if (exists(source_path)) db.source = read_source_file(source_path);
    const std::uint64_t blob = db.data.size();
    for (const auto& e : db.index) {
        std::uint64_t end;
        // An offset + length that overflows counts as out of range; e.g. offset 90 and length 20
        // against a 100-byte blob end at 110 and fail.
        if (__builtin_add_overflow(e.offset, e.length, &end) || end > blob)
            throw DbFailure("index offset " + std::to_string(e.offset) + " + length " +
                            std::to_string(e.length) + " exceeds data blob size " +
                            std::to_string(blob));
    }
    return db;
}

}  // namespace search
