// Alignment inputs and results shared by py_align, py_align_funcs, py_structure and
// py_transform: the class specialisations and the input and engine steps that the pairwise
// and batch aligners run identically.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "align/kabsch.hpp"
#include "align/structure_data.hpp"
#include "align/tmalign.hpp"
#include "frame.hpp"

namespace cc {

template <>
ClassSpec class_spec<align::AlignResult>();
template <>
ClassSpec class_spec<align::StructureData>();
template <>
ClassSpec class_spec<align::RigidTransform>();

// structure_data_from_pdb; raises ValueError with the extraction text.
align::StructureData alignment_input(const brelix::PDB& pdb, const std::optional<std::string>& chain);

// A result or the failure text. Runs without the interpreter lock.
using TmOutcome = std::variant<align::AlignResult, std::string>;
TmOutcome run_tm_align(const align::StructureData& a, const align::StructureData& b, bool fast,
                       align::TmAlignWorkspace& ws);

// New float64 arrays built from a flat copy.
Ref rotation_to_array(const align::Mat3& r);
Ref point_to_array(const align::Point& p);

}  // namespace cc
