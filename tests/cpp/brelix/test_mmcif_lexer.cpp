/*
 * Table-driven tests of `lex_mmcif`. The `show` overloads render values, single items and loops as
 * compact text, and `lex` renders a whole block, or "!" plus the error's short description, so
 * each case is one string comparison. The cases cover block opening, quoting, text fields,
 * reserved words, numbers with uncertainty, loops, top-level errors and save frames. A second test
 * checks the long message counting leftover loop values.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "brelix/mmcif.hpp"

using namespace brelix::mmcif;

namespace {

// Renders '.' and '?' as themselves and text as T<...>. Any numeric kind falls through to N
// followed by the number, with the uncertainty appended in parentheses when present.
std::string show(const Value& v) {
    switch (v.kind) {
        case ValueKind::Inapplicable: return ".";
        case ValueKind::Unknown: return "?";
        case ValueKind::Text: return "T<" + std::string(v.text) + ">";
        default: break;
    }
    char buf[64];
    // to_chars without a precision writes the shortest text that reads back to the same double, so
    // 27.340 shows as 27.34 and -0 keeps its sign.
    auto r = std::to_chars(buf, buf + sizeof buf, v.number);
    std::string s = "N" + std::string(buf, r.ptr);
    if (v.kind == ValueKind::NumericWithUncertainty) s += "(" + std::to_string(v.uncertainty) + ")";
    return s;
}

std::string show(const Single& s) { return "_" + std::string(s.name) + "=" + show(s.value); }
// Header names follow "loop[". The first row is introduced by ':' and each later row by '|', e.g.
// loop[a,b]:N1,N2|N3,N4.
std::string show(const Loop& l) {
    std::string out = "loop[";
    for (std::size_t i = 0; i < l.names.size(); ++i) out += (i ? "," : "") + std::string(l.names[i]);
    out += "]";
    for (std::size_t r = 0; r < l.row_count(); ++r) {
        out += r ? "|" : ":";
        for (std::size_t i = 0; i < l.names.size(); ++i) out += (i ? "," : "") + show(l.row(r)[i]);
    }
    return out;
}

// A compact text of the whole block, or "!" and the short description of the error.
std::string lex(std::string_view text) {
    auto r = lex_mmcif(text);
    // On a lexer error, only the short description is compared, prefixed by '!'.
    if (auto* e = std::get_if<diagnostics::StructureError>(&r)) return "!" + e->short_description;
    const DataBlock& b = std::get<DataBlock>(r);
    std::string out = "data_" + std::string(b.name);
    for (const DataItem& item : b.items) {
        out += " ";
        if (auto* s = std::get_if<Single>(&item)) out += show(*s);
        else if (auto* l = std::get_if<Loop>(&item)) out += show(*l);
        else {
            // Neither a Single nor a Loop, so the item must be a save frame; its items are shown
            // inside braces.
            const auto& f = std::get<SaveFrame>(item);
            out += "save_" + std::string(f.name) + "{";
            for (std::size_t i = 0; i < f.items.size(); ++i) {
                out += i ? " " : "";
                // The generic lambda picks the Single or Loop overload of `show` for each
                // save-frame item.
                std::visit([&](const auto& x) { out += show(x); }, f.items[i]);
            }
            out += "}";
        }
    }
    return out;
}

struct Case {
    const char* text;
    const char* expected;
};

}  // namespace

TEST(MmcifLexer, Cases) {
    // The cases show several rules. "data_" and "save_" match in any case. A quote only closes
    // when whitespace or the end follows it, so 'O'Brien' reads as O'Brien and '' inside a value
    // is not an escape. A text field ends at a line starting with ';'. "1e+" reads as 1, but "1e"
    // stays text. An uncertainty beyond 32 bits turns the value into text, while exponents beyond
    // 32 bits become inf or 0.
    const Case cases[] = {
        // block opening
        {"# head\n\n  # more\ndata_x\n_a 1", "data_x _a=N1"},
        {"DATA_1abc", "data_1abc"},
        {"Data_x _a 1", "data_x _a=N1"},
        {"data_\n_a 1", "data_ _a=N1"},
        {"data_x # only a comment\n#", "data_x"},
        {"", "!Data Block not opened"},
        {"_a 1", "!Data Block not opened"},
        {"\xEF\xBB\xBF" "data_x", "!Data Block not opened"},
        {"\fdata_x", "!Data Block not opened"},
        // values
        {"data_x _cell.length_a 10.5", "data_x _cell.length_a=N10.5"},
        {"data_x _x '10.5'", "data_x _x=T<10.5>"},
        {"data_x _x \"a b\"", "data_x _x=T<a b>"},
        {"data_x _x ''", "data_x _x=T<>"},
        {"data_x _x 'O'Brien'", "data_x _x=T<O'Brien>"},
        {"data_x _x 'it''s' _y 2", "data_x _x=T<it''s> _y=N2"},
        {"data_x _x \"say \"hi\"\"\n_y 2", "data_x _x=T<say \"hi\"> _y=N2"},
        {"data_x _x 'abc'def", "!No valid Value"},
        {"data_x _x 'abc\n'", "!No valid Value"},
        {"data_x _x x'y#z", "data_x _x=T<x'y#z>"},
        {"data_x _x . _y ?", "data_x _x=. _y=?"},
        {"data_x _x .x _y ?x", "data_x _x=T<.x> _y=T<?x>"},
        {"data_x _x ;x", "data_x _x=T<;x>"},
        {"data_x _x\n;line1\nline2\n;", "data_x _x=T<line1\nline2\n>"},
        {"data_x _x\r\n;a\r\nb\r\n;", "data_x _x=T<a\r\nb\r\n>"},
        {"data_x _x\n;a\n\r;", "data_x _x=T<a\n\r>"},
        {"data_x _x\n;a;b\n;_y 1", "data_x _x=T<a;b\n> _y=N1"},
        {"data_x _x\n;abc\n", "!No valid Value"},
        {"data_x _x", "!No valid Value"},
        {"data_x _x data_y", "!No valid Value"},
        {"data_x _x Loop_1", "!No valid Value"},
        {"data_x _x save_me", "!No valid Value"},
        {"data_x _x _y", "!No valid Value"},
        {"data_x _x #c\n 5", "data_x _x=N5"},
        {"data_x _ 5", "data_x _=N5"},
        {"data_x _a '\xC3\x85ngstr\xC3\xB6m' _b x\xC3\x85", "data_x _a=T<\xC3\x85ngstr\xC3\xB6m> _b=T<x\xC3\x85>"},
        {"data_x _a \xC3\x85x", "!No valid Value"},
        {"data_x _a $x", "!No valid Value"},
        // numbers
        {"data_x _a .5 _b -.5 _c +2 _d 5.", "data_x _a=N0.5 _b=N-0.5 _c=N2 _d=N5"},
        {"data_x _a 1e3 _b 1E-2 _c 1e+ _d 1e", "data_x _a=N1000 _b=N0.01 _c=N1 _d=T<1e>"},
        {"data_x _a + _b - _c 12abc _d 1.5(3)x", "data_x _a=T<+> _b=T<-> _c=T<12abc> _d=T<1.5(3)x>"},
        {"data_x _a 7(2) _b 1.5() _c 1.5(2", "data_x _a=N7(2) _b=N1.5(0) _c=T<1.5(2>"},
        {"data_x _a 27.340 _b 0.1 _c -0", "data_x _a=N27.34 _b=N0.1 _c=N-0"},
        // digit strings beyond 32 bits keep their value; too large ones become infinite
        {"data_x _a 4294967296 _b 12345678901234567890123", "data_x _a=N4294967296 _b=N1.2345678901234568e+22"},
        {"data_x _a 1e4294967297 _b 1e-4294967297 _c 0.000000000000000000000000001",
         "data_x _a=Ninf _b=N0 _c=N1e-27"},
        {"data_x _a 1(4294967295) _b 1(4294967296)", "data_x _a=N1(4294967295) _b=T<1(4294967296)>"},
        // loops
        {"data_x loop_ _a _b 1 2 3 4 _c 5", "data_x loop[a,b]:N1,N2|N3,N4 _c=N5"},
        {"data_x loop_ _a _b", "data_x loop[a,b]"},
        {"data_x loop__a 1", "data_x loop[a]:N1"},
        {"data_x loop_ _a _b 1 2 3", "!Loop has incorrect number of data items"},
        {"data_x loop_ _a _b 'O'Brien' 2", "data_x loop[a,b]:T<O'Brien>,N2"},
        {"data_x loop_ _a _b .x 2", "data_x loop[a,b]:T<.x>,N2"},
        {"data_x loop_ _a 1 data_y", "!No valid DataItem"},
        {"data_x loop_ _a 1 loop_ _b 2", "data_x loop[a]:N1 loop[b]:N2"},
        {"data_x loop_ _a 1 'x", "!No valid DataItem"},
        {"data_x loop_ 1 2", "!Loop has incorrect number of data items"},
        {"data_x loop_", "!Loop has incorrect number of data items"},
        // top level
        {"data_x _a 1 data_y _b 2", "!No valid DataItem"},
        {"data_x global_", "!No valid DataItem"},
        {"data_x stop_", "!No valid DataItem"},
        {"data_x 5", "!No valid DataItem"},
        // save frames
        {"data_x save_f _a 1 loop_ _b 2 3 save_ _c 4", "data_x save_f{_a=N1 loop[b]:N2|N3} _c=N4"},
        {"data_x save_f _a 1", "!No matching 'save_' found"},
        {"data_x save_f loop_ _a _b 1 save_", "!No matching 'save_' found"},
        {"data_x SAVE_f save_", "data_x save_f{}"},
    };
    // The input is printed with a failure so the failing case can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.expected) << "input: " << c.text;
}

TEST(MmcifLexer, RemainderMessageCountsLeftoverValues) {
    // Three headers followed by four values leave one value over, and the long message reports
    // that count of 1.
    auto r = lex_mmcif("data_x\nloop_\n_a\n_b\n_c\n1 2 3\n4\n_d 1");
    ASSERT_TRUE(std::holds_alternative<diagnostics::StructureError>(r));
    const auto& e = std::get<diagnostics::StructureError>(r);
    // A leftover loop value is reported at BreakingError level.
    EXPECT_EQ(e.level, diagnostics::ErrorLevel::BreakingError);
    EXPECT_EQ(e.long_description,
              "A loop has to have a number of data items which is divisible by the amount of "
              "headers but here there are 1 items left.");
}
