// mmCIF lexer: one data block, scanned once front to back.
//
// Where this lexer follows CIF rather than a simpler reading, it is to keep loops aligned:
// a quoted string closes only at a quote followed by white space (so 'O'Brien' is one
// value), "." and "?" are special only as whole tokens (".x" is one value), and ";" opens
// a text field only at the start of a line.
#include "lexer.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace brelix::mmcif {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::StructureError;

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that end a bare token.
constexpr std::array<bool, 256> kTerminator = [] {
    std::array<bool, 256> t{};
    // Only these five white-space characters end a bare token, so quotes, '#' or ';' inside a
    // token stay part of it.
    t[' '] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = true;
    return t;
}();

// The cast through unsigned char keeps bytes above 127 inside the table instead of giving a
// negative index.
inline bool ends_token(char c) { return kTerminator[static_cast<unsigned char>(c)]; }

// Characters that may not begin a value.
constexpr std::array<bool, 256> kBadFirst = [] {
    std::array<bool, 256> t{};
    // Control characters, space, DEL and all bytes above 126, such as UTF-8 lead bytes, cannot
    // begin a value.
    for (int c = 0; c < 256; ++c) t[c] = c < 33 || c > 126;
    // A tag name, comment or one of these marks where a value is expected makes lex_value fail,
    // which is how a loop's value list ends.
    t['#'] = t['$'] = t['['] = t[']'] = t['_'] = true;
    return t;
}();

// Every power of ten up to 1e22 is exact in a double, so the table stops there.
constexpr std::array<double, 23> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Lowers ASCII letters only; every other byte is returned unchanged.
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Case-insensitive prefix test against a lower-case keyword.
inline bool has_prefix_ci(const char* p, const char* end, std::string_view kw) {
    // The length check keeps the loop below from reading past end.
    if (static_cast<std::size_t>(end - p) < kw.size()) return false;
    for (std::size_t i = 0; i < kw.size(); ++i)
        if (lower(p[i]) != kw[i]) return false;
    return true;
}

inline bool at_keyword(const char* p, const char* end) {
    // The first letter picks the one keyword that could match, and only a prefix is tested, so
    // "data_x" and "LOOP_" both count and never become bare values; p must not be at end.
    switch (lower(*p)) {
        case 'd': return has_prefix_ci(p, end, "data_");
        case 's': return has_prefix_ci(p, end, "save_") || has_prefix_ci(p, end, "stop_");
        case 'l': return has_prefix_ci(p, end, "loop_");
        case 'g': return has_prefix_ci(p, end, "global_");
        default: return false;
    }
}

// Decimal magnitude sign of a digit string with exponent, for results out of range:
// true when the value is too large, false when it is too small.
bool overflows(std::string_view mantissa, std::string_view exponent) {
    // mag becomes the decimal exponent of the first non-zero digit: "123.4" gives 2 and "0.005"
    // gives -3 (two fraction zeros). Adding the exponent then tells the side: "1.5e400" gives 400
    // > 0, too large; "0.001e-400" gives -403, too small.
    long long mag = 0;
    bool seen_point = false, found = false;
    long long int_digits = 0, frac_zeros = 0;
    for (char c : mantissa) {
        if (c == '.') { seen_point = true; continue; }
        if (!found) {
            if (c != '0') {
                found = true;
                if (seen_point) mag = -(frac_zeros + 1);
            } else if (seen_point) {
                ++frac_zeros;
            }
        }
        if (!seen_point && found) ++int_digits;
    }
    // int_digits counts integer digits only from the first non-zero one, so "007" gives mag 0.
    if (found && int_digits > 0) mag = int_digits - 1;
    long long e = 0;
    bool neg = false;
    std::size_t i = 0;
    if (i < exponent.size() && (exponent[i] == '+' || exponent[i] == '-')) neg = exponent[i++] == '-';
    for (; i < exponent.size(); ++i) {
        // The exponent stops growing once it passes 1e9, so a very long exponent cannot overflow;
        // later digits are ignored.
        if (e < 1000000000) e = e * 10 + (exponent[i] - '0');
    }
    return mag + (neg ? -e : e) > 0;
}

}  // namespace

