// The text rendering of error records, and the contexts the lexers build.
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <ostream>

#include "diagnostics/error.hpp"

namespace diagnostics {

namespace {

constexpr std::string_view kDown = "\u2577";
constexpr std::string_view kCorner = "\u256D";
constexpr std::string_view kDash = "\u2500";
constexpr std::string_view kBar = "\u2502";
constexpr std::string_view kDottedBar = " \u254E ";
constexpr std::string_view kUp = "\u2575";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kLeftCap = "\u2576";
constexpr std::string_view kRightCap = "\u2574";
constexpr std::string_view kSingle = "\u2043";
constexpr std::string_view kZero = "\u00F2";
constexpr std::string_view kRange = "\u2014";

using u64 = std::uint64_t;

u64 sat_add(u64 a, u64 b) {
    return a > std::numeric_limits<u64>::max() - b ? std::numeric_limits<u64>::max() : a + b;
}
u64 sat_sub(u64 a, u64 b) { return a > b ? a - b : 0; }

std::size_t digits(u64 x) {
    std::size_t d = 1;
    while (x >= 10) {
        x /= 10;
        ++d;
    }
    return d;
}

// Length in bytes of the UTF-8 sequence at s[i], or 0 when it is malformed.
std::size_t utf8_len(std::string_view s, std::size_t i, char32_t* cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    std::size_t n;
    char32_t c;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        c = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return n;
}

// Code points of a text; a malformed byte counts as one character (U+FFFD), so the
// output stays valid UTF-8 whatever the source file held.
void decode(std::string_view s, std::vector<char32_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0xFFFD;
        const std::size_t n = utf8_len(s, i, &c);
        out.push_back(n ? c : 0xFFFD);
        i += n ? n : 1;
    }
}

// Number of characters of a text, counted as decode() counts them.
std::uint64_t count_chars(std::string_view s) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        // Runs of ASCII, eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
            n += 8;
        }
        if (i == s.size()) break;
        char32_t c;
        const std::size_t len = utf8_len(s, i, &c);
        i += len ? len : 1;
    }
    return n;
}

// Characters [from, to) of a text, decoded as decode() does.
void decode_range(std::string_view s, std::uint64_t from, std::uint64_t to,
                  std::vector<char32_t>& out) {
    out.clear();
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < s.size() && n < to; ++n) {
        char32_t c = 0xFFFD;
        const std::size_t len = utf8_len(s, i, &c);
        if (n >= from) out.push_back(len ? c : 0xFFFD);
        i += len ? len : 1;
    }
}

void put(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void put_shown(std::string& out, char32_t c) {
    if (c < 0x20)
        put(out, 0x2400 + c);
    else if (c == 0x7F)
        put(out, 0x2421);
    else
        put(out, c);
}

void repeat(std::string& out, std::string_view s, u64 n) {
    for (u64 i = 0; i < n; ++i) out += s;
}

// Lines of a context text: split at "\n", a "\r" before it dropped, no empty line after a
// final line end.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) {
            lines.push_back(text.substr(i));
            break;
        }
        std::string_view line = text.substr(i, j - i);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        i = j + 1;
    }
    return lines;
}

std::size_t gutter_width(const StructureError& e) {
    std::size_t w = 0;
    for (const ErrorContext& c : e.contexts) {
        if (c.first_line_number >= 1) {
            const u64 k = text_lines(c.text).size();
            w = std::max(w, digits(u64{c.first_line_number} + k));
        } else if (c.position) {
            w = std::max(w, digits(c.position->first) + digits(c.position->second) + 3);
        }
    }
    return w;
}

void position_bracket(std::string& out, const std::pair<u64, u64>& p) {
    out += "[B:";
    out += std::to_string(p.first);
    out += kRange;
    out += std::to_string(p.second);
    out += ']';
}

void corner_header(std::string& out, const ErrorContext& c, std::size_t w, bool with_name) {
    out.append(w + 1, ' ');
    out += kCorner;
    out += kDash;
    out += '[';
    if (with_name && c.source_name) out += *c.source_name;
    if (c.first_line_number != 0) {
        out += ':';
        out += std::to_string(c.first_line_number);
        if (c.highlights.size() == 1 && c.highlights[0].line == 0) {
            out += ':';
            out += std::to_string(
                sat_add(sat_add(c.highlights[0].start, c.column_offset), 1));
        }
    }
    out += ']';
}

