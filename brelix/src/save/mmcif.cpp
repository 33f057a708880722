// The mmCIF writer: header items, crystallographic groups and one padded _atom_site loop.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "brelix/save.hpp"

namespace brelix {

namespace {

// Shortest round-trip decimal in positional notation; whole values without a point.
std::string plain_real(double v) {
    // 400 bytes hold any finite double in fixed notation: the largest has 309 integer digits, and
    // the smallest subnormal prints as "0." followed by 324 fraction digits.
    char buf[400];
    // Fixed format without a precision gives the shortest digits that read back to the same
    // double, so 1.5 gives "1.5" and 2.0 gives "2", with no trailing point.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Only ASCII capitals in `s` are folded, so `prefix` must be given in lower case; "DATA_x" then
// matches "data_".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A value as CIF needs it to read back unchanged: quoted when it holds blanks, begins with a
// character that has a meaning in CIF, is a reserved word, is empty, or is exactly "?" or ".".
std::string cif_value(std::string_view v) {
    // An empty value cannot be written bare, and a bare "?" or "." would read back as the unknown
    // or inapplicable marker rather than as the text itself.
    bool needs = v.empty() || v == "?" || v == ".";
    if (!needs) {
        char c = v.front();
        needs = c == '_' || c == '#' || c == '$' || c == '\'' || c == '"' || c == '[' ||
                c == ']' || c == ';';
    }
    if (!needs) {
        for (char c : v)
            if (is_blank(c)) {
                needs = true;
                break;
            }
    }
    // The "data_" and "save_" prefixes are reserved at any length, while "loop_", "stop_" and
    // "global_" are reserved only as the whole value.
    if (!needs)
        needs = starts_with_ci(v, "data_") || starts_with_ci(v, "save_") ||
                (v.size() == 5 && (starts_with_ci(v, "loop_") || starts_with_ci(v, "stop_"))) ||
                (v.size() == 7 && starts_with_ci(v, "global_"));
    if (!needs) return std::string(v);
    // A quote closes a quoted value only when followed by white space.
    auto closes_early = [&](char q) {
        // The loop stops one short of the end, so a quote in the last position never counts:
        // "it's" passes as 'it's', but "a' b" fails for single quotes and falls through to double
        // quotes.
        for (std::size_t i = 0; i + 1 < v.size(); ++i)
            if (v[i] == q && is_blank(v[i + 1])) return true;
        return false;
    };
    // A quoted value cannot span lines, so a value with a newline, or one where both quote kinds
    // close early, becomes a semicolon text field.
    if (v.find('\n') == std::string_view::npos) {
        if (!closes_early('\'')) return "'" + std::string(v) + "'";
        if (!closes_early('"')) return "\"" + std::string(v) + "\"";
    }
    // The leading newline puts the opening semicolon at the start of a line, and the value ends at
    // the semicolon that begins the next line.
    return "\n;" + std::string(v) + "\n;\n";
}

std::string_view block_name(const PDB& pdb) {
    // Without an identifier the block is written as "data_?" and every entry_id item as "?".
    return pdb.identifier ? std::string_view(*pdb.identifier) : std::string_view("?");
}

void line(OutSink& sink, std::string_view a, std::string_view b = {}) {
    sink.write(a);
    sink.write(b);
    sink.put('\n');
}

// Writes nine items key[i][j] from the first three columns of each row, then three vector items
// from the fourth column; the pads go between each item name and its value.
void matrix_items(OutSink& sink, std::string_view key, std::string_view vector_key,
                  const TransformationMatrix& m, std::string_view pad_matrix,
                  std::string_view pad_vector) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            std::string k = std::string(key) + "[" + std::to_string(i + 1) + "][" +
                            std::to_string(j + 1) + "]" + std::string(pad_matrix);
            line(sink, k, plain_real(m.rows[i][j]));
        }
    for (int i = 0; i < 3; ++i) {
        std::string k = std::string(vector_key) + "[" + std::to_string(i + 1) + "]" +
                        std::string(pad_vector);
        line(sink, k, plain_real(m.rows[i][3]));
    }
}

bool has_anisotropic_atoms(const PDB& pdb) {
    // One atom with a tensor is enough to add nine aniso_U columns to every row of the loop.
    for (const Model& m : pdb.models)
        for (const Chain& c : m.chains)
            for (const Residue& r : c.residues)
                for (const Conformer& conf : r.conformers)
                    for (const Atom& a : conf.atoms)
                        if (a.anisotropic_temperature_factors) return true;
    return false;
}

// Model numbers as written: from 1, as the archive's files and a file without them read. A
// model 0 moves every model up by one, which keeps them apart and in order; where the largest
// serial leaves no room, model 0 takes the smallest number no other model has.
std::vector<std::uint64_t> model_numbers(const std::vector<Model>& models) {
    std::vector<std::uint64_t> out;
    bool zero = false, top = false;
    for (const Model& m : models) {
        out.push_back(m.serial_number);
        zero = zero || m.serial_number == 0;
        top = top || m.serial_number == UINT64_MAX;
    }
    // Serials without a 0 are returned unchanged; with a 0 and no UINT64_MAX, {0, 1, 2} becomes
    // {1, 2, 3}.
    if (!zero) return out;
    if (!top) {
        for (std::uint64_t& n : out) ++n;
        return out;
    }
    // The search for a free number walks the sorted copy: for {0, 1, UINT64_MAX}, free becomes 2
    // after passing 1, so the 0 is written as 2.
    std::vector<std::uint64_t> taken(out);
    std::sort(taken.begin(), taken.end());
    std::uint64_t free = 1;
    for (std::uint64_t n : taken)
        if (n == free) ++free;
    for (std::uint64_t& n : out)
        if (n == 0) n = free;
    return out;
}

}  // namespace

