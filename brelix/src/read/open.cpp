// Read entry points: choosing the reader from the file name, plain and gzip input.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef CORVANE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brelix/mmcif.hpp"
#include "brelix/read.hpp"
#include "read/pdb/parser.hpp"
#include "brelix/utf8.hpp"
#include "diagnostics/out_of_memory.hpp"

namespace brelix {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;

namespace {

constexpr const char* kPlainOpenLong =
    "Could not open the specified file, make sure the path is correct, you have permission, "
    "and that it is not open in another program.";
constexpr const char* kGzipOpenLong =
    "Could not open the given file, make sure it exists and you have the correct permissions";

ReadResult single_error(const char* short_desc, std::string long_desc, ErrorContext context) {
    ErrorList e;
    e.push_back(diagnostics::structure_error_new(ErrorLevel::BreakingError, short_desc,
                                                 std::move(long_desc), std::move(context)));
    return e;
}

ReadResult open_failure(const std::string& path, const char* long_desc) {
    return single_error("Could not open file", long_desc, ErrorContext::source(path));
}

ReadResult buffer_failure() {
    return single_error("Buffer could not be read",
                        "The buffer provided to `open_raw` could not be read to end.",
                        ErrorContext::none());
}

// A growable byte buffer that never zero-fills: the capacity not yet written costs no memory,
// and large blocks grow by remapping, not copying. Allocation failure is OutOfMemory.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { std::free(data_); }
    void reserve(std::size_t n) {
        if (n <= cap_) return;
        void* p = std::realloc(data_, n);
        if (!p) throw diagnostics::OutOfMemory("reading a structure file", n);
        data_ = static_cast<char*>(p);
        cap_ = n;
    }
    // Room for at least one more byte: half the capacity again, or `step` when larger.
    void grow(std::size_t step = 0) {
        const std::size_t half = cap_ / 2 > (std::size_t(1) << 16) ? cap_ / 2 : std::size_t(1) << 16;
        if (cap_ > static_cast<std::size_t>(PTRDIFF_MAX) - (step > half ? step : half))
            throw diagnostics::OutOfMemory("reading a structure file", UINT64_MAX);
        reserve(cap_ + (step > half ? step : half));
    }
    char* data() const { return data_; }
    std::size_t capacity() const { return cap_; }

private:
    char* data_ = nullptr;
    std::size_t cap_ = 0;
};

// A byte stream: read() fills up to `cap` bytes, `got` == 0 at the end; false on failure.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual bool read(char* buf, std::size_t cap, std::size_t& got) = 0;
    virtual std::size_t size_hint() const { return 0; }
};

