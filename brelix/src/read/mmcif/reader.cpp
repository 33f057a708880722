// mmCIF reader: the items it honours (cell, space group, scale, origx, NCS operators), the
// atom site loops, and the end of the read. The atom site rows are consumed while the text
// is lexed, so the lexed values of large files are never held at once.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "atom_site.hpp"
#include "brelix/format.hpp"
#include "brelix/mmcif.hpp"
#include "brelix/read.hpp"
#include "lexer.hpp"
#include "values.hpp"

namespace brelix {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;
using diagnostics::StructureError;

namespace mmcif {
namespace {

// Checks that the whole text is well-formed UTF-8. It refuses overlong forms, UTF-16 surrogates,
// code points above 0x10FFFF, stray continuation bytes and sequences cut off at the end.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    while (p != end) {
        // Fast path: when eight bytes remain and none has its high bit set, all eight are ASCII
        // and are skipped at once. memcpy loads the word whatever the alignment of p.
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        std::uint32_t cp;
        // The lead byte gives the number of continuation bytes n and its payload bits. C0 and C1
        // could only start overlong two-byte forms, and F5 to FF would exceed 0x10FFFF, so they
        // fail with the continuation bytes 80 to BF.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // The lead and its n continuation bytes must all lie before end. For example, a three-byte
        // lead (n = 2) in the last two bytes fails here.
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        // These catch forms the lead byte alone cannot. E0 80 80 decodes to 0, which is below
        // 0x800 and so overlong; ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 exceeds
        // 0x10FFFF.
        if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        p += n + 1;
    }
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The inverse of x -> Ax + b, or none when A is singular.
std::optional<TransformationMatrix> affine_inverse(const TransformationMatrix& m) {
    auto a = [&m](int i, int j) { return m.rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]; };
    // Determinant by cofactor expansion along the first row of the 3x3 linear part. The
    // translation column does not take part.
    const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                       a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                       a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
    // A zero or non-finite determinant means no usable inverse, so the caller gets none.
    if (det == 0 || !std::isfinite(det)) return std::nullopt;
    TransformationMatrix r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // Cofactor of (j, i) over the determinant.
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            // Taking rows and columns cyclically, (k+1)%3 and (k+2)%3, gives each 2x2 minor its
            // cofactor sign without an explicit (-1)^(i+j). Writing the (j, i) cofactor into (i,
            // j) transposes it into the adjugate.
            r.rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
                (a(r0, c0) * a(r1, c1) - a(r0, c1) * a(r1, c0)) / det;
        }
    for (auto& row : r.rows) {
        // The inverse of x -> Ax + b is x -> A⁻¹x - A⁻¹b, so each translation element is minus the
        // inverse row dotted with the original translation.
        row[3] = -(row[0] * a(0, 3) + row[1] * a(1, 3) + row[2] * a(2, 3));
        for (double& v : row) {
            if (!std::isfinite(v)) return std::nullopt;
            // Under default rounding, adding 0.0 turns -0.0 into +0.0 and leaves every other value
            // unchanged.
            v += 0.0;  // no negative zeros
        }
    }
    return r;
}

// These three arrays are indexed in parallel: item name, parameter name for messages, and default
// value.
constexpr std::string_view kCellNames[6] = {"cell.length_a",    "cell.length_b",
                                            "cell.length_c",    "cell.angle_alpha",
                                            "cell.angle_beta",  "cell.angle_gamma"};
constexpr std::string_view kCellParams[6] = {"a", "b", "c", "alpha", "beta", "gamma"};
// Lengths default to 0 and angles to 90. finish_cell treats any parameter that differs from its
// default as a sign that a cell was given.
constexpr double kCellDefaults[6] = {0, 0, 0, 90, 90, 90};

// Collects the items it honours and the atom site rows into a PDB, from lexer events or from a
// replayed DataBlock. finish must be called once, after the last event.
class Builder final : public LexSink {
public:
    explicit Builder(const ReadOptions& options) : options_(options) {
        std::copy(std::begin(kCellDefaults), std::end(kCellDefaults), cell_);
    }

    // Each data block name overwrites the previous one, so the last block named gives the
    // identifier.
    void block_name(std::string_view name) override { pdb_.identifier = std::string(name); }

