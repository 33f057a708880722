// Per-item step of the DSSP and backbone hydrogen-bond batches: the item's backbone residues,
// taken under the interpreter lock with shared access held only for the step.
#pragma once

#include <vector>

#include "core/backbone.hpp"
#include "pdb_object.hpp"

namespace cc {

inline std::vector<core::BackboneResidue> batch_item_dssp_backbone(PyObject* item) {
    PdbRef r = PdbRef::take(item);
    return core::extract_backbone(*r);
}

}  // namespace cc
