// The PDB lexer's record table, field rules and error records (the records that the
// Python layer cannot show: annotations, matrices, MASTER, CRYST1, defaults of bad fields).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "brelix/pdb_lexer.hpp"

using namespace brelix;
using namespace brelix::pdb;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;

namespace {

// Holds the line through a unique_ptr so its buffer keeps its address when a Lexed is returned
// from lex; moving a short std::string can copy its characters elsewhere and leave the item's
// views dangling.
struct Lexed {
    std::unique_ptr<std::string> line;  // the item's texts are views into it
    // Holds the lexer's return value, which is false when no item was produced, as for an
    // over-long strict REMARK or a short HEADER.
    bool made = false;
    LexItem item;
    ErrorList errors;
};

Lexed lex(const std::string& line, ReadOptions o = {}) {
    Lexed r;
    r.line = std::make_unique<std::string>(line);
    r.made = lex_pdb_line(*r.line, 4, o, r.item, r.errors);
    return r;
}

// Puts text at 1-based column `col` of a blank line of `width` columns.
std::string at(std::string line, std::size_t col, const std::string& text) {
    // Pads with spaces only when the text would run past the end; at(kAtom, 79, "2+") on the
    // 80-column kAtom replaces columns 79 and 80 without padding.
    if (line.size() < col - 1 + text.size()) line.resize(col - 1 + text.size(), ' ');
    line.replace(col - 1, text.size(), text);
    return line;
}

// An 80-column ATOM line whose element columns hold " C" and whose charge columns are blank.
const std::string kAtom =
    "ATOM      1  CA  ALA A   1      11.104   6.134  -6.504  1.00 17.53           C  ";

}  // namespace

TEST(PdbLexer, AtomFields) {
    // Sets altloc B in column 17, insertion code x in column 27 and charge 2+ in columns 79–80.
    auto r = lex(at(at(at(kAtom, 17, "B"), 27, "x"), 79, "2+"));
    ASSERT_TRUE(r.made);
    ASSERT_TRUE(r.errors.empty());
    const auto& a = std::get<LexAtom>(r.item);
    EXPECT_EQ(a.serial_number, 1u);
    EXPECT_EQ(a.name, "CA");
    EXPECT_EQ(a.alternative_location, 'B');
    EXPECT_EQ(a.residue_name, "ALA");
    EXPECT_EQ(a.chain, 'A');
    EXPECT_EQ(a.residue_serial_number, 1);
    // The insertion code keeps its lowercase.
    EXPECT_EQ(a.insertion_code, 'x');
    EXPECT_EQ(a.x, 11.104);
    EXPECT_EQ(a.y, 6.134);
    EXPECT_EQ(a.z, -6.504);
    EXPECT_EQ(a.occupancy, 1.0);
    EXPECT_EQ(a.b_factor, 17.53);
    EXPECT_EQ(a.element, "C");
    EXPECT_EQ(a.charge, 2);
    EXPECT_FALSE(a.hetero);
    // Only the record name differs, and it alone sets hetero.
    auto h = lex("HETATM" + kAtom.substr(6));
    EXPECT_TRUE(std::get<LexAtom>(h.item).hetero);
}