    void single(std::string_view name, const Value& v) override {
        // Items inside a save frame are ignored, so frame definitions cannot change the
        // structure's cell, symmetry or matrices.
        if (frame_) return;
        for (int i = 0; i < 6; ++i)
            if (name == kCellNames[i]) return cell_item(i, name, v);
        if (name == "symmetry.Int_Tables_number" || name == "space_group.IT_number")
            return space_group_number(name, v);
        if (name == "symmetry.space_group_name_H-M" || name == "symmetry.space_group_name_Hall" ||
            name == "space_group.name_H-M_alt" || name == "space_group.name_Hall")
            return space_group_symbol(name, v);
        // Only the matrix and vector elements: other items of the category (such as
        // Cartn_transform_axes) are texts. fract_transf is the scale (Cartesian to fractional),
        // Cartn_transf its inverse.
        if (starts_with(name, "atom_sites.fract_transf_matrix") ||
            starts_with(name, "atom_sites.fract_transf_vector"))
            return matrix_item(pdb_.scale, name, v);
        if (starts_with(name, "atom_sites.Cartn_transf_matrix") ||
            starts_with(name, "atom_sites.Cartn_transf_vector"))
            return matrix_item(orthogonal_, name, v);
        if (starts_with(name, "database_PDB_matrix.origx")) return matrix_item(pdb_.origx, name, v);
        // Every item with this prefix goes to ncs_item, whatever its field name.
        if (starts_with(name, "structs_ncs_oper.")) return ncs_item(name, v);
    }

    bool loop_begin(std::span<const std::string_view> names) override {
        // A loop is taken only outside save frames and only when one of its columns is
        // atom_site.group_PDB. Returning true asks for its rows. A fresh AtomSiteReader writes
        // into pdb_ directly.
        if (frame_) return false;
        for (std::string_view n : names)
            if (n == "atom_site.group_PDB") {
                reader_.emplace(names, pdb_, options_.discard_hydrogens,
                                options_.only_first_model);
                return true;
            }
        return false;
    }
    // Only reached for loops accepted by loop_begin, so reader_ is set here.
    void loop_row(std::span<const Value> row) override { reader_->row(row); }
    void loop_end() override {
        // The reader's errors are merged in and the reader is dropped, so a later atom site loop
        // starts with a new one.
        for (StructureError& e : reader_->finish()) add(std::move(e));
        reader_.reset();
    }
    // A flag, not a depth: any frame_end clears it.
    void frame_begin(std::string_view) override { frame_ = true; }
    void frame_end() override { frame_ = false; }

    ReadResult finish() {
        // The order matters. The cell is checked first; a scale is derived from Cartn_transf only
        // when no fract_transf element was given; models are merged and validated before
        // strictness decides the result.
        finish_cell();
        // If Cartn_transf is singular, affine_inverse gives none and the scale stays unset.
        if (!pdb_.scale && orthogonal_) pdb_.scale = affine_inverse(*orthogonal_);
        pdb_.symmetry = symmetry_;
        merge_unlabelled_conformers(pdb_.models, errors_);
        for (StructureError& e : validate(pdb_.models)) add(std::move(e));
        return apply_strictness(std::move(pdb_), std::move(errors_), options_.level);
    }

private:
    // Errors go through add_or_merge_error rather than being appended one by one.
    void add(StructureError e) { diagnostics::add_or_merge_error(errors_, std::move(e)); }
    void add_item_error(const char* short_text, const char* long_text, std::string_view name) {
        add(diagnostics::structure_error_new(ErrorLevel::InvalidatingError, short_text, long_text,
                                             item_context(name)));
    }

    void cell_item(int i, std::string_view name, const Value& v) {
        switch (v.kind) {
            // "." and "?" leave the default in place; any non-numeric kind is an error and also
            // leaves the default.
            case ValueKind::Numeric: cell_[i] = v.number; break;
            case ValueKind::Inapplicable:
            case ValueKind::Unknown: break;
            default: add_item_error("Not a number", "", name);
        }
    }

    void finish_cell() {
        bool given = false;
        // When all six equal their defaults, the structure gets no unit cell and no warning. A
        // file stating 0, 0, 0, 90, 90, 90 therefore ends up the same as one without cell items.
        for (int i = 0; i < 6; ++i) given = given || cell_[i] != kCellDefaults[i];
        if (!given) return;
        bool ok = true;
        for (int i = 0; i < 6; ++i) {
            const double v = cell_[i];
            std::string message;
            if (!std::isfinite(v)) {
                message = "The new " + std::string(kCellParams[i]) +
                          " value of this UnitCell is not finite. Value: " +
                          format_float_display(v);
            } else if (i >= 3 && (v < 0 || v >= 360)) {
                message = "The new " + std::string(kCellParams[i]) +
                          " value of this UnitCell is out of bounds [0, 360). Value: " +
                          format_float_display(v);
            } else {
                continue;
            }
            // The atoms are still sound; the cell alone is dropped.
            add(diagnostics::structure_error_new(ErrorLevel::LooseWarning, "Invalid UnitCell",
                                                 std::move(message),
                                                 item_context(kCellNames[i])));
            // Each bad parameter adds its own LooseWarning, and a single one keeps the whole cell
            // off the structure.
            ok = false;
        }
        if (ok) pdb_.unit_cell = UnitCell{cell_[0], cell_[1], cell_[2], cell_[3], cell_[4], cell_[5]};
    }

