/*
 * Reads and writes a binary k-mer index file. The file holds a header starting with the magic
 * "FKMI" and a version, then an optional reducer section, an offsets table of table_size+1 u64
 * values, one u32 id per entry and one u16 position per entry, all little-endian. open_kmi_file
 * maps the whole file read-only and checks every header field against the layout the writer
 * produces: each section must start where the previous one ends, and the file size must equal the
 * computed end. write_kmi_file derives the same positions from the in-memory index and streams
 * header and sections through a 1 MiB buffer into brelix::replace_file. Every rejected input
 * throws KmiFailure with a message naming the field.
 */
#include "search/kmi.hpp"

#include "brelix/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace search {

namespace {

[[noreturn]] void fail(const std::string& text) { throw KmiFailure(text); }
// Shares the "io error: " prefix with the NUL-in-path refusal, so every I/O problem reads alike.
[[noreturn]] void io_failure(int err) { fail("io error: " + os_error_text(err)); }

// Builds T one byte at a time with byte b shifted into bits 8b..8b+7, so the bytes 01 02 read as
// u16 give 0x0201 whatever the host byte order or the pointer's alignment.
template <class T>
T read_le(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t b = 0; b < sizeof(T); ++b) v |= static_cast<T>(T{p[b]} << (8 * b));
    return v;
}

// Inverse of read_le: appends the low byte first.
template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
    for (std::size_t b = 0; b < sizeof(T); ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

[[noreturn]] void layout(const char* field, std::uint64_t got, const std::string& expected) {
    fail(std::string("layout mismatch in .kmi header: ") + field + " = " + std::to_string(got) +
         ", expected " + expected);
}

// Header sums are checked, so a crafted header cannot wrap them into a plausible layout.
std::uint64_t checked(std::uint64_t a, std::uint64_t mul, std::uint64_t b, const char* what) {
    // Result is a + mul*b; e.g. checked(100, 8, 400) gives 3300, the end of 400 u64 values
    // starting at byte 100.
    std::uint64_t prod, sum;
    if (__builtin_mul_overflow(mul, b, &prod) || __builtin_add_overflow(a, prod, &sum))
        fail(std::string("corrupt .kmi header: ") + what + " overflows 64 bits");
    return sum;
}

}  // namespace

// Throws KmiCorrupt rather than KmiFailure, naming the k-mer code whose postings end past
// n_entries.
void KmiIndexView::corrupt_range(std::uint64_t code, std::uint64_t end) const {
    throw KmiCorrupt("corrupt .kmi file: postings of k-mer code " + std::to_string(code) +
                     " end at " + std::to_string(end) + ", beyond n_entries = " +
                     std::to_string(n_entries));
}