TEST(PdbLexer, BadFieldsTakeDefaultsAndReportInFieldOrder) {
    // x gets "abc", occupancy goes blank, the B factor gets "?", and the serial becomes "  -12".
    std::string line = at(at(at(kAtom, 31, "  abc   "), 55, "      "), 61, "  ?   ");
    line = at(line, 7, "  -12");
    auto r = lex(line);
    ASSERT_TRUE(r.made);
    const auto& a = std::get<LexAtom>(r.item);
    // Each bad field falls back to its default: 0 for x, the B factor and the serial, 1.0 for
    // occupancy.
    EXPECT_EQ(a.x, 0.0);
    EXPECT_EQ(a.occupancy, 1.0);
    EXPECT_EQ(a.b_factor, 0.0);
    EXPECT_EQ(a.serial_number, 0u);
    // The four errors come in the order x, occupancy, B factor, serial, although the serial field
    // sits leftmost on the line.
    ASSERT_EQ(r.errors.size(), 4u);
    for (int i : {0, 2}) {
        EXPECT_EQ(r.errors[i].level, ErrorLevel::InvalidatingError);
        EXPECT_EQ(r.errors[i].short_description, "Invalid data in field");
        EXPECT_EQ(r.errors[i].long_description, "The text presented is not of the right kind (real).");
    }
    // A blank occupancy is the default with a warning the Loose level lets through.
    EXPECT_EQ(r.errors[1].level, ErrorLevel::LooseWarning);
    EXPECT_EQ(r.errors[1].short_description, "Blank field");
    EXPECT_EQ(r.errors[1].long_description,
              "The occupancy field is blank, it is read as its default.");
    EXPECT_EQ(r.errors[3].short_description, "Invalid number format");
    EXPECT_EQ(r.errors[3].long_description, "Could not parse number: No digits found");
    // Context: the line, its 1-based number, a highlight over the field.
    const auto& ctx = r.errors[0].contexts.at(0);
    EXPECT_EQ(ctx.text, line);
    EXPECT_EQ(ctx.first_line_number, 5u);
    ASSERT_EQ(ctx.highlights.size(), 1u);
    // Highlight starts are 0-based, so start 30 with length 8 covers columns 31–38, the x field.
    EXPECT_EQ(ctx.highlights[0].start, 30u);
    EXPECT_EQ(ctx.highlights[0].length, 8u);
    // Start 6 with length 5 covers the serial's columns 7–11.
    EXPECT_EQ(r.errors[3].contexts[0].highlights[0].start, 6u);
    EXPECT_EQ(r.errors[3].contexts[0].highlights[0].length, 5u);
}

TEST(PdbLexer, SerialRule) {
    // In serial columns 7–11, leading zeros are accepted and digits are read up to the first
    // non-digit, so 12A45 gives 12. A blank field, a minus sign (even -0) or a plus sign gives 0
    // with an error.
    struct Case {
        const char* field;
        std::uint64_t serial;
        bool error;
    } cases[] = {{"  12 ", 12, false}, {"00007", 7, false}, {"12A45", 12, false},
                 {"99999", 99999, false}, {"     ", 0, true}, {"  -12", 0, true},
                 {"   -0", 0, true}, {" +5  ", 0, true}};
    for (const Case& c : cases) {
        auto r = lex(at(kAtom, 7, c.field));
        EXPECT_EQ(std::get<LexAtom>(r.item).serial_number, c.serial) << c.field;
        EXPECT_EQ(!r.errors.empty(), c.error) << c.field;
    }
}

TEST(PdbLexer, ChargeRule) {
    // In charge columns 79–80, sign-first forms keep their value with only a Loose warning.
    // Non-numeric or unsigned forms give 0 with an invalidating error.
    struct Case {
        const char* cols;
        std::int64_t charge;
        const char* error;  // long-description fragment, or nullptr
    } cases[] = {{"  ", 0, nullptr},          {"2+", 2, nullptr},
                 {"1-", -1, nullptr},         {"+2", 2, "written sign first"},
                 {"-1", -1, "written sign first"}, {"+0", 0, "written sign first"},
                 {"+x", 0, "not numeric"},
                 {" 2", 0, "not numeric"},    {"2x", 0, "not properly signed"},
                 {"2 ", 0, "not properly signed"}};
    for (const Case& c : cases) {
        auto r = lex(at(kAtom, 79, c.cols));
        EXPECT_EQ(std::get<LexAtom>(r.item).charge, c.charge) << c.cols;
        if (!c.error) {
            EXPECT_TRUE(r.errors.empty()) << c.cols;
            continue;
        }
        ASSERT_EQ(r.errors.size(), 1u) << c.cols;
        EXPECT_EQ(r.errors[0].short_description, "Atom charge is not correct");
        EXPECT_NE(r.errors[0].long_description.find(c.error), std::string::npos);
        const bool sign_first = std::string(c.error) == "written sign first";
        EXPECT_EQ(r.errors[0].level,
                  sign_first ? ErrorLevel::LooseWarning : ErrorLevel::InvalidatingError);
        const auto& hl = r.errors[0].contexts[0].highlights[0];
        // The highlight falls on column 80 (start 79) when the sign is wrong, on column 79 (start
        // 78) when the digit is, and spans both columns for sign-first charges.
        EXPECT_EQ(hl.start, std::string(c.error) == "not properly signed" ? 79u : 78u);
        EXPECT_EQ(hl.length, sign_first ? 2u : 1u);
    }
}

