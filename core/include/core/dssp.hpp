// DSSP secondary structure from backbone hydrogen bonds.
#pragma once

#include <span>
#include <string>

#include "core/backbone.hpp"

namespace core {

// One letter per entry: H (alpha helix), G (3-10 helix), I (pi helix), E (ladder strand),
// B (isolated bridge), T (turn), S (bend), C (coil).
std::string assign_dssp(std::span<const BackboneResidue> residues);

}  // namespace core