std::string mmcif_number_text(double x) {
    // Beyond 1e303 scaling overflows; such values have no fraction to round anyway.
    const double scaled = x * 100000.0;
    // Rounds to five decimals: 1.234567 scales to 123456.7, rounds to 123457 and becomes 1.23457.
    double y = std::isfinite(scaled) ? std::round(scaled) / 100000.0 : x;
    // Values within one epsilon of a whole number are written as an integer with ".0", so
    // 3.0000000001 gives "3.0". The 9.2e18 bound keeps the cast within std::int64_t.
    if (std::fabs(std::round(y) - y) < 2.220446049250313e-16 && std::fabs(y) < 9.2e18) {
        return std::to_string(static_cast<std::int64_t>(y)) + ".0";
    }
    return plain_real(y);
}

std::string asym_letters(std::uint64_t n) {
    std::string s;
    do {
        // The digits are base 26 with 'A' as zero, prepended one at a time: 0 gives "A", 25 "Z",
        // 26 "BA" and 27 "BB".
        s.insert(s.begin(), static_cast<char>('A' + n % 26));
        n /= 26;
    } while (n > 0);
    return s;
}

// Calls emit(column, text) for every cell of every _atom_site row in output order. Atom ids
// count the rows from 1: atoms shared by alternative conformers are copies with one id.
template <class F>
void for_each_row(const PDB& pdb, bool aniso, F&& emit) {
    char num[32];
    // The returned view points into `num`, so each integer cell must be consumed by `emit` before
    // the next call overwrites it.
    auto integer = [&](auto v) {
        auto r = std::to_chars(num, num + sizeof num, v);
        return std::string_view(num, static_cast<std::size_t>(r.ptr - num));
    };
    const std::vector<std::uint64_t> numbers = model_numbers(pdb.models);
    // The counter runs across all models, and both passes in write_mmcif rebuild the rows the same
    // way, so ids and measured widths agree.
    std::uint64_t id = 0;
    for (std::size_t mi = 0; mi < pdb.models.size(); ++mi) {
        const Model& m = pdb.models[mi];
        const std::string model_num = std::to_string(numbers[mi]);
        for (std::size_t ci = 0; ci < m.chains.size(); ++ci) {
            const Chain& chain = m.chains[ci];
            // label_asym_id and label_entity_id come from the chain's position within its model,
            // so the chains at the same position in different models share them.
            const std::string asym = asym_letters(ci);
            const std::string auth_asym = cif_value(chain.id);
            const std::string entity = std::to_string(ci + 1);
            for (std::size_t ri = 0; ri < chain.residues.size(); ++ri) {
                const Residue& res = chain.residues[ri];
                // label_seq_id counts residues from 1 by position, while auth_seq_id keeps the
                // residue's own serial.
                const std::string seq = std::to_string(ri + 1);
                const std::string auth_seq = std::to_string(res.serial_number);
                const std::string icode = res.insertion_code ? cif_value(*res.insertion_code) : ".";
                for (const Conformer& conf : res.conformers) {
                    const std::string alt =
                        conf.alternative_location ? cif_value(*conf.alternative_location) : ".";
                    const std::string comp = cif_value(conf.name);
                    for (const Atom& a : conf.atoms) {
                        emit(0, a.hetero ? std::string_view("HETATM") : std::string_view("ATOM"));
                        emit(1, integer(++id));
                        // An atom without element is an absent value.
                        emit(2, a.element ? a.element_symbol() : std::string_view("?"));
                        emit(3, cif_value(a.name));
                        emit(4, alt);
                        emit(5, comp);
                        emit(6, asym);
                        emit(7, auth_asym);
                        emit(8, entity);
                        emit(9, seq);
                        emit(10, auth_seq);
                        emit(11, icode);
                        emit(12, mmcif_number_text(a.x));
                        emit(13, mmcif_number_text(a.y));
                        emit(14, mmcif_number_text(a.z));
                        emit(15, mmcif_number_text(a.occupancy));
                        emit(16, mmcif_number_text(a.b_factor));
                        emit(17, integer(a.charge));
                        emit(18, model_num);
                        // Atoms without a tensor still fill the nine aniso cells with ".", so
                        // every row has the same 28 cells.
                        if (aniso) {
                            if (a.anisotropic_temperature_factors) {
                                const Mat3& u = *a.anisotropic_temperature_factors;
                                // The tensor is written row by row, [i][j] going to column 19 + 3i
                                // + j to match the aniso_U headers.
                                for (int i = 0; i < 3; ++i)
                                    for (int j = 0; j < 3; ++j)
                                        emit(19 + static_cast<std::size_t>(3 * i + j),
                                             mmcif_number_text(u[i][j]));
                            } else {
                                for (std::size_t k = 19; k < 28; ++k) emit(k, ".");
                            }
                        }
                    }
                }
            }
        }
    }
}