// Accepts an optional sign, digits with an optional fraction, an optional exponent and an optional
// "(digits)" uncertainty, and the whole token must be used. "-1.25(3)" gives -1.25 with
// uncertainty 3. out is written only on success.
bool parse_number(std::string_view token, Value& out) {
    const char* p = token.data();
    const char* const end = p + token.size();
    bool neg = false;
    // The sign is taken off here and applied at the end because std::from_chars rejects a leading
    // '+'.
    if (p != end && (*p == '+' || *p == '-')) {
        neg = *p == '-';
        ++p;
    }
    const char* const mant = p;
    std::uint64_t m = 0;
    bool fast = true;
    // Integer and fraction digits go into one integer m; once m exceeds 2^53 it may no longer be
    // exact as a double, so the fast path is abandoned and m is left as it was.
    auto acc = [&](char c) {
        if (fast) {
            m = m * 10 + static_cast<std::uint64_t>(c - '0');
            if (m > (std::uint64_t{1} << 53)) fast = false;
        }
    };
    const char* q = p;
    while (q != end && is_digit(*q)) acc(*q++);
    std::size_t digits = static_cast<std::size_t>(q - p);
    std::size_t frac = 0;
    if (q != end && *q == '.') {
        const char* f = ++q;
        while (q != end && is_digit(*q)) acc(*q++);
        frac = static_cast<std::size_t>(q - f);
        digits += frac;
    }
    // A token of only a sign, or a lone ".", has no digits and is rejected; ".5" and "5." both
    // pass.
    if (digits == 0) return false;
    const char* const mant_end = q;
    const char* exp_begin = nullptr;
    const char* exp_end = nullptr;
    if (q != end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q == end) return false;
        const char* s = q;
        if (*q == '+' || *q == '-') ++q;
        const char* d = q;
        while (q != end && is_digit(*q)) ++q;
        if (q != d) {  // without digits the marker is ignored
            exp_begin = s;
            exp_end = q;
        }
    }
    bool has_unc = false;
    std::uint64_t unc = 0;
    if (q != end && *q == '(') {
        ++q;
        while (q != end && is_digit(*q)) {
            unc = unc * 10 + static_cast<std::uint64_t>(*q - '0');
            // The uncertainty is stored in 32 bits, so a larger one rejects the token, and the
            // lexer keeps it as text.
            if (unc > std::numeric_limits<std::uint32_t>::max()) return false;
            ++q;
        }
        if (q == end || *q != ')') return false;
        ++q;
        has_unc = true;
    }
    if (q != end) return false;

    double v;
    // "12.5" gives m = 125 and frac = 1, so v = 125 / 10; any exponent, a long fraction or more
    // than 2^53 goes to from_chars.
    if (!exp_begin && fast && frac < kPow10.size()) {
        // Both operands exact, so the one division is correctly rounded.
        v = static_cast<double>(m) / kPow10[frac];
    } else {
        const char* last = exp_begin ? exp_end : mant_end;
        // Parsing runs from the unsigned mantissa to the end of the exponent, leaving the
        // uncertainty suffix out.
        auto r = std::from_chars(mant, last, v, std::chars_format::general);
        // from_chars leaves v unset when out of range, so v is set here: "1e400" becomes infinity
        // and "1e-400" becomes 0 rather than failing.
        if (r.ec == std::errc::result_out_of_range) {
            std::string_view e = exp_begin ? std::string_view(exp_begin, exp_end - exp_begin)
                                           : std::string_view();
            v = overflows(std::string_view(mant, mant_end - mant), e)
                    ? std::numeric_limits<double>::infinity()
                    : 0.0;
        } else if (r.ec != std::errc() || r.ptr != last) {
            return false;
        }
    }
    out.number = neg ? -v : v;
    // The text keeps the whole token, sign and uncertainty included.
    out.text = token;
    if (has_unc) {
        out.kind = ValueKind::NumericWithUncertainty;
        out.uncertainty = static_cast<std::uint32_t>(unc);
    } else {
        out.kind = ValueKind::Numeric;
        out.uncertainty = 0;
    }
    return true;
}

namespace {

// A saved read position with its line number and line start, used to backtrack and to place
// errors.
struct Mark {
    const char* p;
    std::uint64_t line;
    const char* line_start;
};

class Lexer {
public:
    Lexer(std::string_view text, TextRelease* release)
        : text_(text),
          p_(text.data()),
          end_(text.data() + text.size()),
          ls_(text.data()),
          release_(release) {}

    std::optional<StructureError> run(LexSink& sink);

private:
    // NoValue is a tag without a value, NoItem is neither tag nor loop, and Remainder is a loop
    // whose value count is not a multiple of its name count.
    enum class Fail { None, NoValue, NoItem, Remainder };

    Mark mark() const { return {p_, line_, ls_}; }
    // Position, line count and line start are restored together so line numbers stay right after
    // backtracking.
    void reset(const Mark& m) {
        p_ = m.p;
        line_ = m.line;
        ls_ = m.line_start;
    }
    bool at_end() const { return p_ == end_; }

