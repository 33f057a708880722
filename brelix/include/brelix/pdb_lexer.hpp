// The PDB lexer: one line of a PDB file in, one lexed record out.
//
// Hot records (ATOM, HETATM, ANISOU, REMARK, HEADER, CRYST1) hold views into the line, so
// lexing them allocates nothing unless a field is faulty; the rare annotation records own
// their texts. A line shorter than a field reads as if padded with blanks, so programs
// that strip trailing blanks produce the same items as full 80-column lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brelix/model.hpp"
#include "brelix/read.hpp"
#include "diagnostics/error.hpp"

namespace brelix::pdb {

struct LexEmpty {};
struct LexEndModel {};
struct LexTer {};
struct LexEnd {};

struct LexAtom {
    double x = 0, y = 0, z = 0;
    double occupancy = 1;
    double b_factor = 0;
    std::uint64_t serial_number = 0;
    std::string_view name;          // trimmed columns 13-16
    std::string_view element;       // trimmed columns 77-78, or taken from the name columns
    std::string_view residue_name;  // trimmed columns 18-20
    std::string_view segment;       // trimmed columns 73-76
    std::int64_t residue_serial_number = 0;
    std::int64_t charge = 0;
    std::optional<char> alternative_location;
    std::optional<char> insertion_code;
    char chain = ' ';
    bool hetero = false;
};

struct LexAnisou {
    Mat3 factors{};  // in A^2
    LexAtom atom;    // coordinates, occupancy and B factor not read
};

struct LexHeader {
    std::string_view identifier;  // columns 63-66 as they stand
};

struct LexRemark {
    std::uint64_t number = 0;
    std::string_view text;
};

struct LexCrystal {
    UnitCell cell;
    std::string_view space_group;
    std::uint64_t z = 1;
};

struct LexScale {
    int row = 0;
    std::array<double, 4> values{};
};
struct LexOrigx {
    int row = 0;
    std::array<double, 4> values{};
};
struct LexMtrix {
    int row = 0;
    std::uint64_t serial_number = 0;
    std::array<double, 4> values{};
    bool given = false;
};

struct LexModel {
    std::uint64_t serial_number = 0;
};

struct LexMaster {
    std::uint64_t num_remark = 0, zero = 0, num_het = 0, num_helix = 0, num_sheet = 0,
                  num_turn = 0, num_site = 0, num_xform = 0, num_coord = 0, num_ter = 0,
                  num_conect = 0, num_seq = 0;
};

struct LexDbref {
    std::string id_code;
    std::string chain;
    std::int64_t seq_begin = 0;
    std::optional<char> begin_insertion;
    std::int64_t seq_end = 0;
    std::optional<char> end_insertion;
    std::string database_name;
    std::string database_accession;
    std::string database_id_code;
    std::int64_t db_seq_begin = 0;
    std::optional<char> db_begin_insertion;
    std::int64_t db_seq_end = 0;
    std::optional<char> db_end_insertion;
};

struct LexDbref1 {
    std::string id_code;
    std::string chain;
    std::int64_t seq_begin = 0;
    std::optional<char> begin_insertion;
    std::int64_t seq_end = 0;
    std::optional<char> end_insertion;
    std::string database_name;
    std::string database_id_code;
};

struct LexDbref2 {
    std::string id_code;
    std::string chain;
    std::string database_accession;
    std::int64_t db_seq_begin = 0;
    std::int64_t db_seq_end = 0;
};

struct LexSeqres {
    std::uint64_t serial_number = 0;
    char chain = ' ';
    std::uint64_t residue_count = 0;
    std::vector<std::string> names;  // raw three-column texts, blanks kept
};

struct LexSeqadv {
    std::string id_code;
    std::string residue_name;
    std::string chain;
    std::int64_t sequence_number = 0;
    std::optional<char> insertion_code;
    std::string database_name;
    std::string database_accession;
    std::optional<std::pair<std::string, std::int64_t>> database_residue;
    std::string comment;
};

struct LexModres {
    std::string id_code;
    std::string residue_name;
    char chain = ' ';
    std::int64_t sequence_number = 0;
    std::optional<char> insertion_code;
    std::string standard_residue_name;
    std::string comment;
};

struct SSBondPartner {
    std::string residue_name;
    char chain = ' ';
    std::int64_t sequence_number = 0;
    std::optional<char> insertion_code;
};

struct LexSSBond {
    SSBondPartner first, second;
    // Present only for lines of at least 78 columns.
    std::optional<std::string> symmetry1, symmetry2;
    std::optional<double> length;
};

using LexItem = std::variant<LexEmpty, LexAtom, LexAnisou, LexHeader, LexRemark, LexCrystal,
                             LexScale, LexOrigx, LexMtrix, LexModel, LexMaster, LexDbref,
                             LexDbref1, LexDbref2, LexSeqres, LexSeqadv, LexModres, LexSSBond,
                             LexEndModel, LexTer, LexEnd>;

// Lexes one line (without terminator; `index` is its 0-based number in the file).
// Returns true with the item in `item` and the field errors appended to `errors`, or false
// when the line yields a single error and no item ("Header too short", "Remark too long");
// that error is then the one appended to `errors`. Contexts name no source.
bool lex_pdb_line(std::string_view line, std::size_t index, const ReadOptions& options,
                  LexItem& item, diagnostics::ErrorList& errors);

// The remark numbers a REMARK may carry.
bool is_valid_remark_number(std::uint64_t number);

// Element text for an atom whose element columns are blank, from the name columns 13-16
// (right-justified symbol in 13-14; four-character names starting with H are hydrogens).
std::string_view element_from_name_columns(std::string_view name_columns);

// Context of one whole line: the line, its 1-based number, no highlight.
diagnostics::ErrorContext line_context(std::string_view line, std::size_t index);

}  // namespace brelix::pdb