// Lines with trailing blanks removed read as if padded to 80 columns.
TEST(PdbLexer, RightTrimmedLinesReadAsPadded) {
    // Blanking the element columns lets the trim reach back to the B factor's end at column 66.
    std::string full = at(kAtom, 77, "  ");  // blank element columns
    std::string trimmed = full.substr(0, full.find_last_not_of(' ') + 1);
    ASSERT_EQ(trimmed.size(), 66u);
    auto a = lex(full), b = lex(trimmed);
    EXPECT_TRUE(a.errors.empty());
    EXPECT_TRUE(b.errors.empty());
    // With no element columns the element is taken from the name columns, and the absent segment
    // reads as empty.
    EXPECT_EQ(std::get<LexAtom>(b.item).element, "C");  // from " CA "
    EXPECT_EQ(std::get<LexAtom>(b.item).segment, "");
    // A line cut after the coordinates: occupancy and B factor are blank fields.
    auto c = lex(kAtom.substr(0, 54));
    // Cut after column 54, both the occupancy and the B factor are blank fields, each with its own
    // warning.
    ASSERT_EQ(c.errors.size(), 2u);
    EXPECT_EQ(c.errors[0].short_description, "Blank field");
    EXPECT_EQ(c.errors[0].level, ErrorLevel::LooseWarning);
    EXPECT_NE(c.errors[1].long_description.find("B factor"), std::string::npos);
    // The highlight starts at 0-based 54, the occupancy's column 55, which lies beyond the line's
    // end, so the missing columns are treated as present and blank.
    EXPECT_EQ(c.errors[0].contexts[0].highlights[0].start, 54u);
    EXPECT_EQ(std::get<LexAtom>(c.item).occupancy, 1.0);
    // A one-digit charge in column 79 of a 79-column line is an unsigned charge.
    auto d = lex(at(kAtom, 79, "2"));
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_NE(d.errors[0].long_description.find("not properly signed"), std::string::npos);
}

TEST(PdbLexer, ElementFromNameColumnsWhenElementBlank) {
    // With columns 77–78 blank the element comes from name columns 13–16. A name starting with a
    // blank or a digit gives one letter, and CA, HG, FE and CL starting in column 13 give two, yet
    // HG11 and OXT give one; a name of blanks, a digit alone, or one starting with * gives none.
    struct Case {
        const char* name;
        const char* element;
    } cases[] = {{" CA ", "C"}, {"CA  ", "CA"}, {" HG1", "H"}, {"1HB ", "H"},  {"HG11", "H"},
                 {"HG  ", "HG"}, {"FE  ", "FE"}, {" N  ", "N"},  {"OXT ", "O"}, {"CL1 ", "CL"},
                 {" 1  ", ""},  {"    ", ""},   {"*C1 ", ""},   {"C1' ", "C"}};
    for (const Case& c : cases) {
        auto r = lex(at(at(kAtom, 13, c.name), 77, "  "));
        EXPECT_EQ(std::get<LexAtom>(r.item).element, c.element) << c.name;
    }
    // Element columns, when given, win.
    auto r = lex(at(at(kAtom, 13, "CA  "), 77, " C"));
    EXPECT_EQ(std::get<LexAtom>(r.item).element, "C");
}