    // Consumes one line break at p_ (a pair of different break characters counts once).
    void newline() {
        // "\r\n" and "\n\r" count as one break, while "\n\n" counts as two; p_ must point at a
        // break character.
        char c = *p_++;
        if (p_ != end_ && (*p_ == '\n' || *p_ == '\r') && *p_ != c) ++p_;
        ++line_;
        ls_ = p_;
    }

    void skip_whitespace() {
        for (;;) {
            while (p_ != end_) {
                char c = *p_;
                if (c == ' ' || c == '\t') {
                    ++p_;
                } else if (c == '\n' || c == '\r') {
                    newline();
                } else {
                    break;
                }
            }
            // '#' starts a comment only here, where a token would begin, and the comment runs to
            // the end of the line.
            if (p_ == end_ || *p_ != '#') return;
            while (p_ != end_ && *p_ != '\n' && *p_ != '\r') ++p_;
            if (p_ != end_) newline();
        }
    }

    // May return an empty view when p_ already sits at white space or the end, e.g. a bare "data_"
    // gives an empty block name.
    std::string_view bare_token() {
        const char* s = p_;
        while (p_ != end_ && !ends_token(*p_)) ++p_;
        return {s, static_cast<std::size_t>(p_ - s)};
    }

    // In 'O'Brien' the inner quote is followed by 'B', so scanning goes on to the last quote; a
    // line break before a closing quote fails. The quotes are left out of the text.
    bool lex_quoted(Value& out) {
        const char quote = *p_;
        const char* s = p_ + 1;
        for (const char* q = s; q != end_; ++q) {
            char c = *q;
            if (c == '\n' || c == '\r') return false;
            if (c == quote && (q + 1 == end_ || ends_token(q[1]))) {
                out.kind = ValueKind::Text;
                out.text = {s, static_cast<std::size_t>(q - s)};
                p_ = q + 1;
                return true;
            }
        }
        return false;
    }

    // The text starts right after the opening ';', keeps the rest of that line and every line
    // break, and ends before the next ';' that starts a line; line_ and ls_ are moved past the
    // lines crossed. Without a closing ';' it fails.
    bool lex_text_field(Value& out) {
        const char* s = p_ + 1;
        const char* q = s;
        std::uint64_t lines = 0;
        while (q != end_) {
            char c = *q;
            if (c != '\n' && c != '\r') {
                ++q;
                continue;
            }
            ++q;
            // Pairs break characters the same way newline() does, so "\r\n" counts as one line.
            if (q != end_ && (*q == '\n' || *q == '\r') && *q != c) ++q;
            ++lines;
            if (q != end_ && *q == ';') {
                out.kind = ValueKind::Text;
                out.text = {s, static_cast<std::size_t>(q - s)};
                line_ += lines;
                ls_ = q;
                p_ = q + 1;
                return true;
            }
        }
        return false;
    }

    // One value; on failure only the white space before it is consumed. Without
    // `classify` bare tokens are not tested for numbers (the caller ignores the value).
    bool lex_value(Value& out, bool classify) {
        skip_whitespace();
        if (p_ == end_) return false;
        // A keyword where a value is expected is not a value; this ends a loop's value list.
        if (at_keyword(p_, end_)) return false;
        const char c = *p_;
        if (c == '\'' || c == '"') return lex_quoted(out);
        if (c == ';' && p_ == ls_) return lex_text_field(out);
        if (kBadFirst[static_cast<unsigned char>(c)]) return false;
        std::string_view tok = bare_token();
        // Only a lone '.' or '?' is special; ".5" is tried as a number and ".x" becomes text.
        if (tok.size() == 1 && (c == '.' || c == '?')) {
            out.kind = c == '.' ? ValueKind::Inapplicable : ValueKind::Unknown;
            out.text = tok;
            return true;
        }
        if (!classify || !parse_number(tok, out)) {
            out.kind = ValueKind::Text;
            out.text = tok;
        }
        return true;
    }

    Fail lex_data_item(LexSink& sink, bool want_rows);

    // Counts characters, not bytes: UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte
    // "é" counts once.
    std::size_t column(const Mark& m) const {
        std::size_t n = 0;
        for (const char* q = m.line_start; q != m.p; ++q)
            if ((static_cast<unsigned char>(*q) & 0xC0) != 0x80) ++n;
        return n;
    }
    ErrorContext line_at(const Mark& m) const {
        return diagnostics::context_line_at(text_, static_cast<std::size_t>(m.p - text_.data()),
                                            static_cast<std::size_t>(m.line));
    }
    ErrorContext span(const Mark& from, const Mark& to) const {
        return diagnostics::context_span(text_, static_cast<std::size_t>(from.p - text_.data()),
                                         static_cast<std::size_t>(from.line), column(from),
                                         static_cast<std::size_t>(to.line), column(to));
    }