KmiIndexView open_kmi_file(const std::string& path) {
    // c_str() would silently cut the path at an embedded NUL and open a different file, so such
    // paths are refused before any system call.
    if (path.find('\0') != std::string::npos) fail(std::string("io error: ") + kNulInPath);
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) io_failure(errno);
    // Closes the descriptor on every exit, thrown failures included; the mapping made below stays
    // valid after the descriptor is closed.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) io_failure(errno);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // Checked before mapping so that the fixed header fields read below lie inside the mapped
    // bytes.
    if (length < kKmiHeaderSize)
        fail("file too small to contain a .kmi header (got " + std::to_string(length) +
             " bytes, need \u2265 " + std::to_string(kKmiHeaderSize) + ")");
    KmiIndexView v;
    if (!v.map.map(fd, static_cast<std::size_t>(length))) io_failure(errno);
    const std::uint8_t* h = v.map.bytes().data();
    if (std::memcmp(h, "FKMI", 4) != 0)
        fail("bad magic: expected FKMI, got [" + std::to_string(h[0]) + ", " +
             std::to_string(h[1]) + ", " + std::to_string(h[2]) + ", " + std::to_string(h[3]) +
             "]");
    const auto version = read_le<std::uint32_t>(h + 4);
    if (version != kKmiVersion)
        fail("unsupported .kmi version " + std::to_string(version) + " (reader handles " +
             std::to_string(kKmiVersion) + ")");
    v.alphabet_size = read_le<std::uint32_t>(h + 8);
    v.kmer_size = read_le<std::uint32_t>(h + 12);
    v.table_size = read_le<std::uint64_t>(h + 16);
    v.n_entries = read_le<std::uint64_t>(h + 24);
    v.offsets_byte_pos = read_le<std::uint64_t>(h + 32);
    v.entries_seq_id_pos = read_le<std::uint64_t>(h + 40);
    v.entries_pos_pos = read_le<std::uint64_t>(h + 48);
    const auto R = read_le<std::uint32_t>(h + 56);
    v.db_fingerprint = read_le<std::uint32_t>(h + 60);
    // R is the reducer section size; 0 means no reducer and the offsets follow the header
    // directly.
    if (R != 0) {
        auto malformed = [](const std::string& m) { fail("reducer section malformed: " + m); };
        if (R < kReducerPrologue)
            malformed("reducer_section_size=" + std::to_string(R) +
                      " < prologue=" + std::to_string(kReducerPrologue));
        // Confirms the whole section lies in the file before any of its bytes at h + 64 and beyond
        // are read.
        if (kKmiHeaderSize + R > length)
            malformed("reducer section end=" + std::to_string(kKmiHeaderSize + R) +
                      " exceeds file size " + std::to_string(length));
        ReducerSection r;
        r.full_size = read_le<std::uint32_t>(h + 64);
        r.reduced_size = read_le<std::uint32_t>(h + 68);
        // full_size is widened to 64 bits so this sum cannot wrap.
        if (std::uint64_t{r.full_size} + kReducerPrologue != R)
            malformed("reducer_section_size=" + std::to_string(R) + " != prologue + full_size (" +
                      std::to_string(kReducerPrologue) + " + " + std::to_string(r.full_size) + ")");
        // The mapping runs from offset 76 to the section end at 64 + R.
        r.mapping.assign(h + 76, h + 64 + R);
        r.unknown_marker = h[72];
        if (r.unknown_marker > 1)
            malformed("unknown_marker=" + std::to_string(r.unknown_marker) +
                      " (expected 0 or 1)");
        // The index byte at 73 is taken only when the marker is 1; otherwise it is stored as 0.
        r.unknown_index = r.unknown_marker ? h[73] : 0;
        v.reducer = std::move(r);
    }
    // No position is free: each one is fixed by the sizes before it, so any disagreement is
    // reported as a layout mismatch.
    const std::uint64_t expected_offsets = kKmiHeaderSize + R;
    if (v.offsets_byte_pos != expected_offsets)
        layout("offsets_byte_pos", v.offsets_byte_pos, std::to_string(expected_offsets));
    // The offsets table holds table_size + 1 u64 values; e.g. offsets_byte_pos 100 and table_size
    // 400 give 100 + 3200 + 8 = 3308.
    const std::uint64_t offsets_end =
        checked(checked(v.offsets_byte_pos, 8, v.table_size, "the offsets section"), 1, 8,
                "the offsets section");
    if (v.entries_seq_id_pos != offsets_end)
        layout("entries_seq_id_pos", v.entries_seq_id_pos, std::to_string(offsets_end));
    // Ids take 4 bytes each and positions 2; continuing the example with n_entries 10, ids end at
    // 3348 and the file at 3368.
    const std::uint64_t ids_end = checked(v.entries_seq_id_pos, 4, v.n_entries, "the id section");
    if (v.entries_pos_pos != ids_end)
        layout("entries_pos_pos", v.entries_pos_pos, std::to_string(ids_end));
    const std::uint64_t file_end =
        checked(v.entries_pos_pos, 2, v.n_entries, "the position section");
    // The size must match exactly, so trailing bytes are rejected as well as missing ones.
    if (length != file_end)
        fail("file size " + std::to_string(length) + " disagrees with layout (expected " +
             std::to_string(file_end) + ")");
    // The offsets section lies inside the file now, so its last entry can be read.
    const auto tail = read_le<std::uint64_t>(h + v.offsets_byte_pos + 8 * v.table_size);
    // The final offset must equal n_entries, so the postings of the last code end exactly at the
    // entry count.
    if (tail != v.n_entries)
        fail("offsets tail invariant failed: offsets[table_size] = " + std::to_string(tail) +
             ", expected n_entries = " + std::to_string(v.n_entries));
    // What the encoder needs, refused here rather than failing it.
    if (v.kmer_size < 1) layout("kmer_size", v.kmer_size, "at least 1");
    if (v.alphabet_size < 2) layout("alphabet_size", v.alphabet_size, "at least 2");
    // table becomes alphabet_size^kmer_size, e.g. alphabet 20 and kmer_size 3 give 8000; each
    // multiply is overflow-checked.
    std::uint64_t table = 1;
    for (std::uint32_t j = 0; j < v.kmer_size; ++j)
        if (__builtin_mul_overflow(table, std::uint64_t{v.alphabet_size}, &table))
            fail("corrupt .kmi header: alphabet_size^kmer_size overflows 64 bits");
    if (v.table_size != table)
        layout("table_size", v.table_size, std::to_string(table) + " (alphabet_size^kmer_size)");
    // Built only after the size checks above, so the encoder sees values it accepts.
    v.encoder = new_kmer_encoder(v.alphabet_size, v.kmer_size);
    return v;
}