struct LineRenderer {
    std::string& out;
    const ErrorContext& ctx;
    std::size_t w;  // gutter width
    u64 usable;     // U = 97 - w
    u64 step;       // 96 - w
    std::size_t& rows_left;  // source rows the record may still show
    std::vector<char32_t> chars;  // the characters from `base` on that the chunks show
    u64 base = 0;
    std::vector<const ContextHighlight*> hs;

    // One marker line under a chunk; `col` counts characters after the dotted bar.
    struct MarkerLine {
        bool open = false;
        bool wrapped = false;  // a comment wrapped: nothing more goes on this line
        u64 col = 0;
    };

    void new_marker_line(MarkerLine& ml, bool lead, bool cont) {
        out += '\n';
        out.append(w, ' ');
        out += kDottedBar;
        ml = MarkerLine{true, false, 0};
        if (lead) {
            if (cont)
                out += kDash;
            else
                out += ' ';
            ml.col = 1;
        }
    }

    void render(std::string_view line, u64 j) {
        const u64 c_len = count_chars(line);
        hs.clear();
        // A highlight beyond the end of its line marks nothing that can be shown; it must not
        // pull the window off the text either.
        for (const ContextHighlight& h : ctx.highlights)
            if (h.line == j && h.start <= c_len) hs.push_back(&h);
        std::stable_sort(hs.begin(), hs.end(), [](const ContextHighlight* a,
                                                  const ContextHighlight* b) {
            return a->start < b->start;
        });

        u64 lo = 0, len = c_len;
        if (!hs.empty() && c_len > usable) {
            u64 min_start = hs.front()->start, max_end = 0;
            for (const ContextHighlight* h : hs) max_end = std::max(max_end, sat_add(h->start, h->length));
            lo = sat_sub(min_start, 5);
            len = sat_sub(std::min(c_len, sat_add(max_end, 5)), lo);
        }
        if (len == 0) return;

        const u64 n_chunks = (len + step - 1) / step;
        // Only the characters the shown chunks reach are decoded, so a huge line costs a
        // scan, not a copy.
        const u64 shown_chunks = std::min<u64>(n_chunks, rows_left);
        const u64 upto = shown_chunks == 0 ? lo : std::min(c_len, lo + (shown_chunks - 1) * step + usable);
        decode_range(line, lo, upto, chars);
        base = lo;
        std::string label;
        for (u64 i = 0; i < n_chunks && rows_left > 0; ++i) {
            --rows_left;
            const u64 s = lo + i * step;
            const u64 e = std::min(c_len, s + usable);
            const bool lead = s > 0 || (i == 0 && j == 0 && ctx.column_offset != 0);
            const bool trail = e < c_len;
            const u64 marks = u64{lead} + u64{trail};
            const u64 shown = std::min(sat_sub(e, s), sat_sub(usable, marks));
            const u64 vis_end = s + shown;

            label.clear();
            if (ctx.first_line_number != 0) {
                label = std::to_string(u64{ctx.first_line_number} + j);
            } else if (ctx.position && i == 0) {
                label = "B:" + std::to_string(ctx.position->first);
                label += kRange;
                label += std::to_string(ctx.position->second);
            }
            out += '\n';
            out += label;
            // The range sign is one character of three bytes.
            const std::size_t label_chars =
                label.size() - (label.find(kRange) != std::string::npos ? 2 : 0);
            if (label_chars < w) out.append(w - label_chars, ' ');
            out += ' ';
            out += kBar;
            out += ' ';
            if (lead) out += kEllipsis;
            for (u64 p = s; p < vis_end; ++p) put_shown(out, chars[p - base]);
            if (trail) out += kEllipsis;

            draw_markers(s, e, lead, marks, shown, vis_end, c_len);
        }
    }

