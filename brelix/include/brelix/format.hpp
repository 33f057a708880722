// Number formatting shared by messages and writers.
#pragma once

#include <string>

namespace brelix {

// Shortest text that reads back to the same value; whole numbers get ".0"; NaN, inf, -inf;
// magnitudes >= 1e16 or below 1e-5 (non-zero) in exponent form ("1e16", "1.5e-7").
std::string format_float_display(double v);

}  // namespace brelix