// Writes the layout that open_kmi_file checks, computing each section position from the sizes
// before it.
void write_kmi_file(const std::string& path, const KmerIndex& index,
                    const std::optional<ReducedAlphabet>& reduced, std::uint32_t db_fingerprint) {
    // The same NUL-in-path refusal as on reading, done before the file is replaced.
    if (path.find('\0') != std::string::npos) fail(std::string("io error: ") + kNulInPath);
    std::vector<std::uint8_t> buf;
    // room() flushes once the buffer reaches kBuffer, and each element adds at most 8 bytes, so
    // the 64 spare bytes absorb the element loops' overshoot.
    constexpr std::size_t kBuffer = std::size_t{1} << 20;
    buf.reserve(kBuffer + 64);
    int fd = -1;
    bool failed = false;
    // Retries partial writes and EINTR until the buffer is out. After the first error, failed
    // stays set and later flushes only clear the buffer, so the error surfaces once, through the
    // callback's return value.
    auto flush = [&] {
        std::size_t done = 0;
        while (!failed && done < buf.size()) {
            const ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                failed = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        buf.clear();
    };
    auto room = [&] {
        if (buf.size() >= kBuffer) flush();
    };
    const KmerEncoder& enc = index.encoder;
    const std::uint64_t n = index.ids.size();
    // The prologue plus the mapping bytes, or 0 without a reducer, matching the reader's R == 0
    // test.
    const std::uint32_t R =
        reduced ? static_cast<std::uint32_t>(kReducerPrologue + reduced->full_to_reduced.size()) : 0;
    const std::uint64_t offsets_pos = kKmiHeaderSize + R;
    // Leaves room for table_size + 1 offsets, the count the reader's tail check assumes.
    const std::uint64_t ids_pos = offsets_pos + 8 * (enc.table_size + 1);
    const std::uint64_t pos_pos = ids_pos + 4 * n;
    // The callback returns false if any write failed; a non-ok outcome is raised through
    // io_failure with its error code.
    const brelix::ReplaceOutcome outcome = brelix::replace_file(path, [&](int out) {
        fd = out;
        buf.insert(buf.end(), {'F', 'K', 'M', 'I'});
        put_le<std::uint32_t>(buf, kKmiVersion);
        put_le<std::uint32_t>(buf, enc.alphabet_size);
        put_le<std::uint32_t>(buf, static_cast<std::uint32_t>(enc.kmer_size));
        put_le<std::uint64_t>(buf, enc.table_size);
        put_le<std::uint64_t>(buf, n);
        put_le<std::uint64_t>(buf, offsets_pos);
        put_le<std::uint64_t>(buf, ids_pos);
        put_le<std::uint64_t>(buf, pos_pos);
        put_le<std::uint32_t>(buf, R);
        put_le<std::uint32_t>(buf, db_fingerprint);
        if (reduced) {
            put_le<std::uint32_t>(buf, static_cast<std::uint32_t>(reduced->full_size));
            put_le<std::uint32_t>(buf, static_cast<std::uint32_t>(reduced->reduced_size));
            // The marker, the unknown index (or 0) and two zero bytes fill offsets 72 to 75, so
            // the mapping starts at offset 76, where the reader takes it.
            buf.push_back(reduced->unknown ? 1 : 0);
            buf.push_back(reduced->unknown.value_or(0));
            buf.push_back(0);
            buf.push_back(0);
            buf.insert(buf.end(), reduced->full_to_reduced.begin(), reduced->full_to_reduced.end());
        }
        for (std::uint64_t off : index.offsets) {
            put_le<std::uint64_t>(buf, off);
            room();
        }
        for (std::uint32_t id : index.ids) {
            put_le<std::uint32_t>(buf, id);
            room();
        }
        for (std::uint16_t p : index.positions) {
            put_le<std::uint16_t>(buf, p);
            room();
        }
        // Writes whatever the last room() call left in the buffer.
        flush();
        return !failed;
    });
    if (!outcome.ok()) io_failure(outcome.error);
}

}  // namespace search