class FileSource final : public ByteSource {
public:
    // A path with a NUL byte names no file: refuse it rather than open a truncated name.
    bool open(const std::string& path) {
        if (path.find('\0') != std::string::npos) return false;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }
    ~FileSource() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool read(char* buf, std::size_t cap, std::size_t& got) override {
        for (;;) {
            ssize_t n = ::read(fd_, buf, cap);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            got = static_cast<std::size_t>(n);
            return true;
        }
    }
    std::size_t size_hint() const override {
        struct stat st;
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<std::size_t>(st.st_size);
        return 0;
    }
    int fd() const { return fd_; }
    // `n` bytes at `offset` without moving the reading position.
    bool read_at(std::size_t offset, unsigned char* buf, std::size_t n) const {
        while (n > 0) {
            const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            buf += got;
            n -= static_cast<std::size_t>(got);
            offset += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    int fd_ = -1;
};

// The size a gzip file inflates to, from the length field of its last member, when that is
// plausible (deflate cannot expand more than 1032-fold); 0 when unknown.
std::size_t gzip_size_estimate(const FileSource& file) {
    const std::size_t size = file.size_hint();
    unsigned char tail[4];
    if (size < 18 || !file.read_at(size - 4, tail, 4)) return 0;
    const std::size_t isize = std::size_t{tail[0]} | std::size_t{tail[1]} << 8 |
                              std::size_t{tail[2]} << 16 | std::size_t{tail[3]} << 24;
    return isize <= size * 1032 ? isize : 0;
}

// Decodes every member of a gzip (or zlib) stream. A stream that ends inside a member or
// holds corrupt data fails the read; zero bytes after the last member are padding.
class GzipSource final : public ByteSource {
public:
    explicit GzipSource(FileSource& file) : file_(file), in_(new unsigned char[kInput]) {
        std::memset(&zs_, 0, sizeof zs_);
        ok_ = inflateInit2(&zs_, 15 + 32) == Z_OK;
    }
    ~GzipSource() override {
        if (ok_) inflateEnd(&zs_);
    }
    bool read(char* buf, std::size_t cap, std::size_t& got) override {
        got = 0;
        if (!ok_) return false;
        if (cap > 1u << 30) cap = 1u << 30;
        while (got == 0) {
            if (finished_) return true;
            if (zs_.avail_in == 0 && !in_eof_) {
                std::size_t n = 0;
                if (!file_.read(reinterpret_cast<char*>(in_.get()), kInput, n)) return false;
                if (n == 0) in_eof_ = true;
                zs_.next_in = in_.get();
                zs_.avail_in = static_cast<uInt>(n);
            }
            if (member_ended_) {
                while (zs_.avail_in > 0 && *zs_.next_in == 0) {
                    ++zs_.next_in;
                    --zs_.avail_in;
                }
                if (zs_.avail_in == 0) {
                    if (in_eof_) finished_ = true;
                    continue;
                }
                if (inflateReset(&zs_) != Z_OK) return false;
                member_ended_ = false;
            }
            if (zs_.avail_in == 0 && in_eof_) return false;  // truncated inside a member
            zs_.next_out = reinterpret_cast<unsigned char*>(buf);
            zs_.avail_out = static_cast<uInt>(cap);
            int r = inflate(&zs_, Z_NO_FLUSH);
            got = cap - zs_.avail_out;
            if (r == Z_STREAM_END) member_ended_ = true;
            else if (r == Z_BUF_ERROR) {
                if (zs_.avail_in != 0) return false;
            } else if (r != Z_OK) {
                return false;
            }
        }
        return true;
    }

private:
    static constexpr std::size_t kInput = 256 * 1024;
    FileSource& file_;
    std::unique_ptr<unsigned char[]> in_;
    z_stream zs_;
    bool ok_ = false;
    bool in_eof_ = false;
    bool member_ended_ = false;
    bool finished_ = false;
};

// Runs another source on a thread of its own, a few blocks ahead of the reader, so that
// decompressing and parsing a large file overlap. The data reaches the reader unchanged,
// failures included, at the point where they happened.
class ReadAheadSource final : public ByteSource {
public:
    explicit ReadAheadSource(ByteSource& inner) : inner_(inner) {
        for (Block& b : blocks_) b.data.reset(new char[kBlock]);
        thread_ = std::thread([this] { produce(); });
    }
    ~ReadAheadSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool read(char* buf, std::size_t cap, std::size_t& got) override {
        got = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return filled_ > 0; });
        Block& b = blocks_[head_];
        if (b.error) std::rethrow_exception(b.error);
        if (!b.ok) return false;
        lock.unlock();
        got = std::min(cap, b.size - b.offset);
        std::memcpy(buf, b.data.get() + b.offset, got);
        b.offset += got;
        if (b.offset == b.size && b.size > 0) {
            lock.lock();
            head_ = (head_ + 1) % kBlocks;
            --filled_;
            lock.unlock();
            changed_.notify_all();
        }
        return true;
    }

private:
    static constexpr std::size_t kBlocks = 4;
    static constexpr std::size_t kBlock = 512 * 1024;
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0, offset = 0;
        bool ok = true;  // false: the inner source failed here
        std::exception_ptr error;
    };

    // Waits for a free block; false when the reader has gone.
    bool free_block() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || filled_ < kBlocks; });
        return !stop_;
    }
    void publish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++filled_;
        }
        changed_.notify_all();
    }

    void produce() {
        std::size_t tail = 0;
        enum { More, End, Failed, Threw } outcome = More;
        std::exception_ptr error;
        while (outcome == More) {
            if (!free_block()) return;
            Block& b = blocks_[tail];
            b.size = b.offset = 0;
            b.ok = true;
            b.error = nullptr;
            try {
                while (b.size < kBlock) {
                    std::size_t got = 0;
                    if (!inner_.read(b.data.get() + b.size, kBlock - b.size, got)) {
                        outcome = Failed;
                        break;
                    }
                    if (got == 0) {
                        outcome = End;
                        break;
                    }
                    b.size += got;
                }
            } catch (...) {
                error = std::current_exception();
                outcome = Threw;
            }
            if (b.size == 0) break;  // this block carries the outcome itself
            publish();
            tail = (tail + 1) % kBlocks;
        }
        // The data read before the end or the failure has been handed over; now the end.
        if (!free_block()) return;
        Block& last = blocks_[tail];
        last.size = last.offset = 0;
        last.ok = outcome != Failed;
        last.error = outcome == Threw ? error : nullptr;
        publish();
    }

    ByteSource& inner_;
    Block blocks_[kBlocks];
    std::size_t head_ = 0, filled_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

