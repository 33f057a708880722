// Placeholder mmCIF reader.
#include "brelix/read.hpp"

namespace brelix {

ReadResult read_mmcif_text(std::string_view, const ReadOptions&) {
    diagnostics::ErrorList e;
    e.push_back(diagnostics::structure_error_new(diagnostics::ErrorLevel::BreakingError,
                                                 "Buffer could not be read",
                                                 "mmCIF reader not available",
                                                 diagnostics::ErrorContext::none()));
    return e;
}

}  // namespace brelix
