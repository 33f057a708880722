// The mmCIF lexer as a stream of events, so that large loops can be consumed row by row
// instead of being held whole.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "brelix/mmcif.hpp"
#include "diagnostics/error.hpp"

namespace brelix::mmcif {

class LexSink {
public:
    virtual ~LexSink() = default;
    virtual void block_name(std::string_view) {}
    virtual void single(std::string_view /*name*/, const Value&) {}
    // Returns whether the loop's rows should be delivered; otherwise its values are only
    // checked and counted.
    virtual bool loop_begin(std::span<const std::string_view> /*names*/) { return false; }
    virtual void loop_row(std::span<const Value>) {}
    // Called only for loops whose rows were wanted, after a complete last row.
    virtual void loop_end() {}
    virtual void frame_begin(std::string_view) {}
    virtual void frame_end() {}
};

// Gives the pages of an owned text back to the system once the lexer will not read them
// again, so that a large file does not stay in memory beside the structure built from it.
// The released bytes read as zeros afterwards (or keep their content, depending on the
// system); only the text's owner may ask for this.
class TextRelease {
public:
    explicit TextRelease(std::string_view text)
        : done_(text.data()), end_(text.data() + text.size()) {}
    // Nothing before `p` will be read again.
    void upto(const char* p);

private:
    const char* done_;
    const char* end_;
};

// Lexes the whole text, reporting to the sink. Returns the error that stopped it, if any;
// after an error the sink's state is meaningless.
std::optional<diagnostics::StructureError> lex_stream(std::string_view text, LexSink& sink,
                                                      TextRelease* release = nullptr);

// A bare token as a number, when the whole token is one.
bool parse_number(std::string_view token, Value& out);

}  // namespace brelix::mmcif