// Feeds the lines of a stream to the PDB parser, reading in large blocks.
ReadResult parse_pdb(ByteSource& src, std::optional<std::string> source_name,
                     const ReadOptions& options) {
    pdb::Parser parser(options, std::move(source_name));
    Bytes buf;
    buf.reserve(64 * 1024);
    // [begin, end) is unread; no line end lies in [begin, scanned), so a long line is searched
    // once, not again with every block that extends it.
    std::size_t begin = 0, end = 0, scanned = 0;
    bool eof = false;
    for (;;) {
        for (;;) {
            const char* base = buf.data();
            const void* nl = std::memchr(base + scanned, '\n', end - scanned);
            if (!nl) {
                scanned = end;
                break;
            }
            std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
            std::string_view line(base + begin, pos - begin);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            begin = scanned = pos + 1;
            pdb::LineStatus s = parser.line(line);
            if (s == pdb::LineStatus::Failed) return parser.read_failure();
            if (s == pdb::LineStatus::Stop) return parser.finish();
        }
        if (eof) {
            if (begin < end) {
                pdb::LineStatus s = parser.line(std::string_view(buf.data() + begin, end - begin));
                if (s == pdb::LineStatus::Failed) return parser.read_failure();
            }
            return parser.finish();
        }
        if (begin > 0) {
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            scanned -= begin;
            begin = 0;
        }
        if (end == buf.capacity()) buf.grow();  // one line longer than the buffer
        std::size_t got = 0;
        if (!src.read(buf.data() + end, buf.capacity() - end, got)) return parser.read_failure();
        if (got == 0) eof = true;
        end += got;
    }
}

// Reads the whole stream into `text`; false when the stream failed.
bool read_to_end(ByteSource& src, Bytes& text, std::size_t& size, std::size_t hint) {
    // One byte more than the known size, so that the end shows without growing. A size that
    // is only estimated may be refused; the stream then decides how much is needed.
    try {
        text.reserve(hint > 0 ? hint + 1 : std::size_t(1) << 20);
    } catch (const std::bad_alloc&) {
        if (hint == 0) throw;
        text.reserve(std::size_t(1) << 20);
    }
    size = 0;
    for (;;) {
        if (size == text.capacity()) text.grow();
        std::size_t got = 0;
        if (!src.read(text.data() + size, text.capacity() - size, got)) return false;
        if (got == 0) return true;
        size += got;
    }
}

// Reads the whole stream as one UTF-8 text and hands it to the mmCIF reader.
ReadResult open_mmcif_buffer(ByteSource& src, const ReadOptions& options,
                             std::size_t hint = 0) {
    Bytes text;
    std::size_t size = 0;
    if (!read_to_end(src, text, size, hint ? hint : src.size_hint())) return buffer_failure();
    // The reader checks the encoding and gives the pages it has read back to the system.
    return read_mmcif_releasing_text(std::string_view(text.data(), size), options);
}

// The PDB reader over a whole inflated text that is not read again: the pages of the lines
// read are given back while the structure grows, so the text and the structure do not both
// reach full size at once.
ReadResult parse_pdb_releasing(std::string_view text, const ReadOptions& options) {
    pdb::Parser parser(options, std::nullopt);
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t released = (reinterpret_cast<std::uintptr_t>(text.data()) + page - 1) & ~(page - 1);
    auto release_upto = [&](const char* p) {
        const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
        if (to <= released || to - released < (std::uintptr_t{256} << 10)) return;
#if defined(__APPLE__)
        ::madvise(reinterpret_cast<void*>(released), to - released, MADV_FREE);
#else
        ::madvise(reinterpret_cast<void*>(released), to - released, MADV_DONTNEED);
#endif
        released = to;
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t nl = text.find('\n', begin);
        std::string_view line = nl == std::string_view::npos ? text.substr(begin)
                                                             : text.substr(begin, nl - begin);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        begin = nl == std::string_view::npos ? text.size() : nl + 1;
        const pdb::LineStatus s = parser.line(line);
        if (s == pdb::LineStatus::Failed) return parser.read_failure();
        if (s == pdb::LineStatus::Stop) break;
        release_upto(text.data() + begin);
    }
    return parser.finish();
}

