// Placeholder entry points: every read fails until the readers land.
#include "brelix/read.hpp"

namespace brelix {

namespace {
ReadResult not_yet(const std::string& path) {
    diagnostics::ErrorList e;
    e.push_back(diagnostics::structure_error_new(diagnostics::ErrorLevel::BreakingError,
                                                 "Could not open file", "reader not available",
                                                 diagnostics::ErrorContext::source(path)));
    return e;
}
}  // namespace

std::optional<std::pair<Format, bool>> extension_format(std::string_view) { return std::nullopt; }
ReadResult open_by_extension(const std::string& path, const ReadOptions&) { return not_yet(path); }
ReadResult read_with_options(const std::string& path, const ReadOptions&) { return not_yet(path); }
ReadResult open_pdb(const std::string& path, const ReadOptions&) { return not_yet(path); }
ReadResult open_mmcif(const std::string& path, const ReadOptions&) { return not_yet(path); }

}  // namespace brelix