TEST(PdbLexer, Dispatch) {
    // kind returns the variant index; index 0 is taken to be the empty item that every ignored
    // line yields.
    auto kind = [](const std::string& line, ReadOptions o = {}) { return lex(line, o).item.index(); };
    constexpr auto kEmpty = 0u;
    EXPECT_TRUE(std::holds_alternative<LexTer>(lex("TER").item));
    EXPECT_TRUE(std::holds_alternative<LexEnd>(lex("END").item));
    // A bare END and a bare six-column ENDMDL both give LexEnd, while ENDMDL followed by blanks
    // gives LexEndModel.
    EXPECT_TRUE(std::holds_alternative<LexEnd>(lex("ENDMDL").item));
    EXPECT_TRUE(std::holds_alternative<LexEndModel>(lex("ENDMDL    ").item));
    EXPECT_TRUE(std::holds_alternative<LexTer>(lex("TER       2      ALA A   1").item));
    // A bare MODEL, a wrongly padded or lowercase record name, an unknown name and a non-ASCII
    // name all give the empty item.
    EXPECT_EQ(kind("MODEL"), kEmpty);
    EXPECT_EQ(kind("ATOM 1" + kAtom.substr(6)), kEmpty);
    EXPECT_EQ(kind("atom  " + kAtom.substr(6)), kEmpty);
    EXPECT_EQ(kind("FOOBAR 1 2 3"), kEmpty);
    EXPECT_EQ(kind("AT\xc3\x93M  123"), kEmpty);

    ReadOptions no_atom;
    no_atom.read_atom = false;
    no_atom.only_atomic_coords = true;
    EXPECT_EQ(kind(kAtom, no_atom), kEmpty);
    ReadOptions coords;
    coords.only_atomic_coords = true;
    // only_atomic_coords drops CRYST1, REMARK and ANISOU but still lets MODEL through.
    EXPECT_EQ(kind("CRYST1   10.000   10.000   10.000  90.00  90.00  90.00 P 1           1", coords), kEmpty);
    EXPECT_EQ(kind("REMARK   2 RESOLUTION.", coords), kEmpty);
    EXPECT_EQ(kind("ANISOU" + kAtom.substr(6), coords), kEmpty);
    EXPECT_TRUE(std::holds_alternative<LexModel>(lex("MODEL        3", coords).item));
    coords.read_hetatm = false;
    EXPECT_EQ(kind("HETATM" + kAtom.substr(6), coords), kEmpty);
    ReadOptions no_cryst;
    // read_cryst1 off drops CRYST1 even without only_atomic_coords.
    no_cryst.read_cryst1 = false;
    EXPECT_EQ(kind("CRYST1   10.000   10.000   10.000  90.00  90.00  90.00 P 1", no_cryst), kEmpty);
}

TEST(PdbLexer, Remark) {
    ReadOptions strict;
    strict.level = StrictnessLevel::Strict;
    ReadOptions loose;
    std::string r2 = "REMARK   2 " + std::string(75, 'x');  // 86 columns
    // At the Strict level a REMARK past 80 columns gives no item and one general warning
    // highlighting columns 81–86.
    auto a = lex(r2, strict);
    EXPECT_FALSE(a.made);
    ASSERT_EQ(a.errors.size(), 1u);
    EXPECT_EQ(a.errors[0].level, ErrorLevel::GeneralWarning);
    EXPECT_EQ(a.errors[0].short_description, "Remark too long");
    EXPECT_EQ(a.errors[0].contexts[0].highlights[0].start, 80u);
    EXPECT_EQ(a.errors[0].contexts[0].highlights[0].length, 6u);
    // Default options accept the same line and keep all 75 characters of text.
    auto b = lex(r2, loose);
    ASSERT_TRUE(b.made);
    EXPECT_EQ(std::get<LexRemark>(b.item).text.size(), 75u);
    // Exactly 80 columns followed by blanks and a tab passes even at Strict, so trailing
    // whitespace does not count toward the limit.
    auto c = lex("REMARK   2 " + std::string(69, 'x') + "   \t", strict);  // 80 + trailing space
    EXPECT_TRUE(c.made);
    // The number 42 and the trimmed text are read, and a Loose warning about the type number comes
    // with them.
    auto d = lex("REMARK  42 text  ");
    ASSERT_TRUE(d.made);
    EXPECT_EQ(std::get<LexRemark>(d.item).number, 42u);
    EXPECT_EQ(std::get<LexRemark>(d.item).text, "text");
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_EQ(d.errors[0].level, ErrorLevel::LooseWarning);
    EXPECT_EQ(d.errors[0].short_description, "Remark type number invalid");
    // Without a number the REMARK is free text that is dropped, with a warning only.
    for (const char* line : {"REMARK abc   leading kept", "REMARK    THIS IS A SIMULATION BOX"}) {
        auto e = lex(line);
        ASSERT_EQ(e.errors.size(), 1u) << line;
        EXPECT_EQ(e.errors[0].level, ErrorLevel::LooseWarning);
        EXPECT_EQ(e.errors[0].short_description, "Remark type number invalid");
        EXPECT_TRUE(std::holds_alternative<LexEmpty>(e.item));
    }
    // A numbered REMARK with nothing after the number gives empty text.
    EXPECT_EQ(std::get<LexRemark>(lex("REMARK 350").item).text, "");
}