#ifdef CORVANE_HAVE_LIBDEFLATE
// A gzip file inflated in one call when it is a single member whose size its trailer gives,
// which holds for nearly every file written by common tools. Anything else (several members,
// corrupt or truncated data) returns false and goes through the zlib stream, which reports it
// exactly as it always has.
bool inflate_whole(const FileSource& file, std::size_t expected, Bytes& text, std::size_t& size) {
    const std::size_t in_size = file.size_hint();
    if (in_size < 18) return false;
    // Read, not mapped: a file cut short by another program while it is read must give a
    // read error, not a fault.
    Bytes in;
    try {
        in.reserve(in_size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!file.read_at(0, reinterpret_cast<unsigned char*>(in.data()), in_size)) return false;
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
    if (!d) throw std::bad_alloc();
    // One spare byte, as for plain files. The size is the trailer's claim: if it cannot be
    // had, the stream finds out what the file really holds.
    try {
        text.reserve(expected + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::size_t in_used = 0;
    const auto r = libdeflate_gzip_decompress_ex(d.get(), in.data(), in_size, text.data(),
                                                 expected, &in_used, &size);
    if (r != LIBDEFLATE_SUCCESS || size != expected) return false;
    // Zero bytes after the last member are padding; anything else is another member.
    const auto* rest = reinterpret_cast<const unsigned char*>(in.data()) + in_used;
    for (std::size_t i = 0; i < in_size - in_used; ++i)
        if (rest[i] != 0) return false;
    return true;
}
#endif

// The name part of a path; trailing separators are not part of it.
std::string_view file_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a file name, or none for "..", names without "." and names whose only
// "." leads.
std::optional<std::string_view> extension_of(std::string_view name) {
    if (name == "..") return std::nullopt;
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::optional<Format> format_of(std::string_view ext) {
    if (ext == "pdb" || ext == "pdb1") return Format::Pdb;
    if (ext == "cif" || ext == "mmcif") return Format::Mmcif;
    return std::nullopt;
}

// Compressed size from which decompression runs on a thread of its own.
constexpr std::size_t kReadAheadFrom = 256 * 1024;
// Largest PDB text inflated whole; larger files stream in blocks.
constexpr std::size_t kWholePdbUpTo = std::size_t(1) << 30;

ReadResult open_gzip(const std::string& path, Format format, const ReadOptions& options) {
    FileSource file;
    if (!file.open(path)) return open_failure(path, kGzipOpenLong);
    const std::size_t expected = gzip_size_estimate(file);
#ifdef CORVANE_HAVE_LIBDEFLATE
    if (expected > 0 && (format == Format::Mmcif || expected <= kWholePdbUpTo)) {
        Bytes text;
        std::size_t size = 0;
        if (inflate_whole(file, expected, text, size)) {
            const std::string_view view(text.data(), size);
            if (format == Format::Mmcif) return read_mmcif_releasing_text(view, options);
            return parse_pdb_releasing(view, options);
        }
    }
#endif
    GzipSource gz(file);
    if (format == Format::Mmcif) return open_mmcif_buffer(gz, options, expected);
    // Errors of compressed input name no source. Large files decompress ahead of the parser.
    if (file.size_hint() >= kReadAheadFrom) {
        ReadAheadSource ahead(gz);
        return parse_pdb(ahead, std::nullopt, options);
    }
    return parse_pdb(gz, std::nullopt, options);
}

}  // namespace

std::optional<std::pair<Format, bool>> extension_format(std::string_view path) {
    std::string_view name = file_name(path);
    auto ext = extension_of(name);
    if (!ext) return std::nullopt;
    if (auto f = format_of(*ext)) return std::make_pair(*f, false);
    if (*ext != "gz") return std::nullopt;
    std::string_view stem = name.substr(0, name.size() - 3);
    auto inner = extension_of(stem);
    if (!inner) return std::nullopt;
    if (auto f = format_of(*inner)) return std::make_pair(*f, true);
    return std::nullopt;
}

ReadResult open_by_extension(const std::string& path, const ReadOptions& options) {
    auto kind = extension_format(path);
    if (!kind)
        return single_error("Missing extension",
                            "The given file does not have an extension, make it .pdb or .cif",
                            ErrorContext::source(path));
    if (kind->second) return open_gzip(path, kind->first, options);
    return kind->first == Format::Pdb ? open_pdb(path, options) : open_mmcif(path, options);
}

ReadResult read_with_options(const std::string& path, const ReadOptions& options) {
    if (options.decompress) return open_by_extension(path, options);
    switch (options.format) {
        case Format::Pdb: return open_pdb(path, options);
        case Format::Mmcif: return open_mmcif(path, options);
        case Format::Auto: break;
    }
    return open_by_extension(path, options);
}

ReadResult open_pdb(const std::string& path, const ReadOptions& options) {
    FileSource file;
    if (!file.open(path)) return open_failure(path, kPlainOpenLong);
    return parse_pdb(file, path, options);
}

ReadResult open_mmcif(const std::string& path, const ReadOptions& options) {
    FileSource file;
    if (!file.open(path)) return open_failure(path, kPlainOpenLong);
    return open_mmcif_buffer(file, options);
}

ReadResult read_pdb_text(std::string_view text, std::optional<std::string> source_name,
                         const ReadOptions& options) {
    pdb::Parser parser(options, std::move(source_name));
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t nl = text.find('\n', begin);
        std::string_view line = nl == std::string_view::npos ? text.substr(begin)
                                                             : text.substr(begin, nl - begin);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        begin = nl == std::string_view::npos ? text.size() : nl + 1;
        pdb::LineStatus s = parser.line(line);
        if (s == pdb::LineStatus::Failed) return parser.read_failure();
        if (s == pdb::LineStatus::Stop) break;
    }
    return parser.finish();
}

}  // namespace brelix