    void mismatch(std::string_view name) {
        add(diagnostics::structure_error_new(
            ErrorLevel::GeneralWarning, "Space group does not match",
            "The given space group does not match the space group earlier defined in this file.",
            item_context(name)));
    }

    // The first usable number sets the symmetry; its conversion error is reported only while none
    // is set. After that, later numbers are only compared, and a failed conversion is passed over
    // silently.
    void space_group_number(std::string_view name, const Value& v) {
        std::uint64_t n = 0;
        StructureError err;
        const Got g = as_unsigned(v, n, err, Where{name});
        if (!symmetry_) {
            if (g == Got::Error) add(std::move(err));
            else if (g == Got::Ok) symmetry_ = symmetry_from_index(n);
            return;
        }
        if (g != Got::Ok) return;
        const auto s = symmetry_from_index(n);
        if (!s || *s != *symmetry_) mismatch(name);
    }

    void space_group_symbol(std::string_view name, const Value& v) {
        std::string scratch;
        const auto t = as_text(v, scratch);
        if (!t) return;
        const auto s = symmetry_from_symbol(*t);
        // The same rule as for numbers: the first symbol fills an empty symmetry_ (an unknown
        // symbol leaves it empty), and later ones only compare.
        if (!symmetry_) symmetry_ = s;
        else if (!s || *s != *symmetry_) mismatch(name);
    }

    void matrix_item(std::optional<TransformationMatrix>& m, std::string_view name,
                     const Value& v) {
        // The matrix becomes the identity at its first element, so elements the file leaves out
        // keep identity values.
        if (!m) m = TransformationMatrix::identity();
        set_element(*m, name, v);
    }

    void set_element(TransformationMatrix& m, std::string_view name, const Value& v) {
        double d = 0;
        StructureError err;
        // "." and "?" leave the element unchanged; a non-number is reported and also changes
        // nothing.
        switch (as_number(v, d, err, Where{name})) {
            case Got::Error: add(std::move(err)); return;
            case Got::None: return;
            case Got::Ok: break;
        }
        // Two brackets mean a matrix element, "...[r][c]"; otherwise a vector element, "...[r]",
        // which goes to the translation column.
        const bool two = std::count(name.begin(), name.end(), '[') == 2;
        if (name.size() < (two ? 5u : 2u))
            return add_item_error(
                "Matrix definition too short",
                "This matrix definition item name is too short to contain the matrix indices.",
                name);
        // Indices are read by position from the end. In "matrix[2][3]" the row is name[size-5] =
        // '2' and the column name[size-2] = '3'. In "vector[2]" the row is name[size-2] = '2' and
        // the column is fixed to '4', giving element (1, 3).
        const char r = two ? name[name.size() - 5] : name[name.size() - 2];
        const char c = two ? name[name.size() - 2] : '4';
        // Index "0", a row beyond 3 or a column beyond 4 selects no element either.
        if (r < '1' || r > '3' || c < '1' || c > '4')
            return add_item_error("Matrix item definition incorrect",
                                  "There are no indices into the matrix. For example this is a "
                                  "valid name: `_database_PDB_matrix.origx[1][1]`",
                                  name);
        // Only single-digit indices reach this line, so both subscripts stay within 3 rows and 4
        // columns.
        m.rows[static_cast<std::size_t>(r - '1')][static_cast<std::size_t>(c - '1')] = d;
    }

