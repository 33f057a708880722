// Plain views of the per-atom columns of one record batch (no Arrow types), so that the
// grouping into structures is ordinary code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/columnar.hpp"

namespace columnar::detail {

inline bool bit(const std::uint8_t* bits, std::int64_t i) {
    return (bits[i >> 3] >> (i & 7)) & 1;
}

struct TextColumn {
    bool present = false;
    const std::int32_t* offsets = nullptr;  // already shifted by the array's offset
    const char* data = nullptr;
    const std::uint8_t* validity = nullptr;  // null: no nulls
    std::int64_t bit_offset = 0;
    bool is_null(std::int64_t i) const {
        return !present || (validity && !bit(validity, bit_offset + i));
    }
    std::string_view at(std::int64_t i) const {
        return {data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
    }
    std::optional<std::string_view> opt(std::int64_t i) const {
        if (is_null(i)) return std::nullopt;
        return at(i);
    }
};

template <class T>
struct ValueColumn {
    const T* values = nullptr;  // already shifted by the array's offset
    const std::uint8_t* validity = nullptr;
    std::int64_t bit_offset = 0;
    bool is_null(std::int64_t i) const { return validity && !bit(validity, bit_offset + i); }
    T operator[](std::int64_t i) const { return values[i]; }
};

struct BoolColumn {
    const std::uint8_t* bits = nullptr;
    const std::uint8_t* validity = nullptr;
    std::int64_t bit_offset = 0;
    bool is_null(std::int64_t i) const { return validity && !bit(validity, bit_offset + i); }
    bool operator[](std::int64_t i) const { return bit(bits, bit_offset + i); }
};

struct AtomColumns {
    std::int64_t rows = 0;
    TextColumn structure_id, chain_id, residue_name, insertion_code, conformer_id, atom_name,
        element;
    ValueColumn<std::uint32_t> model;
    ValueColumn<std::int64_t> residue_serial, atom_serial;
    ValueColumn<double> x, y, z, b_factor, occupancy;
    BoolColumn is_hetero;
};

// Checks every row of a table from outside, then groups it (no refusal can happen after the
// checks, so nothing is half built).
Result<StructureList> build_structures(const AtomColumns& cols);

}  // namespace columnar::detail
