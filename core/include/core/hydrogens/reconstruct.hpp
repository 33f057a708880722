// Template reconstruction: completes the standard amino acids of the first model with every
// template atom they lack, heavy atoms and hydrogens, each placed by fitting the template to
// three known atoms near it in the template's bond graph.
#pragma once

#include <cstddef>
#include <vector>

#include "brelix/model.hpp"

namespace core::hyd {

struct ReconstructCounts {
    std::size_t added = 0;
    std::size_t heavy_added = 0;  // element other than H
};

ReconstructCounts reconstruct_from_templates(std::vector<brelix::Model>& models);

}  // namespace core::hyd
