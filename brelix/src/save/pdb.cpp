// The PDB writer: fixed records in a fixed order, streamed line by line.
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "brelix/save.hpp"

namespace brelix {

namespace {

// One line of fixed-width fields in the archive's column layout: numbers and residue names
// right-aligned, other texts left-aligned. A value is cut to its last n bytes; number fields
// also lose the leading zeros the cut leaves (an overflowed serial 100000 becomes 0, which
// readers wrap back).
class Line {
public:
    Line& raw(std::string_view s) {
        text_.append(s);
        return *this;
    }
    Line& text(std::size_t n, std::string_view s) { return field(n, s, false, false); }
    Line& right_text(std::size_t n, std::string_view s) { return field(n, s, false, true); }
    Line& number(std::size_t n, std::string_view s) { return field(n, s, true, true); }
    // A field of at least n columns that a longer text widens instead of being cut.
    Line& wide(std::size_t n, std::string_view s, bool right) {
        if (right && s.size() < n) text_.append(n - s.size(), ' ');
        text_.append(s);
        if (!right && s.size() < n) text_.append(n - s.size(), ' ');
        return *this;
    }
    Line& uint(std::size_t n, std::uint64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return number(n, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    Line& sint(std::size_t n, std::int64_t v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return number(n, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    // A real right-aligned in at least `width` characters with `decimals` digits, correctly
    // rounded from the exact binary value (ties to even), then placed in a field of `width`.
    Line& real(std::size_t width, int decimals, double v) {
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        char padded[416];
        std::size_t len = s.size();
        if (len < width) {
            std::size_t pad = width - len;
            std::memset(padded, ' ', pad);
            std::memcpy(padded + pad, s.data(), len);
            s = std::string_view(padded, width);
        }
        return number(width, s);
    }
    void emit(OutSink& sink) {
        text_.push_back('\n');
        sink.write(text_);
        text_.clear();
    }
    const std::string& str() const { return text_; }

private:
    Line& field(std::size_t n, std::string_view s, bool strip_zeros, bool right) {
        if (s.size() > n) s = s.substr(s.size() - n);
        if (strip_zeros && !s.empty()) {
            std::size_t z = 0;
            while (z < s.size() && s[z] == '0') ++z;
            s = z == s.size() ? std::string_view("0") : s.substr(z);
        }
        if (right) text_.append(n - s.size(), ' ');
        text_.append(s);
        if (!right) text_.append(n - s.size(), ' ');
        return *this;
    }
    std::string text_;
};

std::string_view opt(const std::optional<std::string>& s) {
    return s ? std::string_view(*s) : std::string_view(" ");
}

// Charge as written in columns 79-80: "2+", "1-", or nothing.
std::string charge_text(std::int64_t charge) {
    if (charge == 0 || charge < -9 || charge > 9) return {};
    std::string s(1, static_cast<char>('0' + (charge < 0 ? -charge : charge)));
    s += charge < 0 ? '-' : '+';
    return s;
}

// Columns 13-14 hold the element right-aligned, so a short name of a one-letter element
// starts in column 14: " CA " is an alpha carbon, "CA  " calcium.
void atom_name(Line& l, const Atom& a) {
    if (a.name.size() < 4 && a.element && a.element_symbol().size() == 1) l.raw(" ").text(3, a.name);
    else l.text(4, a.name);
}

// A residue name of up to three characters stands right-aligned in the three columns the
// format gives it; a longer one spills into the blank column after them.
void residue_name(Line& l, std::string_view name) {
    if (name.size() <= 3) l.right_text(3, name).raw(" ");
    else l.text(4, name);
}

void atom_part(Line& l, std::uint64_t serial, const Atom& a, const Conformer& conf,
               const Chain& chain, const Residue& res) {
    l.uint(5, serial).raw(" ");
    atom_name(l, a);
    l.text(1, opt(conf.alternative_location));
    residue_name(l, conf.name);
    l.text(1, chain.id).sint(4, res.serial_number).text(1, opt(res.insertion_code));
}

std::string_view element_text(const Atom& a) {
    return a.element ? a.element_symbol() : std::string_view("  ");
}

// U x 10000 truncated toward zero; values within 1e-6 of an integer snap to it first, so a
// factor read from a file is written back unchanged.
std::int64_t anisou_units(double u) {
    double scaled = u * 10000.0;
    double nearest = std::round(scaled);
    if (std::fabs(scaled - nearest) <= 1e-6) scaled = nearest;
    if (!(scaled > -9.2e18 && scaled < 9.2e18)) return scaled < 0 ? INT64_MIN : INT64_MAX;
    return static_cast<std::int64_t>(std::trunc(scaled));
}

void write_atom(OutSink& sink, Line& l, std::uint64_t serial, const Atom& a, const Conformer& conf,
                const Chain& chain, const Residue& res) {
    l.raw(a.hetero ? "HETATM" : "ATOM  ");
    atom_part(l, serial, a, conf, chain, res);
    l.raw("   ")
        .real(8, 3, a.x)
        .real(8, 3, a.y)
        .real(8, 3, a.z)
        .real(6, 2, a.occupancy)
        .real(6, 2, a.b_factor)
        .raw("          ")
        .right_text(2, element_text(a))
        .raw(charge_text(a.charge));
    l.emit(sink);
    if (a.anisotropic_temperature_factors) {
        const Mat3& u = *a.anisotropic_temperature_factors;
        l.text(6, "ANISOU");
        atom_part(l, serial, a, conf, chain, res);
        l.raw(" ");
        const double vals[6] = {u[0][0], u[1][1], u[2][2], u[0][1], u[0][2], u[1][2]};
        for (double v : vals) {
            l.sint(7, anisou_units(v));
        }
        l.raw("      ").right_text(2, element_text(a)).raw(charge_text(a.charge));
        l.emit(sink);
    }
}

void write_matrix(OutSink& sink, Line& l, std::string_view name, const TransformationMatrix& m) {
    for (int i = 0; i < 3; ++i) {
        l.text(5, name).raw(std::string(1, static_cast<char>('1' + i))).raw("    ");
        for (int j = 0; j < 3; ++j) l.real(10, 6, m.rows[i][j]);
        l.raw("     ").real(10, 5, m.rows[i][3]);
        l.emit(sink);
    }
}

std::string_view id_code(const PDB& pdb) {
    return pdb.identifier ? std::string_view(*pdb.identifier) : std::string_view("    ");
}

void write_dbref(OutSink& sink, Line& l, const PDB& pdb, const Chain& chain,
                 const DatabaseReference& ref) {
    // Positions beyond the five columns of DBREF take the ten of DBREF2.
    auto wide = [](std::int64_t v) { return v > 99999 || v < -9999; };
    const bool long_form = ref.database_accession.size() > 8 || ref.database_id_code.size() > 12 ||
                           wide(ref.database_position.start) || wide(ref.database_position.end);
    l.text(6, long_form ? "DBREF1" : "DBREF")
        .raw(" ")
        .text(4, id_code(pdb))
        .raw(" ")
        .text(1, chain.id)
        .raw(" ")
        .sint(4, ref.pdb_position.start)
        .text(1, opt(ref.pdb_position.start_insertion))
        .raw(" ")
        .sint(4, ref.pdb_position.end)
        .text(1, opt(ref.pdb_position.end_insertion))
        .raw(" ")
        .text(6, ref.database_name);
    if (!long_form) {
        l.raw(" ")
            .text(8, ref.database_accession)
            .raw(" ")
            .text(12, ref.database_id_code)
            .raw(" ")
            .sint(5, ref.database_position.start)
            .text(1, opt(ref.database_position.start_insertion))
            .raw(" ")
            .sint(5, ref.database_position.end)
            .text(1, opt(ref.database_position.end_insertion));
        l.emit(sink);
        return;
    }
    l.raw(std::string(15, ' ')).text(20, ref.database_id_code);
    l.emit(sink);
    l.text(6, "DBREF2")
        .raw(" ")
        .text(4, id_code(pdb))
        .raw(" ")
        .text(1, chain.id)
        .raw("     ")
        .text(22, ref.database_accession)
        .raw("     ")
        .sint(10, ref.database_position.start)
        .raw("  ")
        .sint(10, ref.database_position.end);
    l.emit(sink);
}

void write_seqadv(OutSink& sink, Line& l, const PDB& pdb, const Chain& chain,
                  const DatabaseReference& ref, const SequenceDifference& d) {
    l.text(6, "SEQADV")
        .raw(" ")
        .text(4, id_code(pdb))
        .raw(" ")
        .right_text(3, d.residue_name)
        .raw(" ")
        .text(1, chain.id)
        .raw(" ");
    // A deletion has no structure residue: its name and number columns stay blank.
    if (d.residue_name.empty()) l.raw("    ");
    else l.sint(4, d.sequence_number);
    l.text(1, opt(d.insertion_code))
        .raw(" ")
        .text(4, ref.database_name)
        .raw(" ")
        .text(9, ref.database_accession)
        .raw(" ");
    if (d.database_residue)
        l.right_text(3, d.database_residue->first).raw(" ").sint(5, d.database_residue->second);
    else l.raw("         ");
    l.raw(" ").raw(d.comment);
    l.emit(sink);
}

// The name a residue contributes to SEQRES: its primary conformer's, so a residue whose
// conformers disagree (microheterogeneity) never stops a save.
const std::string* seqres_name(const Residue& r) {
    const Conformer* c = primary_conformer(r);
    return c ? &c->name : nullptr;
}

// Whether a residue is certainly part of the chain's polymer: it holds an ATOM record, was
// named only by the sequence (no atoms), or is a modified residue.
bool anchors_polymer(const Residue& r) {
    bool any_atom = false;
    for (const Conformer& c : r.conformers) {
        if (c.modification) return true;
        for (const Atom& a : c.atoms) {
            if (!a.hetero) return true;
            any_atom = true;
        }
    }
    return !any_atom;
}

// The number of residues up to the chain's last polymer residue: the HETATM residues after it
// are the chain's ligands, ions and waters.
std::size_t polymer_end(const Chain& chain) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < chain.residues.size(); ++i)
        if (anchors_polymer(chain.residues[i])) end = i + 1;
    return end;
}

// A chain's SEQRES lists its residues in order, water left out, and its count is the number
// of names listed: readers check the one against the other and against the coordinates.
// The ligands after the polymer stay out, as in the archive; listing them would also break the
// numbering a reader rebuilds unmodelled residues from.
void write_seqres(OutSink& sink, Line& l, const Chain& chain) {
    const std::size_t end = polymer_end(chain);
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < end; ++i) {
        const std::string* n = seqres_name(chain.residues[i]);
        if (n && *n != "HOH") names.push_back(*n);
    }
    if (names.empty()) return;
    const std::size_t count = names.size();
    std::uint64_t line_no = 1;
    for (std::size_t i = 0; i < names.size(); i += 13, ++line_no) {
        l.text(6, "SEQRES").raw(" ").uint(3, line_no).raw(" ").text(1, chain.id).raw(" ").uint(4, count).raw(" ");
        for (std::size_t k = i; k < names.size() && k < i + 13; ++k) {
            // Names stand right-aligned in their three columns; a longer one is written whole.
            l.raw(" ").wide(3, names[k], true);
        }
        l.emit(sink);
    }
}

// Whether the reader gives every atom of the model back its own serial number, each once:
// five columns keep the serial's last five digits, and the reader adds 100000 whenever a 0
// follows 99999. Atoms shared by alternative conformers are copies that repeat their serial.
// Each model is judged alone, so models whose atoms correspond are numbered alike.
bool serials_read_back(const Model& m) {
    auto each_atom = [&m](auto&& f) {
        for (const Chain& c : m.chains)
            for (const Residue& r : c.residues)
                for (const Conformer& conf : r.conformers)
                    for (const Atom& a : conf.atoms)
                        if (!f(a)) return false;
        return true;
    };
    std::uint64_t previous = 0, offset = 0, last = 0;
    bool rising = true, any = false;
    const bool held = each_atom([&](const Atom& a) {
        const std::uint64_t digits = a.serial_number % 100000;
        if (previous == 99999 && digits == 0) offset += 100000;
        previous = digits;
        if (any && a.serial_number <= last) rising = false;
        last = a.serial_number;
        any = true;
        return digits + offset == a.serial_number;
    });
    if (!held) return false;
    // Rising serials cannot repeat; only other orders need the set.
    if (rising) return true;
    std::unordered_set<std::uint64_t> seen;
    return each_atom([&](const Atom& a) { return seen.insert(a.serial_number).second; });
}

// TER after the first `upto` residues of the chain: the serial of the atom written last, the
// name of the last of them with conformers and the number of the last.
void write_ter(OutSink& sink, Line& l, std::uint64_t serial, const Chain& chain,
               std::size_t upto) {
    const Residue* named = nullptr;
    for (std::size_t i = 0; i < upto; ++i)
        if (!chain.residues[i].conformers.empty()) named = &chain.residues[i];
    l.text(6, "TER").uint(5, serial).raw("      ");
    residue_name(l, named ? std::string_view(named->conformers.back().name) : std::string_view());
    l.text(1, chain.id).sint(4, chain.residues[upto - 1].serial_number);
    l.emit(sink);
}

}  // namespace

std::int64_t pdb_number_read_back(std::int64_t value, std::size_t width) {
    Line l;
    l.sint(width, value);
    std::string_view s = l.str();
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

void write_pdb(const PDB& pdb, OutSink& sink) {
    Line l;
    if (pdb.identifier) {
        l.raw("HEADER").raw(std::string(56, ' ')).raw(*pdb.identifier);
        l.emit(sink);
    }
    for (const auto& [number, text] : pdb.remarks) {
        // Site remarks describe SITE records, which the model does not hold; a file with the
        // one and not the other is refused by readers that check them.
        if (number == 800) continue;
        l.text(6, "REMARK").raw(" ").uint(3, number).raw(" ").raw(text);
        l.emit(sink);
    }
    const Model* first = pdb.models.empty() ? nullptr : &pdb.models[0];
    if (first && !first->chains.empty()) {
        bool any_ref = false;
        for (const Chain& c : first->chains)
            if (c.database_reference) {
                any_ref = true;
                write_dbref(sink, l, pdb, c, *c.database_reference);
            }
        for (const Chain& c : first->chains)
            if (c.database_reference)
                for (const SequenceDifference& d : c.database_reference->differences)
                    write_seqadv(sink, l, pdb, c, *c.database_reference, d);
        if (any_ref)
            for (const Chain& c : first->chains) write_seqres(sink, l, c);
        for (const Chain& c : first->chains)
            for (const Residue& r : c.residues)
                for (const Conformer& conf : r.conformers)
                    if (conf.modification) {
                        l.text(6, "MODRES")
                            .raw("      ")
                            .right_text(3, conf.name)
                            .raw(" ")
                            .text(1, c.id)
                            .raw(" ")
                            .sint(4, r.serial_number)
                            .text(1, opt(r.insertion_code))
                            .raw(" ")
                            .right_text(3, conf.modification->first)
                            .raw("  ")
                            .raw(conf.modification->second);
                        l.emit(sink);
                    }
    }
    if (pdb.unit_cell) {
        const UnitCell& u = *pdb.unit_cell;
        l.text(6, "CRYST1").real(9, 3, u.a).real(9, 3, u.b).real(9, 3, u.c);
        l.real(7, 2, u.alpha).real(7, 2, u.beta).real(7, 2, u.gamma).raw("  ");
        if (pdb.symmetry) {
            l.wide(10, symmetry_symbol(*pdb.symmetry), false)
                .wide(3, std::to_string(symmetry_z(*pdb.symmetry)), true);
        } else {
            l.raw("P 1         1");
        }
        l.emit(sink);
    }
    if (pdb.origx) write_matrix(sink, l, "ORIGX", *pdb.origx);
    if (pdb.scale) write_matrix(sink, l, "SCALE", *pdb.scale);
    for (const MtriX& m : pdb.mtrix) {
        for (int i = 0; i < 3; ++i) {
            l.raw("MTRIX").raw(std::string(1, static_cast<char>('1' + i))).raw(" ").uint(3, m.serial_number);
            for (int j = 0; j < 3; ++j) l.real(10, 6, m.transformation.rows[i][j]);
            l.raw("     ").real(10, 5, m.transformation.rows[i][3]).raw("    ").raw(m.given ? "1" : " ");
            l.emit(sink);
        }
    }
    // A lone model keeps a serial other than the 0 a file without MODEL records reads as.
    const bool multi =
        pdb.models.size() > 1 || (pdb.models.size() == 1 && pdb.models[0].serial_number != 0);
    for (const Model& m : pdb.models) {
        if (multi) {
            // Right-aligned in columns 11-14; a serial beyond them is written whole, since cut
            // digits would give two models one number.
            l.raw("MODEL     ").wide(4, std::to_string(m.serial_number), true);
            l.emit(sink);
        }
        const bool keep = serials_read_back(m);
        std::uint64_t next = 0;
        for (const Chain& chain : m.chains) {
            // TER follows the polymer; the ligands and waters after it keep their chain id,
            // which gathers them back into the chain. Without polymer atoms it ends the chain.
            const std::size_t polymer = polymer_end(chain);
            std::optional<std::uint64_t> last_serial;
            bool ter_written = false;
            for (std::size_t i = 0; i < chain.residues.size(); ++i) {
                const Residue& res = chain.residues[i];
                for (const Conformer& conf : res.conformers)
                    for (const Atom& a : conf.atoms) {
                        last_serial = keep ? a.serial_number : ++next;
                        write_atom(sink, l, *last_serial, a, conf, chain, res);
                    }
                if (i + 1 == polymer && last_serial) {
                    write_ter(sink, l, *last_serial, chain, polymer);
                    ter_written = true;
                }
            }
            if (last_serial && !ter_written)
                write_ter(sink, l, *last_serial, chain, chain.residues.size());
        }
        if (multi) {
            l.raw("ENDMDL");
            l.emit(sink);
        }
    }
    // Padded to 80 columns as in archive files; some readers skip a bare END.
    l.raw("END").raw(std::string(77, ' '));
    l.emit(sink);
}

}  // namespace brelix
