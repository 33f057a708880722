// Small structures for topology tests: residues laid out from the built-in templates, each
// translated so that its N sits 1.33 A from the previous residue's C, along that residue's
// N->C direction (so equal residues never come closer than about 3.8 A).
#pragma once

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelix/model.hpp"
#include "core/forcefield/templates.hpp"

namespace fftest {

struct ResidueSpec {
    std::string tmpl;           // template to lay out
    std::string name;           // residue name in the structure (default: tmpl)
    bool n_terminal = false;    // H replaced by H1, H2, H3
    bool c_terminal = false;    // OXT added
    std::set<std::string> drop;  // atoms left out
    std::vector<std::pair<std::string, std::string>> rename;  // template name -> structure name
};

inline brelix::Atom make_atom(const std::string& name, const std::string& element, double x,
                              double y, double z) {
    auto a = brelix::atom_new(false, 1, "1", name, element, 0, x, y, z, 1, 0);
    if (!a) throw std::runtime_error("bad atom " + name);
    return *a;
}

inline void add(brelix::Residue& r, const std::string& resname, brelix::Atom a) {
    brelix::residue_add_atom(r, std::move(a), resname, std::nullopt);
}

// Appends the residues to a new chain; `start` is where the first N goes.
inline brelix::Chain build_chain(const std::string& id, const std::vector<ResidueSpec>& specs,
                                 std::array<double, 3> start = {0, 0, 0}) {
    std::vector<brelix::Residue> residues;
    std::array<double, 3> prev_c{}, step{1.33, 0, 0};
    bool have_prev = false;
    long seq = 1;
    for (const auto& s : specs) {
        const auto* t = core::ff::find_residue_template(s.tmpl);
        if (!t) throw std::runtime_error("no template " + s.tmpl);
        std::string resname = s.name.empty() ? s.tmpl : s.name;
        const auto& n = t->atoms[0];
        std::array<double, 3> target = have_prev
                                           ? std::array<double, 3>{prev_c[0] + step[0], prev_c[1] + step[1], prev_c[2] + step[2]}
                                           : start;
        double ox = target[0] - n.x, oy = target[1] - n.y, oz = target[2] - n.z;
        brelix::Residue r = *brelix::residue_new(seq++, std::nullopt, std::nullopt);
        for (const auto& a : t->atoms) {
            std::string name(a.name);
            if (s.drop.count(name)) continue;
            for (const auto& [from, to] : s.rename)
                if (from == name) name = to;
            double x = a.x + ox, y = a.y + oy, z = a.z + oz;
            if (s.n_terminal && name == "H") {
                add(r, resname, make_atom("H1", "H", x, y, z));
                add(r, resname, make_atom("H2", "H", x - 0.3, y + 0.8, z));
                add(r, resname, make_atom("H3", "H", x - 0.3, y - 0.2, z + 0.9));
                continue;
            }
            add(r, resname, make_atom(name, std::string(a.element), x, y, z));
            if (a.name == "C") {
                prev_c = {x, y, z};
                double dx = a.x - n.x, dy = a.y - n.y, dz = a.z - n.z;
                double len = std::sqrt(dx * dx + dy * dy + dz * dz);
                step = {1.33 * dx / len, 1.33 * dy / len, 1.33 * dz / len};
            }
        }
        if (s.c_terminal) add(r, resname, make_atom("OXT", "O", prev_c[0], prev_c[1] + 1.25, prev_c[2]));
        have_prev = true;
        residues.push_back(std::move(r));
    }
    return *brelix::chain_new(id, std::move(residues));
}

inline std::vector<brelix::Model> models_of(std::vector<brelix::Chain> chains) {
    std::vector<brelix::Model> m;
    m.push_back(brelix::model_new(1, std::move(chains)));
    return m;
}

}  // namespace fftest
