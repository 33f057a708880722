// Independent items built in parallel and consumed in order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "core/surface/analytic.hpp"
#include "core/threads.hpp"

namespace core::surface::detail {

// Items [0, n) built in parallel a chunk at a time and taken in order: the result of one pass in
// order, with at most a chunk of items alive. While a chunk is built, the sink's put-off work on
// the pieces taken before runs beside it. `take` returns false to stop.
template <class Item, class Build, class Take>
void in_chunks(std::size_t n, PieceSink& sink, Build&& build, Take&& take) {
    constexpr std::size_t kChunk = 256;
    std::vector<Item> items;
    for (std::size_t lo = 0; lo < n; lo += kChunk) {
        const std::size_t hi = std::min(n, lo + kChunk);
        items.clear();
        items.resize(hi - lo);
        core::parallel_for_index(2, [&](std::size_t k) {
            if (k == 0) sink.flush();
            else core::parallel_for_index(hi - lo, [&](std::size_t i) { build(lo + i, items[i]); });
        });
        for (std::size_t i = 0; i < hi - lo; ++i)
            if (!take(lo + i, items[i])) return;
    }
}

}  // namespace core::surface::detail
