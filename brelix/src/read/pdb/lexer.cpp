// PDB lexer: fixed-column records into LexItems.
#include "brelix/pdb_lexer.hpp"

#include <charconv>
#include <cstring>

#include "read/pdb/numbers.hpp"

namespace brelix::pdb {

using diagnostics::ContextHighlight;
using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;
using diagnostics::StructureError;

namespace {

// Only space, tab, newline, form feed and carriage return count as blank here; a vertical tab is
// not included, so trim and serial leave it in place.
bool is_blank_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Strips those blanks from both ends; an empty or all-blank view yields an empty view, which the
// strict number parsers then reject.
std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank_space(s[b])) ++b;
    while (e > b && is_blank_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Decodes the UTF-8 character ending at s[e-1] backwards and reports whether it is white
// space in the Unicode sense; `len` receives its byte length.
bool unicode_space_before(std::string_view s, std::size_t e, std::size_t& len) {
    // Requires e > 0, which the loop in trim_end_unicode guarantees. An ASCII byte is decided at
    // once: space or tab through carriage return, vertical tab included here unlike
    // is_blank_space.
    unsigned char c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
        len = 1;
        return c == ' ' || (c >= 0x09 && c <= 0x0d);
    }
    // Walks back over continuation bytes (10xxxxxx) towards the lead byte, at most three steps, so
    // len is at most 4.
    std::size_t b = e - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && e - b < 4) --b;
    len = e - b;
    std::uint32_t cp = 0;
    unsigned char lead = static_cast<unsigned char>(s[b]);
    // The lead byte must announce exactly the length walked back; a stray continuation byte or a
    // mismatched lead returns false, which stops the trimming there. Example: C2 A0 walks back one
    // byte, len 2, cp = 0x02, then (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    if (len == 2 && (lead & 0xE0) == 0xC0) cp = lead & 0x1F;
    else if (len == 3 && (lead & 0xF0) == 0xE0) cp = lead & 0x0F;
    else if (len == 4 && (lead & 0xF8) == 0xF0) cp = lead & 0x07;
    else return false;
    for (std::size_t i = b + 1; i < e; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    // The non-ASCII code points Unicode lists as white space: next line, no-break space, ogham
    // space mark, en quad through hair space, line and paragraph separators, narrow no-break
    // space, medium mathematical space and ideographic space.
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
           cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Removes trailing white space one character at a time and stops at the first character that is
// not space or is not well-formed UTF-8; the start of the view never moves.
std::string_view trim_end_unicode(std::string_view s) {
    std::size_t e = s.size();
    while (e > 0) {
        std::size_t len = 0;
        if (!unicode_space_before(s, e, len)) break;
        e -= len;
    }
    return s.substr(0, e);
}

// Number of characters before byte `pos`, blanks past the end of the line counting one each.
std::uint64_t chars_upto(std::string_view line, std::size_t pos) {
    // Counts code points by skipping continuation bytes. Example: for a line holding C3 A9 ("é")
    // and pos 3, n is 2, the count is 1, and the one position past the end adds 1, giving 2.
    std::size_t n = pos < line.size() ? pos : line.size();
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < n; ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++count;
    return count + (pos > line.size() ? pos - line.size() : 0);
}

// Lexer state for one line: column access with blank padding and error reporting.
class Cursor {
public:
    // Holds a view of the line and a reference to the error list, so both must outlive the cursor,
    // which lives only inside lex_pdb_line.
    Cursor(std::string_view line, std::size_t index, ErrorList& errors)
        : line_(line), index_(index), errors_(errors) {}

    std::size_t size() const { return line_.size(); }
    std::string_view line() const { return line_; }

    // Bytes of columns a..b (1-based, inclusive), clipped at the end of the line.
    std::string_view raw(std::size_t a, std::size_t b) const {
        // A field wholly past the end gives an empty view; a field cut by the end keeps only the
        // bytes present, e.g. raw(18, 25) on a 20-byte line yields the three bytes of columns 18
        // to 20.
        if (a - 1 >= line_.size()) return {};
        std::size_t e = b < line_.size() ? b : line_.size();
        return line_.substr(a - 1, e - (a - 1));
    }
    // Bytes from column a to the end of the line.
    std::string_view rest(std::size_t a) const {
        if (a - 1 >= line_.size()) return {};
        return line_.substr(a - 1);
    }
    // Past the end a column reads as a blank, so opt_char gives nullopt there and a missing chain
    // column reads as ' '.
    char col(std::size_t c) const { return c - 1 < line_.size() ? line_[c - 1] : ' '; }

    std::string_view text(std::size_t a, std::size_t b) const { return trim(raw(a, b)); }
    std::optional<char> opt_char(std::size_t c) const {
        char ch = col(c);
        if (ch == ' ') return std::nullopt;
        return ch;
    }

    // Adds one StructureError with the line as context and columns a..b highlighted. Start and end
    // are counted in characters through chars_upto, so the highlight stays aligned on lines with
    // multi-byte text.
    void error(ErrorLevel level, const char* short_desc, std::string long_desc, std::size_t a,
               std::size_t b) {
        ErrorContext ctx;
        ctx.first_line_number = static_cast<std::uint32_t>(index_ + 1);
        std::uint64_t start = chars_upto(line_, a - 1);
        std::uint64_t end = chars_upto(line_, b);
        // Clamps to an empty highlight when b lies before a - 1, as for a HEADER line shorter than
        // column 12 that reports the range 12..line length.
        if (end < start) end = start;
        if (line_.size() <= kWholeLineUpTo) {
            ctx.text = std::string(line_);
        } else {
            // Of a huge line only the part around the field is kept: the rendering shows no
            // more than that, and every error of the line would otherwise copy all of it.
            auto boundary = [&](std::size_t i) {
                while (i < line_.size() && (static_cast<unsigned char>(line_[i]) & 0xC0) == 0x80) ++i;
                return i;
            };
            // Keeps up to 512 bytes before the field and up to 1024 after it, each moved forward
            // to a character boundary. Example: columns 5000..5010 on a 10000-byte line give from
            // = 4999 - 512 = 4487 and to = 5010 + 1024 = 6034, before any boundary adjustment.
            const std::size_t from = boundary(a - 1 > 512 ? std::min(a - 1, line_.size()) - 512 : 0);
            const std::size_t to = boundary(std::min(line_.size(), b + 1024));
            // column_offset records how many characters were cut in front, and the highlight is
            // shifted back by the same count so it still falls on the field inside the shorter
            // text.
            const std::uint64_t skipped = chars_upto(line_, from);
            ctx.text = std::string(line_.substr(from, to > from ? to - from : 0));
            ctx.column_offset = static_cast<std::uint32_t>(skipped);
            start -= skipped;
            end -= skipped;
        }
        ctx.highlights.push_back(ContextHighlight{std::nullopt, 0, start, end - start});
        StructureError e;
        e.level = level;
        e.short_description = short_desc;
        e.long_description = std::move(long_desc);
        e.contexts.push_back(std::move(ctx));
        errors_.push_back(std::move(e));
    }

    void invalid(std::size_t a, std::size_t b, const char* kind) {
        error(ErrorLevel::InvalidatingError, "Invalid data in field",
              std::string("The text presented is not of the right kind (") + kind + ").", a, b);
    }

    // On failure the field is reported and dflt is returned, so the line is still lexed with a
    // usable value. parse_real_field accepts blanks around the number.
    double real(std::size_t a, std::size_t b, double dflt) {
        double v;
        if (parse_real_field(raw(a, b), v)) return v;
        invalid(a, b, kRealKind);
        return dflt;
    }
    // The trimmed text must be the whole number: "  -12" gives -12, while a blank field or "12a"
    // is reported and gives 0.
    std::int64_t sint(std::size_t a, std::size_t b) {
        std::int64_t v;
        if (parse_signed(text(a, b), v)) return v;
        invalid(a, b, kSignedKind);
        return 0;
    }
    // Only the space character counts; a tab makes the field non-blank. Columns past the end count
    // as blank because raw clips them away.
    bool blank(std::size_t a, std::size_t b) const {
        for (char ch : raw(a, b))
            if (ch != ' ') return false;
        return true;
    }
    // A real whose blank field (or a line ending before it) means the default, as many
    // programs write it; only the Loose level accepts that.
    double real_or_default(std::size_t a, std::size_t b, double dflt, const char* field) {
        if (blank(a, b)) {
            error(ErrorLevel::LooseWarning, "Blank field",
                  std::string("The ") + field + " field is blank, it is read as its default.", a,
                  b);
            return dflt;
        }
        return real(a, b, dflt);
    }
    std::uint64_t uint(std::size_t a, std::size_t b) {
        std::uint64_t v;
        if (parse_unsigned(text(a, b), v)) return v;
        invalid(a, b, kUnsignedKind);
        return 0;
    }
    // An unsigned number from column a to the end of the line.
    std::uint64_t uint_rest(std::size_t a) {
        // Used for MODEL serials and CRYST1 z. On failure the highlight runs to the end of the
        // line, or covers only column a when the line ends before it.
        std::uint64_t v;
        if (parse_unsigned(trim(rest(a)), v)) return v;
        std::size_t b = line_.size() >= a ? line_.size() : a;
        invalid(a, b, kUnsignedKind);
        return 0;
    }

    // Fallback for atom serials when the right-aligned fast path fails. It skips leading blanks,
    // then reads digits up to the first non-digit, so "12 AB" gives 12 with no error; only a field
    // with no digit at its start is reported.
    std::uint64_t serial() {
        std::string_view f = raw(7, 11);
        std::size_t i = 0;
        // Columns past the end of the line are blanks.
        while (i < f.size() && is_blank_space(f[i])) ++i;
        if (i >= f.size() || !is_digit(f[i])) {
            error(ErrorLevel::InvalidatingError, "Invalid number format",
                  "Could not parse number: No digits found", 7, 11);
            return 0;
        }
        std::uint64_t v = 0;
        for (; i < f.size() && is_digit(f[i]); ++i) v = v * 10 + static_cast<std::uint64_t>(f[i] - '0');
        return v;
    }

    // Columns 79-80. Both blank gives 0; "2-" gives -2; "-2" gives -2 with a loose warning; "2 "
    // is reported at column 80 and gives 0; "x+" or " +" is reported at column 79 and gives 0.
    std::int64_t charge() {
        char c79 = col(79), c80 = col(80);
        if (c79 == ' ' && c80 == ' ') return 0;
        if ((c79 == '+' || c79 == '-') && is_digit(c80)) {
            error(ErrorLevel::LooseWarning, "Atom charge is not correct",
                  "The charge is written sign first, it is defined to be [0-9][+-]; it is read "
                  "as the digit with that sign.",
                  79, 80);
            return c79 == '-' ? -(c80 - '0') : c80 - '0';
        }
        if (!is_digit(c79)) {
            error(ErrorLevel::InvalidatingError, "Atom charge is not correct",
                  "The charge is not numeric, it is defined to be [0-9][+-], so two characters "
                  "in total.",
                  79, 79);
            return 0;
        }
        std::int64_t d = c79 - '0';
        if (c80 == '+') return d;
        if (c80 == '-') return -d;
        error(ErrorLevel::InvalidatingError, "Atom charge is not correct",
              "The charge is not properly signed, it is defined to be [0-9][+-], so two "
              "characters in total.",
              80, 80);
        return 0;
    }

private:
    // Lines up to this many bytes are copied whole into each error context; longer lines are cut
    // around the field.
    static constexpr std::size_t kWholeLineUpTo = 4096;
    static constexpr const char* kRealKind = "real";
    static constexpr const char* kSignedKind = "integer";
    static constexpr const char* kUnsignedKind = "unsigned";

    std::string_view line_;
    std::size_t index_;
    ErrorList& errors_;
};

// The fields shared by ATOM/HETATM and ANISOU, after the coordinates.
void lex_atom_part(Cursor& c, LexAtom& a) {
    // full means the line reaches column 26, so the fast parsers can read columns 7-11 and 23-26
    // through the raw pointer without passing the end of the data. Otherwise the Cursor helpers,
    // which pad with blanks, do the work.
    const bool full = c.size() >= 26;
    const char* l = c.line().data();
    std::int64_t v;
    // The serial fast path refuses a minus sign. Anything it rejects, such as a left-aligned
    // number, goes to serial(), which reads the leading digits.
    if (full && parse_right_aligned<5, false>(l + 6, v)) a.serial_number = static_cast<std::uint64_t>(v);
    else a.serial_number = c.serial();
    a.name = c.text(13, 16);
    a.alternative_location = c.opt_char(17);
    a.residue_name = c.text(18, 20);
    a.chain = c.col(22);
    if (!full || !parse_right_aligned<4>(l + 22, a.residue_serial_number))
        a.residue_serial_number = c.sint(23, 26);
    a.insertion_code = c.opt_char(27);
    a.segment = c.text(73, 76);
    a.element = c.text(77, 78);
    // When columns 77-78 are blank, the element is guessed from the atom name columns.
    if (a.element.empty()) a.element = element_from_name_columns(c.raw(13, 16));
    a.charge = c.charge();
}

// Reuses a LexAtom already held in the variant instead of emplacing a new one.
void lex_atom(Cursor& c, bool hetero, LexItem& item) {
    // Every field is assigned below, so a held atom item is reused as it stands.
    LexAtom* held = std::get_if<LexAtom>(&item);
    LexAtom& a = held ? *held : item.emplace<LexAtom>();
    const char* l = c.line().data();
    // Column 66 is the last byte the fast parsers read (the B factor in 61-66), so every
    // fixed-point read below stays inside the line.
    const bool full = c.size() >= 66;
    if (!full || !parse_fixed_point<8, 3>(l + 30, a.x)) a.x = c.real(31, 38, 0);
    if (!full || !parse_fixed_point<8, 3>(l + 38, a.y)) a.y = c.real(39, 46, 0);
    if (!full || !parse_fixed_point<8, 3>(l + 46, a.z)) a.z = c.real(47, 54, 0);
    // A blank occupancy reads as 1 and a blank B factor as 0, each with a loose warning; other
    // text that does not parse is reported through real.
    if (!full || !parse_fixed_point<6, 2>(l + 54, a.occupancy))
        a.occupancy = c.real_or_default(55, 60, 1, "occupancy");
    if (!full || !parse_fixed_point<6, 2>(l + 60, a.b_factor))
        a.b_factor = c.real_or_default(61, 66, 0, "B factor");
    lex_atom_part(c, a);
    a.hetero = hetero;
}

// Reuses a LexAnisou held in the variant, as lex_atom does for atoms.
void lex_anisou(Cursor& c, LexItem& item) {
    LexAnisou* held = std::get_if<LexAnisou>(&item);
    LexAnisou& an = held ? *held : item.emplace<LexAnisou>();
    double u[6];
    for (int i = 0; i < 6; ++i) {
        std::size_t a = 29 + static_cast<std::size_t>(i) * 7;
        // Six 7-column integer fields starting at column 29 (29-35 up to 64-70), scaled by
        // 1/10000, so 1234 becomes 0.1234. A blank field is reported and reads as 0.
        u[i] = static_cast<double>(c.sint(a, a + 6)) / 10000.0;
    }
    // U11 U22 U33 U12 U13 U23
    an.factors = Mat3{{{u[0], u[3], u[4]}, {u[3], u[1], u[5]}, {u[4], u[5], u[2]}}};
    lex_atom_part(c, an.atom);
}

std::optional<char> opt(const Cursor& c, std::size_t col) { return c.opt_char(col); }
std::string str(std::string_view v) { return std::string(v); }

// Emplaces a fresh item each time. The chain is column 13 trimmed to a string, so a blank chain
// gives an empty string.
void lex_dbref(Cursor& c, LexItem& item) {
    LexDbref& d = item.emplace<LexDbref>();
    d.id_code = str(c.text(8, 11));
    d.chain = str(c.text(13, 13));
    d.seq_begin = c.sint(15, 18);
    d.begin_insertion = opt(c, 19);
    d.seq_end = c.sint(21, 24);
    d.end_insertion = opt(c, 25);
    d.database_name = str(c.text(27, 32));
    d.database_accession = str(c.text(34, 41));
    d.database_id_code = str(c.text(43, 54));
    d.db_seq_begin = c.sint(56, 60);
    d.db_begin_insertion = opt(c, 61);
    d.db_seq_end = c.sint(63, 67);
    d.db_end_insertion = opt(c, 68);
}

// DBREF1 carries no accession or database numbering; those fields come from the DBREF2 line.
void lex_dbref1(Cursor& c, LexItem& item) {
    LexDbref1& d = item.emplace<LexDbref1>();
    d.id_code = str(c.text(8, 11));
    d.chain = str(c.text(13, 13));
    d.seq_begin = c.sint(15, 18);
    d.begin_insertion = opt(c, 19);
    d.seq_end = c.sint(21, 24);
    d.end_insertion = opt(c, 25);
    d.database_name = str(c.text(27, 32));
    d.database_id_code = str(c.text(48, 67));
}

void lex_dbref2(Cursor& c, LexItem& item) {
    LexDbref2& d = item.emplace<LexDbref2>();
    d.id_code = str(c.text(8, 11));
    d.chain = str(c.text(13, 13));
    d.database_accession = str(c.text(19, 40));
    // The database numbers use 10-column fields, 46-55 and 58-67, which is wider than in DBREF.
    d.db_seq_begin = c.sint(46, 55);
    d.db_seq_end = c.sint(58, 67);
}

// Names sit at columns 20-22, 24-26 and so on up to 68-70, at most 13 of them. They are kept
// untrimmed. Reading stops at the first all-blank slot or at a slot the line does not fully cover,
// so a name cut by the end of the line is dropped.
void lex_seqres(Cursor& c, LexItem& item) {
    LexSeqres& s = item.emplace<LexSeqres>();
    s.serial_number = c.uint(8, 10);
    s.chain = c.col(12);
    s.residue_count = c.uint(14, 17);
    for (std::size_t a = 20; a + 2 <= 70 && a + 2 <= c.size(); a += 4) {
        std::string_view name = c.raw(a, a + 2);
        if (name == "   ") break;
        s.names.emplace_back(name);
    }
}

void lex_seqadv(Cursor& c, LexItem& item) {
    LexSeqadv& s = item.emplace<LexSeqadv>();
    s.id_code = str(c.text(8, 11));
    s.residue_name = str(c.text(13, 15));
    s.chain = str(c.text(17, 17));
    // A deleted residue has no structure residue: name and number are blank by the format.
    s.sequence_number = s.residue_name.empty() && c.blank(19, 22) ? 0 : c.sint(19, 22);
    s.insertion_code = opt(c, 23);
    s.database_name = str(c.text(25, 28));
    s.database_accession = str(c.text(30, 38));
    // Columns past the end of the line are blanks, so a short line has no database residue.
    std::string_view dbres = c.raw(40, 48);
    // Only spaces count as blank here, so a tab anywhere in columns 40-48 makes the residue be
    // read.
    bool blank = true;
    for (char ch : dbres)
        if (ch != ' ') blank = false;
    if (!blank) {
        std::string name = str(c.text(40, 42));
        std::int64_t number = c.sint(44, 48);
        s.database_residue = std::make_pair(std::move(name), number);
    }
    // The free-text comment runs from column 50 to the end of the line, trimmed.
    s.comment = str(trim(c.rest(50)));
}

void lex_modres(Cursor& c, LexItem& item) {
    LexModres& m = item.emplace<LexModres>();
    m.id_code = str(c.text(8, 11));
    m.residue_name = str(c.text(13, 15));
    // The chain is a single char here (blank when the line is short), unlike the string chains of
    // DBREF and SEQADV.
    m.chain = c.col(17);
    m.sequence_number = c.sint(19, 22);
    m.insertion_code = opt(c, 23);
    m.standard_residue_name = str(c.text(25, 27));
    m.comment = str(trim(c.rest(30)));
}

void lex_ssbond(Cursor& c, LexItem& item) {
    LexSSBond& s = item.emplace<LexSSBond>();
    s.first.residue_name = str(c.text(12, 14));
    s.first.chain = c.col(16);
    s.first.sequence_number = c.sint(18, 21);
    s.first.insertion_code = opt(c, 22);
    s.second.residue_name = str(c.text(26, 28));
    s.second.chain = c.col(30);
    s.second.sequence_number = c.sint(32, 35);
    s.second.insertion_code = opt(c, 36);
    // The symmetry operators and bond length are read only when the line reaches column 78;
    // shorter lines keep the values the new item was built with.
    if (c.size() >= 78) {
        s.symmetry1 = str(c.text(60, 65));
        s.symmetry2 = str(c.text(67, 72));
        s.length = c.real(74, 78, 0);
    }
}

void lex_crystal(Cursor& c, LexItem& item) {
    LexCrystal& k = item.emplace<LexCrystal>();
    k.cell.a = c.real(7, 15, 0);
    k.cell.b = c.real(16, 24, 0);
    k.cell.c = c.real(25, 33, 0);
    k.cell.alpha = c.real(34, 40, 0);
    k.cell.beta = c.real(41, 47, 0);
    k.cell.gamma = c.real(48, 54, 0);
    k.space_group = c.text(56, 66);
    // z runs from column 67 to the end of the line; a line shorter than 67 reads as z = 1 with no
    // warning.
    k.z = c.size() >= 67 ? c.uint_rest(67) : 1;
}

// Three 10-column rotation values and the translation at 46-55; columns 41-45 are skipped.
void lex_matrix_values(Cursor& c, std::array<double, 4>& v) {
    v[0] = c.real(11, 20, 0);
    v[1] = c.real(21, 30, 0);
    v[2] = c.real(31, 40, 0);
    v[3] = c.real(46, 55, 0);
}

void lex_master(Cursor& c, LexItem& item) {
    LexMaster& m = item.emplace<LexMaster>();
    std::uint64_t* fields[12] = {&m.num_remark, &m.zero,      &m.num_het,   &m.num_helix,
                                 &m.num_sheet,  &m.num_turn,  &m.num_site,  &m.num_xform,
                                 &m.num_coord,  &m.num_ter,   &m.num_conect, &m.num_seq};
    // Twelve 5-column counts starting at column 11, the last at 66-70, in the order of the fields
    // array.
    for (std::size_t i = 0; i < 12; ++i) *fields[i] = c.uint(11 + 5 * i, 15 + 5 * i);
}

// A number that does not parse gives an empty item and a warning. A number that parses but is not
// in the valid list is still kept, after a warning.
bool lex_remark(Cursor& c, const ReadOptions& options, LexItem& item, ErrorList& errors,
                std::size_t first_error) {
    // Free-text REMARK lines without a number, as simulation programs write them, carry
    // nothing that is kept.
    std::uint64_t number = 0;
    if (!parse_unsigned(c.text(8, 10), number)) {
        c.error(ErrorLevel::LooseWarning, "Remark type number invalid",
                "The remark-type-number is not valid, see wwPDB v3.30 for all valid numbers.", 8,
                10);
        item.emplace<LexEmpty>();
        return true;
    }
    if (!is_valid_remark_number(number))
        c.error(ErrorLevel::LooseWarning, "Remark type number invalid",
                "The remark-type-number is not valid, see wwPDB v3.30 for all valid numbers.", 8,
                10);
    std::string_view text;
    // Text starts at column 12, so a line of 11 bytes or fewer gives empty text.
    if (c.size() > 11) {
        if (options.level != StrictnessLevel::Loose &&
            trim_end_unicode(c.line()).size() > 80) {
            errors.resize(first_error);
            c.error(ErrorLevel::GeneralWarning, "Remark too long",
                    "The REMARK is too long, the max is 80 characters.", 81, c.size());
            return false;
        }
        text = trim_end_unicode(c.rest(12));
    }
    LexRemark& r = item.emplace<LexRemark>();
    r.number = number;
    r.text = text;
    return true;
}

// Compares exactly six bytes; callers pass a name of six bytes, which lex_pdb_line cuts only from
// lines longer than six.
bool name_is(std::string_view name, const char (&lit)[7]) {
    return std::memcmp(name.data(), lit, 6) == 0;
}

}  // namespace

// A linear scan of the remark numbers the code accepts.
bool is_valid_remark_number(std::uint64_t n) {
    static constexpr std::uint16_t kValid[] = {0,   1,   2,   3,   4,   5,   100, 200, 205,
                                               210, 215, 217, 230, 240, 245, 247, 250, 265,
                                               280, 285, 290, 300, 350, 375, 400, 450, 465,
                                               470, 475, 480, 500, 525, 600, 610, 615, 620,
                                               630, 650, 700, 800, 900, 999};
    for (std::uint16_t v : kValid)
        if (v == n) return true;
    return false;
}

// Blank or digit first: column 14 alone if it is a letter (" CA " gives "C", "1HB " gives "H").
// Four-character names starting with H give "H". Otherwise the two letters are taken when
// element_from_symbol returns non-zero for them, else the first letter only.
std::string_view element_from_name_columns(std::string_view cols) {
    char c13 = cols.size() > 0 ? cols[0] : ' ';
    char c14 = cols.size() > 1 ? cols[1] : ' ';
    if (c13 == ' ' || is_digit(c13)) return is_letter(c14) ? cols.substr(1, 1) : std::string_view();
    if (!is_letter(c13)) return {};
    // Hydrogens with four-character names start in column 13 ("HG11", "HD21").
    if ((c13 == 'H' || c13 == 'h') && cols.size() >= 4 && cols[1] != ' ' && cols[2] != ' ' &&
        cols[3] != ' ')
        return cols.substr(0, 1);
    if (is_letter(c14) && element_from_symbol(cols.substr(0, 2)) != 0) return cols.substr(0, 2);
    return cols.substr(0, 1);
}

// The whole line, with a 1-based line number and no highlight.
ErrorContext line_context(std::string_view line, std::size_t index) {
    ErrorContext ctx;
    ctx.text = std::string(line);
    ctx.first_line_number = static_cast<std::uint32_t>(index + 1);
    return ctx;
}

// Returns false only for a HEADER shorter than 66 bytes or a REMARK over the length limit outside
// Loose; every other path sets item and returns true.
bool lex_pdb_line(std::string_view line, std::size_t index, const ReadOptions& o, LexItem& item,
                  ErrorList& errors) {
    // Short lines are matched on their first three letters only; these short lines also keep the
    // six-byte reads of name_is below in range.
    if (line.size() <= 6) {
        if (line.size() >= 3 && line.compare(0, 3, "TER") == 0) item.emplace<LexTer>();
        else if (line.size() >= 3 && line.compare(0, 3, "END") == 0) item.emplace<LexEnd>();
        else item.emplace<LexEmpty>();
        return true;
    }
    Cursor c(line, index, errors);
    std::string_view name = line.substr(0, 6);
    // ATOM and HETATM are checked before only_atomic_coords, so they are lexed in both modes.
    if (name_is(name, "ATOM  ")) {
        if (o.read_atom) lex_atom(c, false, item);
        else item.emplace<LexEmpty>();
        return true;
    }
    if (name_is(name, "HETATM")) {
        if (o.read_hetatm) lex_atom(c, true, item);
        else item.emplace<LexEmpty>();
        return true;
    }
    // In this mode only model structure and termination records are kept; every other record,
    // REMARK and CRYST1 included, becomes LexEmpty.
    if (o.only_atomic_coords) {
        if (name_is(name, "MODEL ") && o.read_model) item.emplace<LexModel>().serial_number = c.uint_rest(7);
        else if (name_is(name, "ENDMDL")) item.emplace<LexEndModel>();
        else if (name_is(name, "TER   ")) item.emplace<LexTer>();
        else if (name_is(name, "END   ")) item.emplace<LexEnd>();
        else item.emplace<LexEmpty>();
        return true;
    }
    // Lets lex_remark take back the errors this line adds.
    const std::size_t first_error = errors.size();
    switch (name[0]) {
        case 'A':
            if (name_is(name, "ANISOU")) {
                if (o.read_anisou) lex_anisou(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            break;
        case 'C':
            if (name_is(name, "CRYST1")) {
                if (o.read_cryst1) lex_crystal(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            break;
        case 'D':
            if (name_is(name, "DBREF ")) {
                if (o.read_dbref) lex_dbref(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            if (name_is(name, "DBREF1")) {
                if (o.read_dbref1) lex_dbref1(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            if (name_is(name, "DBREF2")) {
                if (o.read_dbref2) lex_dbref2(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            break;
        case 'E':
            if (name_is(name, "ENDMDL")) {
                item.emplace<LexEndModel>();
                return true;
            }
            if (name_is(name, "END   ")) {
                item.emplace<LexEnd>();
                return true;
            }
            break;
        case 'H':
            if (name_is(name, "HEADER")) {
                if (!o.read_header) {
                    item.emplace<LexEmpty>();
                    return true;
                }
                // A short HEADER gets a warning and returns false with item unchanged; otherwise
                // the identifier is columns 63-66.
                if (line.size() < 66) {
                    c.error(ErrorLevel::LooseWarning, "Header too short",
                            "The HEADER is too short, the min is 66 characters.", 12,
                            line.size());
                    return false;
                }
                item.emplace<LexHeader>().identifier = line.substr(62, 4);
                return true;
            }
            break;
        case 'M':
            if (name_is(name, "MODEL ")) {
                if (o.read_model) item.emplace<LexModel>().serial_number = c.uint_rest(7);
                else item.emplace<LexEmpty>();
                return true;
            }
            if (name_is(name, "MASTER")) {
                if (o.read_master) lex_master(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            if (name_is(name, "MODRES")) {
                if (o.read_modres) lex_modres(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            // The row comes from the sixth character, '1'..'3' giving 0..2, and each row has its
            // own read option.
            if (name.compare(0, 5, "MTRIX") == 0 && name[5] >= '1' && name[5] <= '3') {
                int row = name[5] - '1';
                bool on = row == 0 ? o.read_mtrix1 : row == 1 ? o.read_mtrix2 : o.read_mtrix3;
                if (!on) {
                    item.emplace<LexEmpty>();
                    return true;
                }
                LexMtrix& m = item.emplace<LexMtrix>();
                m.row = row;
                m.serial_number = c.uint(8, 10);
                lex_matrix_values(c, m.values);
                // given is true only when column 60 holds '1'.
                m.given = line.size() >= 60 && line[59] == '1';
                return true;
            }
            break;
        case 'O':
            if (name.compare(0, 5, "ORIGX") == 0 && name[5] >= '1' && name[5] <= '3') {
                int row = name[5] - '1';
                bool on = row == 0 ? o.read_origx1 : row == 1 ? o.read_origx2 : o.read_origx3;
                if (!on) {
                    item.emplace<LexEmpty>();
                    return true;
                }
                LexOrigx& m = item.emplace<LexOrigx>();
                m.row = row;
                lex_matrix_values(c, m.values);
                return true;
            }
            break;
        case 'R':
            if (name_is(name, "REMARK")) {
                if (!o.read_remark) {
                    item.emplace<LexEmpty>();
                    return true;
                }
                return lex_remark(c, o, item, errors, first_error);
            }
            break;
        case 'S':
            if (name.compare(0, 5, "SCALE") == 0 && name[5] >= '1' && name[5] <= '3') {
                int row = name[5] - '1';
                bool on = row == 0 ? o.read_scale1 : row == 1 ? o.read_scale2 : o.read_scale3;
                if (!on) {
                    item.emplace<LexEmpty>();
                    return true;
                }
                LexScale& m = item.emplace<LexScale>();
                m.row = row;
                lex_matrix_values(c, m.values);
                return true;
            }
            if (name_is(name, "SEQRES")) {
                if (o.read_seqres) lex_seqres(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            if (name_is(name, "SEQADV")) {
                if (o.read_seqadv) lex_seqadv(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            if (name_is(name, "SSBOND")) {
                if (o.read_ssbond) lex_ssbond(c, item);
                else item.emplace<LexEmpty>();
                return true;
            }
            break;
        case 'T':
            if (name_is(name, "TER   ")) {
                item.emplace<LexTer>();
                return true;
            }
            break;
        default:
            break;
    }
    // Unknown record names become LexEmpty without any error.
    item.emplace<LexEmpty>();
    return true;
}

}  // namespace brelix::pdb