TEST(PdbLexer, Header) {
    std::string h = "HEADER    HYDROLASE                               19-MAY-97   1AKI";
    // 66 columns is the minimum length; the identifier sits in columns 63–66.
    ASSERT_EQ(h.size(), 66u);
    auto a = lex(h);
    ASSERT_TRUE(a.made);
    EXPECT_EQ(std::get<LexHeader>(a.item).identifier, "1AKI");
    // One column short gives no item and one Loose warning.
    auto b = lex(h.substr(0, 65));
    EXPECT_FALSE(b.made);
    ASSERT_EQ(b.errors.size(), 1u);
    EXPECT_EQ(b.errors[0].level, ErrorLevel::LooseWarning);
    EXPECT_EQ(b.errors[0].short_description, "Header too short");
    EXPECT_EQ(b.errors[0].long_description, "The HEADER is too short, the min is 66 characters.");
    EXPECT_EQ(b.errors[0].contexts[0].highlights[0].start, 11u);
    auto c = lex("HEADER");  // six bytes: nothing to read
    EXPECT_TRUE(c.made);
    EXPECT_TRUE(std::holds_alternative<LexEmpty>(c.item));
}

TEST(PdbLexer, Crystal) {
    std::string base = "CRYST1   52.000   58.600   61.900  90.00  91.00  92.00";
    // Without space group and Z columns the space group is empty and Z defaults to 1.
    auto a = lex(base);
    const auto& k = std::get<LexCrystal>(a.item);
    EXPECT_TRUE(a.errors.empty());
    EXPECT_EQ(k.cell.a, 52.0);
    EXPECT_EQ(k.cell.gamma, 92.0);
    EXPECT_EQ(k.space_group, "");
    EXPECT_EQ(k.z, 1u);
    auto b = lex(base + " P 21 21 21    4");
    // The space group is trimmed of its trailing blanks, and Z is read from the columns after it.
    EXPECT_EQ(std::get<LexCrystal>(b.item).space_group, "P 21 21 21");
    EXPECT_EQ(std::get<LexCrystal>(b.item).z, 4u);
}

