// Independent items built in parallel and consumed in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/threads.hpp"

namespace core::surface::detail {

// Items [0, n) built in parallel a chunk at a time, each chunk then taken in order: the result
// of one pass in order, with only one chunk of items alive at once. `take` returns false to stop.
template <class Item, class Build, class Take>
void in_chunks(std::size_t n, Build&& build, Take&& take) {
    constexpr std::size_t kChunk = 256;
    std::vector<Item> items;
    for (std::size_t lo = 0; lo < n; lo += kChunk) {
        const std::size_t hi = std::min(n, lo + kChunk);
        items.clear();
        items.resize(hi - lo);
        core::parallel_for_index(hi - lo, [&](std::size_t i) { build(lo + i, items[i]); });
        for (std::size_t i = 0; i < hi - lo; ++i)
            if (!take(lo + i, items[i])) return;
    }
}

}  // namespace core::surface::detail
