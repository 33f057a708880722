// Checked allocation of large solver storage: a size that overflows or cannot fit in the
// machine's memory is refused with a message instead of aborting the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace es {

// Resizes `v` to rows × cols zeros; on refusal the text "cannot allocate {what} ({rows} × {cols}
// doubles, ~{GiB} GiB)" and `v` is left empty.
std::optional<std::string> reserve_doubles(std::vector<double>& v, std::size_t rows, std::size_t cols,
                                           const char* what);

}  // namespace es
