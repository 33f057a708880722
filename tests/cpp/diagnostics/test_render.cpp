#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "diagnostics/error.hpp"

using namespace diagnostics;

namespace {

std::string sp(std::size_t n) { return std::string(n, ' '); }
std::string rep(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}
const std::string D = "─";

// 0123456789 repeated: character i of the line is the digit i % 10.
std::string digits_line(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

ErrorContext ctx(std::string text, std::uint32_t line, std::vector<ContextHighlight> hs,
                 std::optional<std::string> name = {}) {
    ErrorContext c;
    c.text = std::move(text);
    c.first_line_number = line;
    c.highlights = std::move(hs);
    c.source_name = std::move(name);
    return c;
}

ContextHighlight hl(std::uint64_t start, std::uint64_t length, std::uint64_t line = 0,
                    std::optional<std::string> comment = {}) {
    return ContextHighlight{std::move(comment), line, start, length};
}

std::string render(ErrorContext c) {
    return structure_error_to_string(
        structure_error_new(ErrorLevel::LooseWarning, "Short", "Long.", std::move(c)));
}

const std::string kAtom =
    "ATOM      1  N   MET A   1      11.104  13.207   2.100  1.00 20.00           N";

}  // namespace

TEST(Render, TypicalReaderRecord) {
    const std::string body = "12 │ " + kAtom + "\n   ╎ " + sp(30) + "╶──╴\n   ╵\nLong.\n";
    EXPECT_EQ(render(ctx(kAtom, 12, {hl(30, 4)}, "1abc.pdb")),
              "LooseWarning: Short\n   ╭─[1abc.pdb:12:31]\n" + body);
    // A compressed file has no source name.
    EXPECT_EQ(render(ctx(kAtom, 12, {hl(30, 4)})), "LooseWarning: Short\n   ╷\n" + body);

    std::ostringstream os;
    EXPECT_TRUE(fmt_structure_error(
        structure_error_new(ErrorLevel::LooseWarning, "Short", "Long.", ctx(kAtom, 12, {hl(30, 4)})),
        os));
    EXPECT_EQ(os.str(), "LooseWarning: Short\n   ╷\n" + body);
}

TEST(Render, GutterLabelsMarksAndControlPictures) {
    // Line 9 of one line: the gutter holds the digits of 10.
    EXPECT_EQ(render(ctx("HETATM", 9, {hl(0, 1), hl(3, 2)})),
              "LooseWarning: Short\n   ╷\n9  │ HETATM\n   ╎ ⁃  ╶╴\n   ╵\nLong.\n");
    // Tab, DEL and a malformed byte; a zero-length mark after the last character.
    EXPECT_EQ(render(ctx("A\tB\x7F\xFF" "C", 1, {hl(1, 1), hl(6, 0)})),
              "LooseWarning: Short\n  ╷\n1 │ A␉B␡�C\n  ╎  ⁃    ò\n  ╵\nLong.\n");
    // Positions count characters, not bytes; "\r\n" separates lines like "\n".
    EXPECT_EQ(render(ctx("é€xyz\r\nAB", 7, {hl(2, 1), hl(0, 2, 1)})),
              "LooseWarning: Short\n  ╷\n7 │ é€xyz\n  ╎   ⁃\n8 │ AB\n  ╎ ╶╴\n  ╵\nLong.\n");
}

TEST(Render, PositionWithoutLineNumbers) {
    ErrorContext c = ctx("abc", 0, {hl(1, 1)});
    c.position = {3, 17};
    EXPECT_EQ(render(c), "LooseWarning: Short\n       ╭─[B:3—17]\nB:3—17 │ abc\n"
                         "       ╎  ⁃\n       ╵\nLong.\n");
}

TEST(Render, ContextWithoutTextWritesOnlyItsHeader) {
    EXPECT_EQ(structure_error_to_string(structure_error_new(
                  ErrorLevel::BreakingError, "Could not open file", "Could not open the file.",
                  ErrorContext::source("x.pdb"))),
              "BreakingError: Could not open file\n ╭─[x.pdb]\nCould not open the file.\n");
    EXPECT_EQ(structure_error_to_string(structure_error_new(ErrorLevel::GeneralWarning, "S",
                                                            "L", ErrorContext::none())),
              "GeneralWarning: S\nL\n");
    // Behind a shown context it starts a row of its own; the name is not repeated.
    StructureError e = structure_error_new(ErrorLevel::GeneralWarning, "S", "L",
                                           ctx("AB", 4, {hl(0, 1)}, "x.pdb"));
    e.contexts.push_back(ErrorContext::source("x.pdb"));
    EXPECT_EQ(structure_error_to_string(e),
              "GeneralWarning: S\n  ╭─[x.pdb:4:1]\n4 │ AB\n  ╎ ⁃\n  ╭─[]\nL\n");
}

TEST(Render, LongLineWindows) {
    const std::string l200 = digits_line(200), l400 = digits_line(400);
    const std::string marker = "\n   ╎ " + sp(6) + "╶─╴\n   ╵\nLong.\n";
    // Shown from 145 to the line end: leading mark only.
    EXPECT_EQ(render(ctx(l200, 12, {hl(150, 3)}, "f")),
              "LooseWarning: Short\n   ╭─[f:12:151]\n12 │ …" + l200.substr(145) + marker);
    // 145 on, both marks: the row keeps its width of 95 characters.
    EXPECT_EQ(render(ctx(l400, 12, {hl(150, 3)}, "f")),
              "LooseWarning: Short\n   ╭─[f:12:151]\n12 │ …" + l400.substr(145, 93) + "…" +
                  marker);
    // Without highlights the whole line is cut into chunks of 94 characters.
    EXPECT_EQ(render(ctx(digits_line(100), 12, {})),
              "LooseWarning: Short\n   ╷\n12 │ " + digits_line(94) + "…\n12 │ …" +
                  digits_line(100).substr(94) + "\n   ╵\nLong.\n");
}

TEST(Render, HighlightContinuesAcrossChunks) {
    const std::string line = digits_line(300);
    // Window 5..158 in two chunks starting at 5 and 99.
    const std::string expected =
        "LooseWarning: Short\n   ╷\n"
        "12 │ …" + line.substr(5, 93) + "…\n"
        "   ╎  " + sp(5) + "╶╴" + sp(78) + "╶" + rep(D, 8) + "\n"
        "12 │ …" + line.substr(99, 93) + "…\n"
        "   ╎ ─" + rep(D, 10) + "╴x" + sp(39) + "╶─╴\n"
        "   ╵\nLong.\n";
    EXPECT_EQ(render(ctx(line, 12, {hl(150, 3), hl(90, 20, 0, "x"), hl(10, 2)})), expected);
}

TEST(Render, OverlapsAndCommentWrapping) {
    // An overlapping highlight opens a second marker line.
    EXPECT_EQ(render(ctx("ABCDEFGH", 1, {hl(0, 4, 0, "one"), hl(2, 3), hl(6, 1, 0, "z")})),
              "LooseWarning: Short\n  ╷\n1 │ ABCDEFGH\n  ╎ ╶──╴one\n  ╎   ╶─╴ ⁃z\n  ╵\nLong.\n");
    // W = 1 leaves 96 columns; the comment wraps when the marker line is full.
    EXPECT_EQ(render(ctx(digits_line(95), 1, {hl(90, 1, 0, "abcdefghij")})),
              "LooseWarning: Short\n  ╷\n1 │ " + digits_line(95) + "\n  ╎ " + sp(90) +
                  "⁃abcde\n  ╎ fghij\n  ╵\nLong.\n");
}

TEST(Render, HighlightsPastTheEndOfTheText) {
    // Clipped to the line end, or not drawn; the text is still shown.
    EXPECT_EQ(render(ctx("SHORT", 1,
                         {hl(3, 10), hl(20, 2), hl(4, std::uint64_t(-1)), hl(0, 1, 5)})),
              "LooseWarning: Short\n  ╷\n1 │ SHORT\n  ╎    ╶╴\n  ╎     ⁃\n  ╵\nLong.\n");
    // On a line wider than the row a stray highlight must not move the window off the text.
    const std::string line = digits_line(120);
    EXPECT_EQ(render(ctx(line, 1, {hl(300, 4), hl(118, 50)})),
              "LooseWarning: Short\n  ╷\n1 │ …" + line.substr(113) + "\n  ╎  " + sp(5) +
                  "╶╴\n  ╵\nLong.\n");
    EXPECT_EQ(render(ctx(line, 1, {hl(300, 4)})),
              "LooseWarning: Short\n  ╷\n1 │ " + line.substr(0, 95) + "…\n1 │ …" +
                  line.substr(95) + "\n  ╵\nLong.\n");
}

TEST(Render, TwoContextsAreFirstAndLast) {
    StructureError e = structure_error_new(ErrorLevel::StrictWarning, "Short", "Long.",
                                           ctx("LINE3", 3, {hl(0, 2)}, "a.pdb"));
    e.contexts.push_back(ctx("LINE10", 10, {hl(1, 0)}, "a.pdb"));
    const std::string two =
        "StrictWarning: Short\n   ╭─[a.pdb:3:1]\n3  │ LINE3\n   ╎ ╶╴\n10 │ LINE10\n   ╎  ò\n"
        "   ╵\nLong.\n";
    EXPECT_EQ(structure_error_to_string(e), two);
    // A trailing empty context does not swallow the footer.
    e.contexts.push_back(ErrorContext::none());
    EXPECT_EQ(structure_error_to_string(e), two);
}

TEST(Render, SuggestionsVersionAndCauses) {
    StructureError e = structure_error_new(ErrorLevel::BreakingError, "S", "L", {});
    e.suggestions = {"ALA", "GLY"};
    e.version = "3.3";
    StructureError cause = structure_error_new(ErrorLevel::GeneralWarning, "s2", "l2", {});
    e.underlying_errors = {cause};
    EXPECT_EQ(structure_error_to_string(e),
              "BreakingError: S\nL\nDid you mean any of: ALA, GLY?\nVersion: 3.3\n"
              "Underlying error:\nGeneralWarning: s2\nl2\n");
    e.suggestions = {"ALA"};
    e.version.clear();
    e.underlying_errors = {cause, cause};
    EXPECT_EQ(structure_error_to_string(e),
              "BreakingError: S\nL\nDid you mean: ALA?\nUnderlying errors:\n"
              "GeneralWarning: s2\nl2\n\nGeneralWarning: s2\nl2\n");
}

TEST(Merge, EqualRecordsCollectContexts) {
    auto make = [](ErrorLevel level, std::uint32_t line) {
        return structure_error_new(level, "Invalid data in field", "Bad value",
                                   ctx("X", line, {hl(0, 1)}));
    };
    ErrorList list;
    add_or_merge_error(list, make(ErrorLevel::LooseWarning, 1));
    add_or_merge_error(list, make(ErrorLevel::StrictWarning, 2));
    add_or_merge_error(list, make(ErrorLevel::LooseWarning, 3));
    StructureError suggested = make(ErrorLevel::LooseWarning, 4);
    suggested.suggestions = {"A"};
    add_or_merge_error(list, suggested);
    StructureError caused = make(ErrorLevel::LooseWarning, 5);
    caused.underlying_errors = {make(ErrorLevel::LooseWarning, 6)};
    add_or_merge_error(list, caused);
    add_or_merge_error(list, make(ErrorLevel::StrictWarning, 7));

    ASSERT_EQ(list.size(), 4u);
    auto lines = [](const StructureError& e) {
        std::vector<std::uint32_t> out;
        for (const auto& c : e.contexts) out.push_back(c.first_line_number);
        return out;
    };
    EXPECT_EQ(lines(list[0]), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(lines(list[1]), (std::vector<std::uint32_t>{2, 7}));
    EXPECT_EQ(lines(list[2]), (std::vector<std::uint32_t>{4}));
    EXPECT_EQ(lines(list[3]), (std::vector<std::uint32_t>{5}));
}

TEST(Contexts, LineAt) {
    const std::string src = "data_x\r\nloop_ _a\nend";
    ErrorContext c = context_line_at(src, 8, 1);
    EXPECT_EQ(c.text, "loop_ _a");
    EXPECT_EQ(c.first_line_number, 2u);
    EXPECT_EQ(c.column_offset, 0u);
    EXPECT_EQ(c.highlights, (std::vector<ContextHighlight>{hl(0, 3)}));
    EXPECT_EQ(context_line_at(src, 0, 0).text, "data_x");
    EXPECT_EQ(context_line_at(src, 14, 1).text, "_a");
    ErrorContext end = context_line_at(src, src.size(), 2);
    EXPECT_EQ(end.text, "");
    EXPECT_EQ(end.first_line_number, 3u);
    EXPECT_EQ(end.highlights, (std::vector<ContextHighlight>{hl(0, 3)}));
}

TEST(Contexts, Span) {
    // One line: the span itself, highlighted whole, counted in characters.
    const std::string src = "_x 'cdé fg'\n";
    ErrorContext one = context_span(src, 3, 4, 3, 4, 8);
    EXPECT_EQ(one.text, "'cdé ");
    EXPECT_EQ(one.first_line_number, 5u);
    EXPECT_EQ(one.column_offset, 3u);
    EXPECT_EQ(one.highlights, (std::vector<ContextHighlight>{hl(0, 5)}));
    // Mid-line text: leading mark on the first row.
    EXPECT_EQ(render(one), "LooseWarning: Short\n  ╷\n5 │ …'cdé \n  ╎  ╶───╴\n  ╵\nLong.\n");

    // Several lines: through the end of the line before the end line, no highlight.
    const std::string multi = "save_a\n_x 1\r\n_y 2\nsave_";
    ErrorContext many = context_span(multi, 0, 0, 0, 2, 3);
    EXPECT_EQ(many.text, "save_a\n_x 1");
    EXPECT_TRUE(many.highlights.empty());
    EXPECT_EQ(many.first_line_number, 1u);
    // Running off the end of the input stops there.
    EXPECT_EQ(context_span(multi, 13, 2, 0, 9, 0).text, "_y 2\nsave_");
    EXPECT_EQ(context_span(multi, 18, 3, 0, 3, 99).text, "save_");
}
