// The end of every read: folding unlabelled conformers into the alternative ones, the
// model checks, and the strictness rule.
#include <cmath>

#include "brelix/format.hpp"
#include "brelix/read.hpp"

namespace brelix {

using diagnostics::ErrorContext;
using diagnostics::ErrorLevel;
using diagnostics::ErrorList;
using diagnostics::structure_error_new;

namespace {

// Divides the occupancy of every atom of `c` by n; reports the first atom whose new value
// breaks the occupancy rule (negative input) and leaves the conformer unusable then.
std::optional<std::string> divide_occupancy(Conformer& c, double n) {
    for (Atom& a : c.atoms) {
        // n is at least 2 here because merge_residue passes the conformer count. Atoms before the
        // failing one have already been divided.
        double v = a.occupancy / n;
        if (!std::isfinite(v))
            return "The value of the new occupancy is not finite for atom " +
                   std::to_string(a.serial_number) + " value " + format_float_display(v);
        if (v < 0)
            return "The value of the new occupancy is negative for atom " +
                   std::to_string(a.serial_number) + " value " + format_float_display(v);
        a.occupancy = v;
    }
    return std::nullopt;
}

void merge_residue(Residue& r, ErrorList& errors) {
    // Only the last unlabelled conformer is folded. Its atoms, with occupancy divided by the
    // original conformer count, are cloned into every remaining conformer, and the conformer
    // itself is removed. For conformers unlabelled, A and B, n is 3, so an occupancy of 0.9
    // becomes 0.3 in both A and B.
    if (r.conformers.size() < 2) return;
    std::size_t idx = r.conformers.size();
    for (std::size_t i = r.conformers.size(); i-- > 0;)
        if (!r.conformers[i].alternative_location) {
            idx = i;
            break;
        }
    // No unlabelled conformer means there is nothing to fold.
    if (idx == r.conformers.size()) return;
    const double n = static_cast<double>(r.conformers.size());
    Conformer shared;
    shared.atoms.reserve(r.conformers[idx].atoms.size());
    // The division works on clones, so a failure leaves the residue's own atoms untouched.
    for (const Atom& a : r.conformers[idx].atoms) shared.atoms.push_back(atom_clone(a));
    if (auto err = divide_occupancy(shared, n)) {
        // A negative occupancy in the input: report it and leave the residue unmerged.
        add_or_merge_error(errors, structure_error_new(ErrorLevel::LooseWarning,
                                                       "Invalid occupancy", *err,
                                                       ErrorContext::none()));
        return;
    }
    // The conformer is erased before the append loop, so it does not receive copies of its own
    // atoms; shared is independent of it, so the erase does not affect the source.
    r.conformers.erase(r.conformers.begin() + static_cast<std::ptrdiff_t>(idx));
    for (Conformer& c : r.conformers)
        for (const Atom& a : shared.atoms) c.atoms.push_back(atom_clone(a));
}

struct Counts {
    std::size_t all = 0, normal = 0;
};
// Counts atoms in every conformer, not only the primary one.
Counts count_atoms(const Model& m) {
    Counts c;
    for (const Chain& ch : m.chains)
        for (const Residue& r : ch.residues)
            for (const Conformer& conf : r.conformers)
                for (const Atom& a : conf.atoms) {
                    ++c.all;
                    if (!a.hetero) ++c.normal;
                }
    return c;
}

template <class F>
void for_each_atom(const Model& m, F&& f) {
    for (const Chain& ch : m.chains)
        for (const Residue& r : ch.residues)
            for (const Conformer& conf : r.conformers)
                for (const Atom& a : conf.atoms) f(a);
}

// Compares identifying fields and whether anisotropic factors are present; coordinates, occupancy
// and the factor values are ignored.
bool corresponds(const Atom& a, const Atom& b) {
    return a.serial_number == b.serial_number && a.name == b.name && a.element == b.element &&
           a.charge == b.charge &&
           a.anisotropic_temperature_factors.has_value() ==
               b.anisotropic_temperature_factors.has_value();
}

}  // namespace

void merge_unlabelled_conformers(std::vector<Model>& models, ErrorList& errors) {
    for (Model& m : models)
        for (Chain& c : m.chains)
            for (Residue& r : c.residues) merge_residue(r, errors);
}

// Each later model is checked against the first, in order: a differing total count is a
// LooseWarning and skips the other checks for that model; a differing non-hetero count is a
// StrictWarning; then atoms are paired one by one in traversal order.
ErrorList validate(const std::vector<Model>& models) {
    ErrorList errors;
    if (models.size() > 1) {
        const Model& first = models[0];
        const Counts fc = count_atoms(first);
        std::vector<const Atom*> first_atoms;
        first_atoms.reserve(fc.all);
        for_each_atom(first, [&](const Atom& a) { first_atoms.push_back(&a); });
        for (std::size_t mi = 1; mi < models.size(); ++mi) {
            const Model& m = models[mi];
            const Counts c = count_atoms(m);
            const std::string serial = std::to_string(m.serial_number);
            if (c.all != fc.all) {
                add_or_merge_error(
                    errors, structure_error_new(
                                ErrorLevel::LooseWarning, "Invalid Model",
                                "Model " + serial +
                                    " does not have the same amount of atoms (Normal + Hetero) (" +
                                    std::to_string(c.all) + ") as the first model (" +
                                    std::to_string(fc.all) + ").",
                                ErrorContext::none()));
                continue;
            }
            if (c.normal != fc.normal) {
                add_or_merge_error(
                    errors, structure_error_new(ErrorLevel::StrictWarning, "Invalid Model",
                                                "Model " + serial +
                                                    " does not have the same amount of atoms (" +
                                                    std::to_string(c.normal) +
                                                    ") as the first model (" +
                                                    std::to_string(fc.normal) + ").",
                                                ErrorContext::none()));
                continue;
            }
            // The totals are equal at this point, so i never runs past first_atoms.
            std::size_t i = 0;
            for_each_atom(m, [&](const Atom& a) {
                if (!corresponds(a, *first_atoms[i]))
                    add_or_merge_error(
                        errors,
                        structure_error_new(ErrorLevel::StrictWarning,
                                            "Atoms in Models not corresponding",
                                            "Atom " + std::to_string(a.serial_number) +
                                                " in Model " + serial +
                                                " does not correspond to the respective Atom in "
                                                "the first model.",
                                            ErrorContext::none()));
                ++i;
            });
        }
    }
    const bool any_atom = [&] {
        for (const Model& m : models)
            for (const Chain& ch : m.chains)
                for (const Residue& r : ch.residues)
                    for (const Conformer& conf : r.conformers)
                        if (!conf.atoms.empty()) return true;
        return false;
    }();
    // Also raised when models is empty or every conformer is empty.
    if (!any_atom)
        add_or_merge_error(errors,
                           structure_error_new(ErrorLevel::BreakingError, "No Atoms",
                                               "No Atoms in the given PDB struct while validating.",
                                               ErrorContext::none()));
    return errors;
}

// Strict fails on any error at all; Medium tolerates only GeneralWarning; Loose tolerates
// GeneralWarning and LooseWarning. With no errors, every level succeeds.
ReadResult apply_strictness(PDB pdb, ErrorList errors, StrictnessLevel level) {
    bool fail = false;
    for (const auto& e : errors) {
        switch (level) {
            case StrictnessLevel::Strict: fail = true; break;
            case StrictnessLevel::Medium: fail = fail || e.level != ErrorLevel::GeneralWarning; break;
            case StrictnessLevel::Loose:
                fail = fail || (e.level != ErrorLevel::GeneralWarning &&
                                e.level != ErrorLevel::LooseWarning);
                break;
        }
    }
    // On failure, only the error list is returned and the structure is dropped.
    if (fail) return errors;
    return ReadSuccess{std::move(pdb), std::move(errors)};
}

}  // namespace brelix
