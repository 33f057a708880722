// The SOI-align, FlexAlign and MM-align functions and result classes of py_align_funcs.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "align/flexalign.hpp"
#include "align/mmalign.hpp"
#include "align/soialign.hpp"
#include "align/structure_data.hpp"
#include "frame.hpp"

namespace cc {

// The payload of PyFlexAlignResult: twelve values per segment, the rotation by rows, then
// the translation.
struct FlexPayload {
    std::string aligned_seq_x, aligned_seq_y;
    std::vector<double> segment_transforms;
    double tm_score_chain1 = 0.0;  // normalised by structure 2
    double tm_score_chain2 = 0.0;  // normalised by structure 1
    double rmsd = 0.0;
    std::uint64_t n_aligned = 0;
    double seq_identity = 0.0;  // a count
    std::uint64_t hinge_count = 0;
};

template <>
ClassSpec class_spec<align::SoiAlignResult>();
template <>
ClassSpec class_spec<FlexPayload>();
template <>
ClassSpec class_spec<align::MMAlignResult>();
template <>
ClassSpec class_spec<align::ChainPairResult>();

// Engine steps shared by the pairwise and batch forms; they run without the interpreter lock.
align::SoiAlignResult run_soi_align(const align::StructureData& a, const align::StructureData& b,
                                    bool fast);
std::variant<FlexPayload, std::string> run_flex_align(const align::StructureData& a,
                                                      const align::StructureData& b, bool fast);
std::variant<align::MMAlignResult, std::string> run_mm_align(
    const std::vector<align::ComplexChain>& a, const std::vector<align::ComplexChain>& b);

// chain_structures_from_pdb; raises ValueError with the extraction text.
std::vector<align::ComplexChain> complex_input(const brelix::PDB& pdb);

// Adds the nine functions (SOI-align, FlexAlign, MM-align; pair, one-to-many, many-to-many)
// and then the four result classes.
void add_align_ext_functions(PyObject* module);
void add_align_ext_classes(PyObject* module);

}  // namespace cc
