// A read-only, shared memory mapping of a whole file, unmapped on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace search {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    MappedFile& operator=(MappedFile&& o) noexcept {
        if (this != &o) {
            reset();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~MappedFile() { reset(); }

    // Maps `size` bytes of the open descriptor `fd` (size > 0); false with errno set.
    bool map(int fd, std::size_t size);
    void reset();
    // Lookups jump around the file: read no further ahead of a fault than its page.
    void advise_random() const;

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The operating system's text for errno `err`.
std::string os_error_text(int err);

// A path with an embedded NUL cannot name a file.
inline constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

}  // namespace search