TEST(PdbLexer, Matrices) {
    auto s = lex("SCALE2      0.000000  0.017065  0.000000        0.00000");
    const auto& sc = std::get<LexScale>(s.item);
    // The row is 0-based from the record's digit, so SCALE2 is row 1 and ORIGX3 below is row 2.
    EXPECT_EQ(sc.row, 1);
    EXPECT_EQ(sc.values[1], 0.017065);
    EXPECT_TRUE(s.errors.empty());
    auto o = lex("ORIGX3      0.000000  0.000000  1.000000        0.00000");
    EXPECT_EQ(std::get<LexOrigx>(o.item).row, 2);
    auto m = lex("MTRIX1   1 -0.500000 -0.866025  0.000000        1.00000    1");
    const auto& mt = std::get<LexMtrix>(m.item);
    EXPECT_EQ(mt.serial_number, 1u);
    EXPECT_EQ(mt.values[0], -0.5);
    EXPECT_EQ(mt.values[3], 1.0);
    // given follows the 1 at the end of the line; without it, given is false.
    EXPECT_TRUE(mt.given);
    auto n = lex("MTRIX1   2 -0.500000 -0.866025  0.000000        1.00000");
    EXPECT_FALSE(std::get<LexMtrix>(n.item).given);
    ReadOptions off;
    off.read_scale2 = false;
    // With read_scale2 off the SCALE2 line gives the empty item.
    EXPECT_EQ(lex("SCALE2      0.000000  0.017065  0.000000        0.00000", off).item.index(), 0u);
}

TEST(PdbLexer, ModelAndMaster) {
    EXPECT_EQ(std::get<LexModel>(lex("MODEL        7").item).serial_number, 7u);
    auto m = lex("MASTER      240    1    1    4    5    6    7    8 1079    1  479   11");
    // Each count is read from its own column; zero receives the 1 written in its column, and
    // num_seq comes from the last field.
    const auto& ms = std::get<LexMaster>(m.item);
    EXPECT_TRUE(m.errors.empty());
    EXPECT_EQ(ms.num_remark, 240u);
    EXPECT_EQ(ms.zero, 1u);
    EXPECT_EQ(ms.num_xform, 8u);
    EXPECT_EQ(ms.num_coord, 1079u);
    EXPECT_EQ(ms.num_seq, 11u);
}

TEST(PdbLexer, AnisouScaledSymmetricMatrix) {
    // Each integer is divided by 10000 into a symmetric 3x3 matrix: 100, 200 and 300 fill the
    // diagonal, and -40, 50 and 60 fill [0][1], [0][2] and [1][2] along with their mirrors.
    std::string line =
        "ANISOU    1  N   LYS A   1      100    200    300    -40     50     60       N  ";
    auto r = lex(line);
    ASSERT_TRUE(r.errors.empty());
    const auto& an = std::get<LexAnisou>(r.item);
    EXPECT_EQ(an.factors[0][0], 0.01);
    EXPECT_EQ(an.factors[1][1], 0.02);
    EXPECT_EQ(an.factors[2][2], 0.03);
    EXPECT_EQ(an.factors[0][1], -0.004);
    EXPECT_EQ(an.factors[1][0], -0.004);
    EXPECT_EQ(an.factors[0][2], 0.005);
    EXPECT_EQ(an.factors[1][2], 0.006);
    // The atom part is read from the same columns as on an ATOM line.
    EXPECT_EQ(an.atom.serial_number, 1u);
    EXPECT_EQ(an.atom.name, "N");
}

