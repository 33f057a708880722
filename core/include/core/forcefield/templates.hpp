// The 23 built-in residue templates: every atom of a standard amino acid (hydrogens
// included, counters first as in "1HB") with ideal coordinates in the residue's own frame,
// and the residue's internal bonds by atom name. Peptide bonds are not part of a template.
#pragma once

#include <span>
#include <string_view>
#include <unordered_map>

namespace core::ff {

struct TemplateAtom {
    std::string_view name;
    std::string_view element;  // N, C, O, S or H
    double x, y, z;            // A
};

struct TemplateBond {
    std::string_view a, b;  // (child, parent), then ring closures
};

struct ResidueTemplate {
    std::string_view name;
    std::span<const TemplateAtom> atoms;  // N first; each later atom bonded to an earlier one
    std::span<const TemplateBond> bonds;
};

// ALA ARG ASN ASP CYS GLN GLU GLY HID HIE HIP HIS ILE LEU LYS MET PHE PRO SER THR TRP TYR
// VAL; HIS shares the atoms and bonds of HIP.
std::span<const ResidueTemplate> residue_templates();
// Exact, case-sensitive name -> template (23 entries).
std::unordered_map<std::string_view, const ResidueTemplate*> residue_template_map();
const ResidueTemplate* find_residue_template(std::string_view name);

}  // namespace core::ff
