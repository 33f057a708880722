// A failed allocation that says what it was for and, where known, how much it asked. It is a
// std::bad_alloc, so every handler of that still catches it; the Python boundary raises
// MemoryError with its text.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace diagnostics {

class OutOfMemory : public std::bad_alloc {
public:
    // `operation` completes "Out of memory while ...", e.g. "reading x.pdb".
    explicit OutOfMemory(std::string operation, std::optional<std::uint64_t> bytes = std::nullopt)
        : bytes_(bytes),
          text_("Out of memory while " + operation +
                (bytes ? " (" + std::to_string(*bytes) + " bytes wanted)" : std::string())) {}
    std::optional<std::uint64_t> bytes() const { return bytes_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::optional<std::uint64_t> bytes_;
    std::string text_;
};

// Runs `allocate`; a std::bad_alloc or std::length_error (a size past what the container can
// hold) from it becomes OutOfMemory naming `operation` and `bytes`.
template <class F>
decltype(auto) allocating(const char* operation, std::uint64_t bytes, F&& allocate) {
    try {
        return allocate();
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory(operation, bytes);
    } catch (const std::length_error&) {
        throw OutOfMemory(operation, bytes);
    }
}

// a * b * c, saturating instead of wrapping so that a message never names a small size.
inline std::uint64_t bytes_of(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
    std::uint64_t ab, abc;
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return UINT64_MAX;
    return abc;
}

}  // namespace diagnostics