    std::string_view text_;
    const char* p_;
    const char* end_;
    std::uint64_t line_ = 0;
    const char* ls_;  // start of the current line
    TextRelease* release_;
    bool in_frame_ = false;

    // State of the last failure of lex_data_item.
    Mark item_start_{};
    Mark remainder_from_{};
    std::size_t remainder_ = 0;
    std::vector<std::string_view> names_;
    std::vector<Value> row_;
};

// Loops longer than this show only their unfinished end in a remainder error.
constexpr std::uint64_t kMaxSpanLines = 40;

Lexer::Fail Lexer::lex_data_item(LexSink& sink, bool want_rows) {
    // Recorded before the white space is skipped, so a reset to it also restores the comments and
    // line breaks that were consumed.
    item_start_ = mark();
    skip_whitespace();
    if (p_ != end_ && has_prefix_ci(p_, end_, "loop_")) {
        p_ += 5;
        skip_whitespace();
        names_.clear();
        // Each name starts with '_', which is dropped; the name runs to the next white space.
        while (p_ != end_ && *p_ == '_') {
            ++p_;
            names_.push_back(bare_token());
            skip_whitespace();
        }
        const std::size_t n = names_.size();
        // A sink may decline a loop in loop_begin; its values are then read into scratch only to
        // be counted, and no number parsing is done. A loop without names is never offered.
        const bool want = n != 0 && want_rows && sink.loop_begin(names_);
        row_.resize(n);
        std::size_t count = 0, rows = 0, k = 0;
        Mark row_start = mark();
        Value scratch;
        for (;;) {
            // row_ is reused for every row, so the sink has to copy what it keeps in loop_row.
            Value& slot = want ? row_[k] : scratch;
            if (k == 0) {
                row_start = mark();
                // Errors of a long loop show only its unfinished end (below), so what
                // lies before the current row is not needed again.
                if (release_ && !in_frame_ && (rows & 0x3FF) == 0 &&
                    line_ - item_start_.line > kMaxSpanLines)
                    release_->upto(row_start.line_start);
            }
            // The loop ends at the first place that is not a value: a keyword, a tag, a
            // comment-free bad character or the end of the text.
            if (!lex_value(slot, want)) break;
            ++count;
            if (++k == n) {
                if (want) sink.loop_row(row_);
                k = 0;
                ++rows;
            }
        }
        // With 3 names and 7 values, k is 1 and 1 value is left over; with no names, all values
        // counted are left over.
        if (n == 0 || k != 0) {
            remainder_ = n == 0 ? count : k;
            remainder_from_ = item_start_;
            if (line_ - item_start_.line > kMaxSpanLines) {
                // Start at the line where the unfinished row begins, not at the loop head.
                Mark m = row_start;
                // The span starts at column 0 of that line.
                m.p = m.line_start;
                remainder_from_ = m;
            }
            return Fail::Remainder;
        }
        // loop_end is sent only for loops that loop_begin accepted.
        if (want) sink.loop_end();
        return Fail::None;
    }
    if (p_ != end_ && *p_ == '_') {
        ++p_;
        std::string_view name = bare_token();
        Value v;
        // A single value is always tested for a number, unlike the values of a declined loop.
        if (!lex_value(v, true)) return Fail::NoValue;
        sink.single(name, v);
        return Fail::None;
    }
    // Only white space was consumed; run turns this into an error or, inside a frame, resets.
    return Fail::NoItem;
}

std::optional<StructureError> Lexer::run(LexSink& sink) {
    skip_whitespace();
    // Apart from white space and comments, the text must start with "data_", or lexing stops at
    // once.
    if (!has_prefix_ci(p_, end_, "data_"))
        return diagnostics::structure_error_new(ErrorLevel::BreakingError, "Data Block not opened",
                                                "The data block should be opened with \"data_\".",
                                                line_at(mark()));
    p_ += 5;
    // The block name is the bare token right after "data_" and may be empty.
    sink.block_name(bare_token());
    for (;;) {
        skip_whitespace();
        if (p_ == end_) return std::nullopt;
        const Mark start = mark();
        if (has_prefix_ci(p_, end_, "save_")) {
            p_ += 5;
            sink.frame_begin(bare_token());
            in_frame_ = true;
            for (;;) {
                // Any failure, including a loop with left-over values, ends the frame's item list
                // without being reported itself.
                if (lex_data_item(sink, true) == Fail::None) continue;
                // A failed item only ends the frame's list; back to where it began.
                reset(item_start_);
                skip_whitespace();
                break;
            }
            if (!has_prefix_ci(p_, end_, "save_"))
                return diagnostics::structure_error_new(
                    ErrorLevel::BreakingError, "No matching 'save_' found",
                    "A save frame was instantiated but not closed (correctly)",
                    span(start, mark()));
            p_ += 5;
            in_frame_ = false;
            sink.frame_end();
            continue;
        }
        // Outside frames the first failed item ends lexing with a BreakingError, and no recovery
        // is tried.
        switch (lex_data_item(sink, true)) {
            case Fail::None: break;
            case Fail::NoItem:
                return diagnostics::structure_error_new(
                    ErrorLevel::BreakingError, "No valid DataItem",
                    "A Data Item should be a tag with a value or a loop.", line_at(mark()));
            case Fail::NoValue:
                return diagnostics::structure_error_new(
                    ErrorLevel::BreakingError, "No valid Value",
                    "A Data Item should contain a value or a loop.", span(item_start_, mark()));
            case Fail::Remainder:
                return diagnostics::structure_error_new(
                    ErrorLevel::BreakingError, "Loop has incorrect number of data items",
                    "A loop has to have a number of data items which is divisible by the amount "
                    "of headers but here there are " +
                        std::to_string(remainder_) + " items left.",
                    span(remainder_from_, mark()));
        }
    }
}

// Collects the whole block.
class BlockCollector final : public LexSink {
public:
    DataBlock block;

