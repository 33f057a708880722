/*
 * Wraps a read-only shared mmap of a descriptor: map replaces any earlier mapping, reset unmaps
 * and empties it, advise_random hints random access, and os_error_text turns an errno into
 * strerror text.
 */
#include "search/mapped_file.hpp"

#include <sys/mman.h>

#include <cstring>

namespace search {

bool MappedFile::map(int fd, std::size_t size) {
    reset();
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<const std::uint8_t*>(p);
    size_ = size;
    return true;
}

void MappedFile::reset() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

void MappedFile::advise_random() const {
    if (data_) ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_RANDOM);
}

std::string os_error_text(int err) {
    return std::strerror(err);
}

}  // namespace search