void write_mmcif(const PDB& pdb, OutSink& sink) {
    const std::string name(block_name(pdb));
    line(sink, "data_", name);
    line(sink, "#");
    line(sink, "_entry.id   ", name);
    line(sink, "#");
    line(sink, "_audit_conform.dict_name       mmcif_pdbx.dic");
    line(sink, "_audit_conform.dict_version    5.338");
    line(sink, "_audit_conform.dict_location   http://mmcif.pdb.org/dictionaries/ascii/mmcif_pdbx.dic");
    if (pdb.unit_cell) {
        const UnitCell& u = *pdb.unit_cell;
        line(sink, "# Unit cell definition");
        line(sink, "_cell.entry_id           ", name);
        line(sink, "_cell.length_a           ", plain_real(u.a));
        line(sink, "_cell.length_b           ", plain_real(u.b));
        line(sink, "_cell.length_c           ", plain_real(u.c));
        line(sink, "_cell.angle_alpha        ", plain_real(u.alpha));
        line(sink, "_cell.angle_beta         ", plain_real(u.beta));
        line(sink, "_cell.angle_gamma        ", plain_real(u.gamma));
        // Z_PDB needs the space group, so it is "?" when the cell has no symmetry.
        line(sink, "_cell.Z_PDB              ",
             pdb.symmetry ? std::to_string(symmetry_z(*pdb.symmetry)) : std::string("?"));
    }
    if (pdb.scale) {
        line(sink, "# Scale definition");
        line(sink, "            _atom_sites.entry_id                   '" + name + "'");
        matrix_items(sink, "_atom_sites.fract_transf_matrix", "_atom_sites.fract_transf_vector",
                     *pdb.scale, "  ", "     ");
    }
    if (pdb.origx) {
        line(sink, "# OrigX definition");
        line(sink, "_database_PDB_matrix.entry_id                   '" + name + "'");
        matrix_items(sink, "_database_PDB_matrix.origx", "_database_PDB_matrix.origx_vector",
                     *pdb.origx, "  ", "     ");
    }
    // A single operator is written as plain items, and several as loop rows.
    if (pdb.mtrix.size() == 1) {
        const MtriX& m = pdb.mtrix.front();
        line(sink, "# OrigX definition");
        line(sink, "_struct_ncs_oper.id            '" + std::to_string(m.serial_number) + "'");
        line(sink, "_struct_ncs_oper.code          ", m.given ? "given" : "generate");
        matrix_items(sink, "_struct_ncs_oper.matrix", "_struct_ncs_oper.vector", m.transformation,
                     "  ", "     ");
    } else if (!pdb.mtrix.empty()) {
        // A block holds each item once: several operators are rows of one loop.
        line(sink, "# OrigX definition");
        line(sink, "loop_");
        line(sink, "_struct_ncs_oper.id");
        line(sink, "_struct_ncs_oper.code");
        for (int i = 1; i <= 3; ++i)
            for (int j = 1; j <= 3; ++j)
                line(sink, "_struct_ncs_oper.matrix[" + std::to_string(i) + "][" + std::to_string(j) + "]");
        for (int i = 1; i <= 3; ++i) line(sink, "_struct_ncs_oper.vector[" + std::to_string(i) + "]");
        for (const MtriX& m : pdb.mtrix) {
            // Each row holds the id, the code, nine matrix values and three vector values:
            // fourteen values for the fourteen headers above.
            std::string row = "'" + std::to_string(m.serial_number) + "' " + (m.given ? "given" : "generate");
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) row += " " + plain_real(m.transformation.rows[i][j]);
            for (int i = 0; i < 3; ++i) row += " " + plain_real(m.transformation.rows[i][3]);
            line(sink, row);
        }
    }
    if (pdb.symmetry) {
        const std::string sym(symmetry_symbol(*pdb.symmetry));
        line(sink, "# Space group definition");
        line(sink, "_symmetry.entry_id                         ", name);
        line(sink, "_symmetry.space_group_name_H-M             '" + sym + "'");
        line(sink, "_symmetry.pdbx_full_space_group_name_H-M   '" + sym + "'");
        line(sink, "_symmetry.Int_Tables_number                ", std::to_string(pdb.symmetry->index));
    }

    // The order of these names is the column index that for_each_row passes to `emit`, and the
    // first 19 are the columns written without anisotropic factors.
    static constexpr const char* kColumns[] = {
        "_atom_site.group_PDB",        "_atom_site.id",
        "_atom_site.type_symbol",      "_atom_site.label_atom_id",
        "_atom_site.label_alt_id",     "_atom_site.label_comp_id",
        "_atom_site.label_asym_id",    "_atom_site.auth_asym_id",
        "_atom_site.label_entity_id",  "_atom_site.label_seq_id",
        "_atom_site.auth_seq_id",      "_atom_site.pdbx_PDB_ins_code",
        "_atom_site.Cartn_x",          "_atom_site.Cartn_y",
        "_atom_site.Cartn_z",          "_atom_site.occupancy",
        "_atom_site.B_iso_or_equiv",   "_atom_site.pdbx_formal_charge",
        "_atom_site.pdbx_PDB_model_num", "_atom_site.aniso_U[1][1]",
        "_atom_site.aniso_U[1][2]",    "_atom_site.aniso_U[1][3]",
        "_atom_site.aniso_U[2][1]",    "_atom_site.aniso_U[2][2]",
        "_atom_site.aniso_U[2][3]",    "_atom_site.aniso_U[3][1]",
        "_atom_site.aniso_U[3][2]",    "_atom_site.aniso_U[3][3]"};
    const bool aniso = has_anisotropic_atoms(pdb);
    const std::size_t ncol = aniso ? 28 : 19;
    line(sink, "loop_");
    for (std::size_t i = 0; i < ncol; ++i) line(sink, kColumns[i]);

    // Every column's width depends on all rows: one pass measures, a second formats again
    // and writes, so memory stays constant whatever the size of the structure.
    std::vector<std::size_t> width(ncol, 0);
    // Widths are measured in bytes, and the same byte count drives the padding in the next pass,
    // so the columns line up byte for byte.
    for_each_row(pdb, aniso, [&](std::size_t col, std::string_view v) {
        if (v.size() > width[col]) width[col] = v.size();
    });
    for_each_row(pdb, aniso, [&](std::size_t col, std::string_view v) {
        // Cells are separated by one space and padded to their column's width. A row ends after
        // column ncol - 1, which for_each_row reaches for every atom: column 18 without aniso, 27
        // with it.
        if (col > 0) sink.put(' ');
        sink.write(v);
        for (std::size_t k = v.size(); k < width[col]; ++k) sink.put(' ');
        if (col + 1 == ncol) sink.put('\n');
    });
    // The "#" closes the _atom_site loop.
    line(sink, "#");
}

}  // namespace brelix