    void block_name(std::string_view name) override { block.name = name; }
    // Items go to the open save frame when there is one, otherwise to the block.
    void single(std::string_view name, const Value& v) override {
        if (frame_) frame_->items.emplace_back(Single{name, v});
        else block.items.emplace_back(Single{name, v});
    }
    // Every loop is accepted, and loop_ is reset first so the values of an earlier loop do not
    // carry over.
    bool loop_begin(std::span<const std::string_view> names) override {
        loop_ = Loop{};
        loop_.names.assign(names.begin(), names.end());
        return true;
    }
    void loop_row(std::span<const Value> row) override {
        // Values are kept flat, row after row, so row i, column j sits at i * names.size() + j.
        loop_.values.insert(loop_.values.end(), row.begin(), row.end());
    }
    void loop_end() override {
        if (frame_) frame_->items.emplace_back(std::move(loop_));
        else block.items.emplace_back(std::move(loop_));
    }
    void frame_begin(std::string_view name) override {
        frame_ = std::make_unique<SaveFrame>();
        frame_->name = name;
    }
    void frame_end() override {
        // The finished frame is moved into the block, and frame_ is reset so later items go to the
        // block again; run sends frame_end only after frame_begin.
        block.items.emplace_back(std::move(*frame_));
        frame_.reset();
    }

private:
    Loop loop_;
    std::unique_ptr<SaveFrame> frame_;
};

}  // namespace

void TextRelease::upto(const char* p) {
#if defined(__unix__) || defined(__APPLE__)
    // The page size is asked for once and then kept.
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (p > end_) p = end_;
    // Whole pages strictly inside the text, in batches to keep the system calls few.
    const auto from = (reinterpret_cast<std::uintptr_t>(done_) + page - 1) & ~(page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    // Nothing is done until at least 8 MiB can be advised at once; smaller ranges wait for a later
    // call.
    if (to <= from || to - from < (std::uintptr_t{8} << 20)) return;
#if defined(__APPLE__)
    madvise(reinterpret_cast<void*>(from), to - from, MADV_FREE);
#else
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#endif
    // done_ moves to the end of the advised range, so the next call starts there and no page is
    // advised twice.
    done_ = reinterpret_cast<const char*>(to);
#else
    (void)p;
#endif
}

// With a null release, the lexer never advises any pages.
std::optional<StructureError> lex_stream(std::string_view text, LexSink& sink,
                                         TextRelease* release) {
    Lexer lexer(text, release);
    return lexer.run(sink);
}

// Collects the whole block in memory; on a lexing error only the error is returned and the partial
// block is dropped.
std::variant<DataBlock, StructureError> lex_mmcif(std::string_view text) {
    BlockCollector c;
    if (auto err = lex_stream(text, c)) return std::move(*err);
    return std::move(c.block);
}

}  // namespace brelix::mmcif