TEST(PdbLexer, SequenceRecords) {
    auto s = lex("SEQRES   1 A    3  MET ALA GLY");
    const auto& sq = std::get<LexSeqres>(s.item);
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(sq.serial_number, 1u);
    EXPECT_EQ(sq.chain, 'A');
    EXPECT_EQ(sq.residue_count, 3u);
    EXPECT_EQ(sq.names, (std::vector<std::string>{"MET", "ALA", "GLY"}));
    auto n = lex("SEQRES   1 B    4    A   U       G");
    // Names keep their leading blanks, and reading stops at the first blank slot, so the G after
    // the empty third slot is dropped although the count says 4.
    EXPECT_EQ(std::get<LexSeqres>(n.item).names, (std::vector<std::string>{"  A", "  U"}));

    auto d = lex("DBREF  1AKI A    1   129  UNP    P00698   LYSC_CHICK      19    147             ");
    const auto& db = std::get<LexDbref>(d.item);
    EXPECT_TRUE(d.errors.empty());
    // DBREF keeps the chain as a string, unlike the char used by SEQRES and MODRES.
    EXPECT_EQ(db.chain, "A");
    EXPECT_EQ(db.seq_begin, 1);
    EXPECT_EQ(db.seq_end, 129);
    EXPECT_EQ(db.database_name, "UNP");
    EXPECT_EQ(db.database_accession, "P00698");
    EXPECT_EQ(db.database_id_code, "LYSC_CHICK");
    EXPECT_EQ(db.db_seq_begin, 19);
    EXPECT_EQ(db.db_seq_end, 147);
    EXPECT_FALSE(db.begin_insertion);

    auto d1 = lex("DBREF1 1ABC A   61   322  GB                   AE017221            ");
    EXPECT_EQ(std::get<LexDbref1>(d1.item).database_id_code, "AE017221");
    auto d2 = lex("DBREF2 1ABC A     46197919                      1534489     1537377             ");
    const auto& db2 = std::get<LexDbref2>(d2.item);
    EXPECT_EQ(db2.database_accession, "46197919");
    EXPECT_EQ(db2.db_seq_begin, 1534489);
    EXPECT_EQ(db2.db_seq_end, 1537377);

    auto a = lex("SEQADV 3ABC MET A   -1  UNP  P12345              EXPRESSION TAG");
    const auto& adv = std::get<LexSeqadv>(a.item);
    EXPECT_EQ(adv.residue_name, "MET");
    EXPECT_EQ(adv.sequence_number, -1);
    // Blank database residue columns leave database_residue empty, and the negative sequence
    // number is read as written.
    EXPECT_FALSE(adv.database_residue);
    EXPECT_EQ(adv.comment, "EXPRESSION TAG");
    auto a2 = lex("SEQADV 1ABC GLY A   12  UNP  P12345    ALA    12 ENGINEERED MUTATION");
    ASSERT_TRUE(std::get<LexSeqadv>(a2.item).database_residue);
    EXPECT_EQ(*std::get<LexSeqadv>(a2.item).database_residue, std::make_pair(std::string("ALA"), std::int64_t{12}));

    auto mr = lex("MODRES 1ABC MSE A   15  MET  SELENOMETHIONINE");
    const auto& mo = std::get<LexModres>(mr.item);
    EXPECT_EQ(mo.residue_name, "MSE");
    EXPECT_EQ(mo.chain, 'A');
    EXPECT_EQ(mo.sequence_number, 15);
    EXPECT_EQ(mo.standard_residue_name, "MET");
    EXPECT_EQ(mo.comment, "SELENOMETHIONINE");

    auto ss = lex("SSBOND   1 CYS A    6    CYS A  127                          1555   1555  2.03  ");
    const auto& sb = std::get<LexSSBond>(ss.item);
    EXPECT_TRUE(ss.errors.empty());
    EXPECT_EQ(sb.first.sequence_number, 6);
    EXPECT_EQ(sb.second.residue_name, "CYS");
    EXPECT_EQ(sb.second.sequence_number, 127);
    // The symmetry operator is kept as text and the length as a number.
    EXPECT_EQ(sb.symmetry1, "1555");
    EXPECT_EQ(sb.length, 2.03);
    auto short_ss = lex("SSBOND   1 CYS A    6    CYS A  127");
    // A line ending after the second residue has no length and still produces no error.
    EXPECT_FALSE(std::get<LexSSBond>(short_ss.item).length);
    EXPECT_TRUE(short_ss.errors.empty());
}

TEST(PdbLexer, NonAsciiNeverStops) {
    // Columns cutting through multi-byte characters.
    std::string line = kAtom;
    // A two-byte character replaces columns 13–14, and a three-byte character is split, with its
    // first two bytes at columns 62–63 and its last byte after column 80.
    line.replace(12, 2, "\xc3\xa9");
    line.replace(61, 2, "\xe2\x82");
    auto r = lex(line + "\xac");
    // The lexer still produces an item and reports at least one error.
    EXPECT_TRUE(r.made);
    EXPECT_FALSE(r.errors.empty());
}