    void draw_markers(u64 s, u64 e, bool lead, u64 marks, u64 shown, u64 vis_end, u64 c_len) {
        MarkerLine ml;
        const u64 lead_cols = lead ? 1 : 0;
        // Last column a marker may use: the trailing mark's, and never past the row width.
        const u64 last_col = std::min(lead_cols + shown, usable - 1);
        for (const ContextHighlight* h : hs) {
            const u64 a = h->start, len = h->length, b = sat_add(a, len);
            if (e < marks || a > e - marks || b < s) continue;
            const bool cont = a < s;
            // Shown whole by the previous chunk.
            if (cont && b <= s) continue;
            // Starts on a character the next chunk shows; it is drawn there.
            if (!cont && a >= s + step && vis_end != c_len) continue;
            // Continues into text this chunk does not show.
            const bool past = b > vis_end && vis_end < c_len;
            const u64 col0 = lead_cols + (cont ? 0 : a - s);

            if (!ml.open || ml.wrapped || ml.col > col0) new_marker_line(ml, lead, cont);
            out.append(col0 - ml.col, ' ');
            ml.col = col0;

            auto dashes = [&](u64 n) {
                repeat(out, kDash, n);
                ml.col += n;
            };
            auto glyph = [&](std::string_view g) {
                out += g;
                ml.col += 1;
            };

            if (len == 0) {
                glyph(kZero);
            } else if (cont) {
                if (past) {
                    dashes(last_col >= col0 ? last_col - col0 + 1 : 1);
                } else {
                    const u64 part = std::min(b, c_len) - s;
                    dashes(part > 0 ? part - 1 : 0);
                    glyph(kRightCap);
                }
            } else if (past) {
                glyph(kLeftCap);
                if (last_col > col0) dashes(last_col - col0);
            } else {
                // A highlight reaching past the line's end is drawn up to the end.
                const u64 visible = a >= c_len ? 1 : std::min(b, c_len) - a;
                if (visible == 1) {
                    glyph(kSingle);
                } else {
                    const u64 room = last_col > col0 + 1 ? last_col - col0 - 1 : 0;
                    glyph(kLeftCap);
                    dashes(std::min(visible - 2, room));
                    glyph(kRightCap);
                }
            }

            if (!past && h->comment) {
                std::vector<char32_t> cs;
                decode(*h->comment, cs);
                for (char32_t ch : cs) {
                    if (ml.col >= usable) {
                        out += '\n';
                        out.append(w, ' ');
                        out += kDottedBar;
                        ml.col = 0;
                        ml.wrapped = true;
                    }
                    put(out, ch);
                    ++ml.col;
                }
            }
        }
    }
};

std::size_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

// Renders a context without its footer, within the record's row budget; returns the number of
// source lines it could not show.
std::size_t render_context(std::string& out, const ErrorContext& c, bool opening, std::size_t w,
                           std::size_t& rows_left) {
    if (c.text.empty()) {
        --rows_left;
        // After an earlier context the header needs a row of its own.
        if (!opening && (c.source_name || c.first_line_number != 0 || c.position)) out += '\n';
        if (c.source_name || c.first_line_number != 0) corner_header(out, c, w, opening);
        if (c.position) position_bracket(out, *c.position);
        return 0;
    }
    if (opening) {
        if (!c.source_name && !c.position) {
            out.append(w + 1, ' ');
            out += kDown;
        } else {
            if (c.source_name) {
                corner_header(out, c, w, true);
            } else {
                out.append(w + 1, ' ');
                out += kCorner;
                out += kDash;
            }
            if (c.position) position_bracket(out, *c.position);
        }
    }
    LineRenderer lr{out, c, w, 97 - w, 96 - w, rows_left, {}, 0, {}};
    const std::vector<std::string_view> lines = text_lines(c.text);
    std::size_t j = 0;
    for (; j < lines.size() && rows_left > 0; ++j) lr.render(lines[j], j);
    return lines.size() - j;
}

