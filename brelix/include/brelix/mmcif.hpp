// The lexed form of an mmCIF text: one data block of items, loops and save frames with
// classified values. Texts are views into the lexed text, which must outlive the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brelix/read.hpp"
#include "diagnostics/error.hpp"

namespace brelix::mmcif {

enum class ValueKind : std::uint8_t {
    Inapplicable,            // "."
    Unknown,                 // "?"
    Numeric,                 // a bare number
    NumericWithUncertainty,  // a number followed by "(digits)"
    Text,                    // quoted string, text field or any other bare token
};

struct Value {
    ValueKind kind = ValueKind::Unknown;
    std::uint32_t uncertainty = 0;
    double number = 0;
    // Text: the content (without quotes or field delimiters); numbers: the token as written.
    std::string_view text;
};

struct Single {
    std::string_view name;  // tag without the leading "_", case kept
    Value value;
};

struct Loop {
    std::vector<std::string_view> names;
    std::vector<Value> values;  // the rows one after another, one value per name

    std::size_t row_count() const { return names.empty() ? 0 : values.size() / names.size(); }
    std::span<const Value> row(std::size_t i) const {
        return {values.data() + i * names.size(), names.size()};
    }
};

struct SaveFrame {
    std::string_view name;
    std::vector<std::variant<Single, Loop>> items;
};

using DataItem = std::variant<Single, Loop, SaveFrame>;

struct DataBlock {
    std::string_view name;
    std::vector<DataItem> items;
};

// The whole text into one data block, or the one error (BreakingError) that stopped it.
std::variant<DataBlock, diagnostics::StructureError> lex_mmcif(std::string_view text);

// Builds the structure from a lexed block (validation and strictness included).
ReadResult parse_mmcif(const DataBlock& block, const ReadOptions& options);

}  // namespace brelix::mmcif

namespace brelix {

// read_mmcif_text over a text it takes over: the part already read is given back to the
// system while the structure grows, so a large file needs little more memory than the
// structure made from it.
ReadResult read_mmcif_owned_text(std::string text, const ReadOptions& options);
// The same over a text the caller owns and will not read again.
ReadResult read_mmcif_releasing_text(std::string_view text, const ReadOptions& options);

}  // namespace brelix