    void ncs_item(std::string_view name, const Value& v) {
        if (ends_with(name, "id")) {
            std::uint64_t n = 0;
            StructureError err;
            switch (as_unsigned(v, n, err, Where{name})) {
                case Got::Ok:
                    // Each id opens a new operator: identity matrix, given = true. Later items of
                    // the category apply to it until the next id.
                    pdb_.mtrix.push_back(MtriX{n, TransformationMatrix::identity(), true});
                    operator_ = n;
                    break;
                case Got::None:
                    add_item_error("MtriX with missing ID",
                                   "If a MtriX id is given it should be a number not a missing "
                                   "value.",
                                   name);
                    break;
                case Got::Error: add(std::move(err)); break;
            }
            return;
        }
        // Until an id has been seen, the other items have no operator to go to.
        if (!operator_)
            return add_item_error("MtriX matrix given without ID",
                                  "The MtriX ID (`_struct_ncs_oper.id`) should be given before "
                                  "any matrix information is given.",
                                  name);
        MtriX* op = nullptr;
        // The search takes the first operator with the current serial number. It always finds one,
        // because operator_ is set only right after a push_back.
        for (MtriX& m : pdb_.mtrix)
            if (m.serial_number == *operator_) {
                op = &m;
                break;
            }
        if (ends_with(name, "code")) {
            std::string scratch;
            const auto t = as_text(v, scratch);
            if (!t)
                return add_item_error("MtriX code invalid",
                                      "The value for `_struct_ncs_oper.code` should be a textual "
                                      "value.",
                                      name);
            // "generate" clears the given flag and "given" sets it; any other text is an error and
            // leaves the flag as it was.
            if (*t == "generate") op->given = false;
            else if (*t == "given") op->given = true;
            else
                add_item_error("MtriX code invalid",
                               "Only the values 'generate' and 'given' are valid for "
                               "`_struct_ncs_oper.code`.",
                               name);
            return;
        }
        // Details are ignored. Any other field is taken as a matrix or vector element of the
        // current operator.
        if (ends_with(name, "details")) return;
        set_element(op->transformation, name, v);
    }

    // Held by reference, so the options must outlive the Builder.
    const ReadOptions& options_;
    PDB pdb_;
    ErrorList errors_;
    double cell_[6];
    std::optional<Symmetry> symmetry_;
    // The serial number of the most recent operator id. Matrix and code items apply to this
    // operator.
    std::optional<std::uint64_t> operator_;
    bool frame_ = false;
    std::optional<AtomSiteReader> reader_;
    // Cartn_transf is kept only so that finish can derive the scale from it.
    std::optional<TransformationMatrix> orthogonal_;
};

}  // namespace

// Replays an already parsed block through the same Builder, in the order the streaming lexer
// reports. Rows are delivered only for loops the Builder accepts, and save frame contents are
// bracketed by frame_begin and frame_end.
ReadResult parse_mmcif(const DataBlock& block, const ReadOptions& options) {
    Builder b(options);
    b.block_name(block.name);
    auto replay_loop = [&](const Loop& loop) {
        if (!b.loop_begin(loop.names)) return;
        for (std::size_t i = 0; i < loop.row_count(); ++i) b.loop_row(loop.row(i));
        // As in the lexer, loop_end is called only for accepted loops, after their last row.
        b.loop_end();
    };
    for (const DataItem& item : block.items) {
        if (const auto* s = std::get_if<Single>(&item)) {
            b.single(s->name, s->value);
        } else if (const auto* l = std::get_if<Loop>(&item)) {
            replay_loop(*l);
        } else {
            // Any item that is neither a Single nor a Loop is a SaveFrame. Its items are Singles
            // or Loops only.
            const auto& f = std::get<SaveFrame>(item);
            b.frame_begin(f.name);
            for (const auto& fi : f.items) {
                if (const auto* s = std::get_if<Single>(&fi)) b.single(s->name, s->value);
                else replay_loop(std::get<Loop>(fi));
            }
            b.frame_end();
        }
    }
    return b.finish();
}

}  // namespace mmcif

namespace {

ReadResult read_text(std::string_view text, const ReadOptions& options,
                     mmcif::TextRelease* release) {
    // The encoding is checked before lexing. Invalid UTF-8 gives a single BreakingError and no
    // structure.
    if (!mmcif::valid_utf8(text)) {
        ErrorList errors;
        errors.push_back(diagnostics::structure_error_new(
            ErrorLevel::BreakingError, "Buffer could not be read",
            "The buffer provided to `open_raw` could not be read to end.", ErrorContext::none()));
        return errors;
    }
    mmcif::Builder b(options);
    // A lexer error discards everything the Builder gathered, so the result holds that one error
    // alone.
    if (auto err = mmcif::lex_stream(text, b, release)) {
        ErrorList errors;
        errors.push_back(std::move(*err));
        return errors;
    }
    return b.finish();
}

}  // namespace

ReadResult read_mmcif_text(std::string_view text, const ReadOptions& options) {
    return read_text(text, options, nullptr);
}

// The function owns the string until it returns, so it may give the text's pages back while
// reading.
ReadResult read_mmcif_owned_text(std::string text, const ReadOptions& options) {
    return read_mmcif_releasing_text(text, options);
}

// Pages already lexed may read as zeros afterwards. The caller must own the text and must not rely
// on its content after this call.
ReadResult read_mmcif_releasing_text(std::string_view text, const ReadOptions& options) {
    mmcif::TextRelease release(text);
    return read_text(text, options, &release);
}

}  // namespace brelix