void render_error(std::string& out, const StructureError& e) {
    out += level_name(e.level);
    out += ": ";
    out += e.short_description;
    out += '\n';

    const std::size_t w = gutter_width(e);
    // The contexts actually shown decide where the record opens and closes, so an empty
    // context at the end of the list cannot leave the record without its closing line, and a
    // record with thousands of contexts renders in a bounded number of rows.
    std::size_t rows_left = kMaxShownRows;
    std::size_t hidden = 0;
    const ErrorContext* last_shown = nullptr;
    for (const ErrorContext& c : e.contexts) {
        if (c.empty()) continue;
        if (rows_left == 0) {
            hidden += std::max<std::size_t>(1, count_lines(c.text));
            continue;
        }
        hidden += render_context(out, c, last_shown == nullptr, w, rows_left);
        last_shown = &c;
    }
    if (last_shown) {
        if (hidden > 0) {
            out += '\n';
            out.append(w + 1, ' ');
            out += kEllipsis;
            out += " and " + std::to_string(hidden) + " more";
        }
        if (!last_shown->text.empty()) {
            out += '\n';
            out.append(w + 1, ' ');
            out += kUp;
        }
        out += '\n';
    }

    out += e.long_description;
    out += '\n';

    if (e.suggestions.size() == 1) {
        out += "Did you mean: " + e.suggestions[0] + "?\n";
    } else if (e.suggestions.size() > 1) {
        out += "Did you mean any of: ";
        for (std::size_t i = 0; i < e.suggestions.size(); ++i) {
            if (i) out += ", ";
            out += e.suggestions[i];
        }
        out += "?\n";
    }
    if (!e.version.empty()) out += "Version: " + e.version + "\n";
    if (e.underlying_errors.size() == 1) {
        out += "Underlying error:\n";
        render_error(out, e.underlying_errors[0]);
    } else if (e.underlying_errors.size() > 1) {
        out += "Underlying errors:\n";
        for (std::size_t i = 0; i < e.underlying_errors.size(); ++i) {
            if (i) out += '\n';
            render_error(out, e.underlying_errors[i]);
        }
    }
}

// End of the line that begins at `pos`, and the end without a "\r" before the line end.
std::size_t line_end(std::string_view source, std::size_t pos, std::size_t* content_end) {
    std::size_t end = source.find('\n', pos);
    if (end == std::string_view::npos) {
        *content_end = source.size();
        return source.size();
    }
    *content_end = end > pos && source[end - 1] == '\r' ? end - 1 : end;
    return end;
}

std::uint32_t line_number(std::size_t line) {
    return line >= std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(line + 1);
}

std::uint32_t clamp32(std::size_t v) {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}

}  // namespace

std::string structure_error_to_string(const StructureError& e) {
    std::string out;
    render_error(out, e);
    return out;
}

bool fmt_structure_error(const StructureError& e, std::ostream& sink) {
    const std::string text = structure_error_to_string(e);
    sink.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(sink);
}

ErrorContext context_line_at(std::string_view source, std::size_t pos, std::size_t line) {
    pos = std::min(pos, source.size());
    std::size_t content_end = 0;
    line_end(source, pos, &content_end);
    ErrorContext c;
    c.text = std::string(source.substr(pos, content_end - pos));
    c.first_line_number = line_number(line);
    c.highlights.push_back(ContextHighlight{std::nullopt, 0, 0, 3});
    return c;
}

ErrorContext context_span(std::string_view source, std::size_t pos, std::size_t line,
                          std::size_t column, std::size_t end_line, std::size_t end_column) {
    pos = std::min(pos, source.size());
    ErrorContext c;
    c.first_line_number = line_number(line);
    c.column_offset = clamp32(column);
    if (end_line <= line) {
        // end_column - column characters, counted as code points.
        const std::size_t want = end_column > column ? end_column - column : 0;
        std::size_t i = pos, n = 0;
        while (n < want && i < source.size()) {
            char32_t cp;
            const std::size_t len = utf8_len(source, i, &cp);
            i += len ? len : 1;
            ++n;
        }
        c.text = std::string(source.substr(pos, i - pos));
        c.highlights.push_back(ContextHighlight{std::nullopt, 0, 0, n});
        return c;
    }
    std::size_t i = pos, end = pos;
    for (std::size_t k = 0; k < end_line - line && i <= source.size(); ++k) {
        std::size_t content_end = 0;
        const std::size_t le = line_end(source, i, &content_end);
        end = content_end;
        i = le + 1;
        if (le >= source.size()) break;
    }
    c.text = std::string(source.substr(pos, end - pos));
    return c;
}

}  // namespace diagnostics
