#include "core/forcefield/topology.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/forcefield/templates.hpp"

namespace core::ff {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

double distance(const TopologyAtom& a, const TopologyAtom& b) {
    double dx = a.position[0] - b.position[0];
    double dy = a.position[1] - b.position[1];
    double dz = a.position[2] - b.position[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Cut-off of the distance rule for one pair.
double distance_cutoff(const TopologyAtom& a, const TopologyAtom& b) {
    if (a.element == "H" || b.element == "H") return 1.3;
    if (a.element == "S" || b.element == "S") return 2.2;
    return 1.9;
}

std::string_view plain_name(const brelix::Residue& r) {
    const std::string* name = brelix::common_residue_name(r);
    return name ? std::string_view(*name) : std::string_view("UNK");
}

// The charge entries of each residue name of a parameter set, so a residue's expected atoms
// can be listed; built on first use within one topology build.
class ResidueEntries {
public:
    explicit ResidueEntries(const TextMap<ChargeEntry>& charges) : charges_(charges) {}

    const std::vector<const ChargeEntry*>* find(std::string_view residue) {
        if (!built_) {
            for (const auto& [key, entry] : charges_) {
                const auto colon = key.find(':');
                if (colon == std::string::npos) continue;
                by_residue_[key.substr(0, colon)].push_back(&entry);
            }
            built_ = true;
        }
        auto it = by_residue_.find(residue);
        return it == by_residue_.end() ? nullptr : &it->second;
    }

private:
    const TextMap<ChargeEntry>& charges_;
    TextMap<std::vector<const ChargeEntry*>> by_residue_;
    bool built_ = false;
};

struct ResidueRange {
    std::size_t residue, begin, end;  // atoms [begin, end)
    std::string_view form;            // the name its template and charges are taken under
};

// The procedure shared by both force fields; Ops supplies the keep test, the charge
// entries, the torsion filter, the improper selection and the extra no-LJ pairs.
template <class Ops>
class Builder {
public:
    Builder(const brelix::Model& model, Ops& ops)
        : model_(model), ops_(ops), entries_(ops.p.charges) {}

    Topology run() {
        name_variants();
        type_atoms();
        connect();
        derive_terms();
        return std::move(top_);
    }

    // State the parameter-set operations read.
    const Topology& topology() const { return top_; }
    Topology& topology() { return top_; }
    const std::vector<std::vector<std::size_t>>& adjacency() const { return adjacency_; }
    std::string_view variant_of(std::size_t residue) const {
        if (residue < variants_.size() && !variants_[residue].empty()) return variants_[residue];
        return {};
    }
    const std::vector<ResidueRange>& residues() const { return ranges_; }

private:
    // The name a residue is typed under: its plain name, or the protonation form the
    // parameter set reads from the atoms it carries.
    std::string_view form_of(const brelix::Residue& res, std::string_view plain) const {
        return ops_.residue_form(plain, brelix::primary_conformer(res));
    }

    // Stage 1: terminal and disulfide variant names.
    void name_variants() {
        std::size_t ri = 0;
        std::vector<std::pair<std::size_t, std::array<double, 3>>> sulfurs;
        std::vector<std::pair<std::size_t, std::string_view>> protein;
        for (const auto& chain : model_.chains) {
            protein.clear();
            for (const auto& res : chain.residues) {
                std::string_view plain = plain_name(res);
                if (!res.conformers.empty() && brelix::is_amino_acid_name(res.conformers[0].name))
                    protein.emplace_back(ri, form_of(res, plain));
                if (plain == "CYS") {
                    if (const auto* conf = brelix::primary_conformer(res))
                        for (const auto& a : conf->atoms)
                            if (brelix::trim_ascii(a.name) == "SG")
                                sulfurs.push_back({ri, {a.x, a.y, a.z}});
                }
                ++ri;
            }
            if (!protein.empty()) {
                set_variant(protein.front().first, std::string(protein.front().second) + "-N");
                set_variant(protein.back().first, std::string(protein.back().second) + "-C");
            }
        }
        n_residues_ = ri;
        variants_.resize(n_residues_);
        for (std::size_t i = 0; i < sulfurs.size(); ++i)
            for (std::size_t j = i + 1; j < sulfurs.size(); ++j) {
                const auto& p = sulfurs[i].second;
                const auto& q = sulfurs[j].second;
                double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
                if (dx * dx + dy * dy + dz * dz < 6.25) {
                    std::size_t ri_ = sulfurs[i].first, rj = sulfurs[j].first;
                    if (variants_[ri_].empty()) variants_[ri_] = "CYS-S";
                    if (variants_[rj].empty()) variants_[rj] = "CYS-S";
                    ops_.on_disulfide(ri_, rj);
                }
            }
    }

    void set_variant(std::size_t r, std::string name) {
        if (variants_.size() <= r) variants_.resize(r + 1);
        variants_[r] = std::move(name);
    }

    // Stage 2: selected, typed and charged atoms.
    void type_atoms() {
        std::size_t ri = 0;
        std::size_t total = brelix::primary_atom_count(model_);
        top_.atoms.reserve(total);
        for (std::size_t ci = 0; ci < model_.chains.size(); ++ci) {
            const auto& chain = model_.chains[ci];
            for (std::size_t rci = 0; rci < chain.residues.size(); ++rci) {
                const auto& res = chain.residues[rci];
                std::string_view plain = plain_name(res);
                std::string_view form = form_of(res, plain);
                std::string_view variant = variants_[ri].empty() ? form : std::string_view(variants_[ri]);
                std::size_t begin = top_.atoms.size();
                matched_.clear();
                if (const auto* conf = brelix::primary_conformer(res)) {
                    AtomSource src{ci, rci, static_cast<std::size_t>(conf - res.conformers.data()), 0};
                    for (; src.atom < conf->atoms.size(); ++src.atom)
                        add_atom(conf->atoms[src.atom], plain, form, variant, ri, src);
                }
                if (top_.atoms.size() > begin) {
                    ranges_.push_back({ri, begin, top_.atoms.size(), form});
                    note_missing(chain, res, form, variant);
                }
                ++ri;
            }
        }
    }

    void add_atom(const brelix::Atom& a, std::string_view plain, std::string_view form,
                  std::string_view variant, std::size_t ri, const AtomSource& source) {
        std::string_view name = brelix::trim_ascii(a.name);
        std::string_view element = a.element == 0 ? std::string_view("C") : a.element_symbol();
        if (element.empty()) element = "C";
        if (!ops_.keep(form, name, element, variant)) return;
        const ChargeEntry* entry = ops_.charge(variant, name);
        if (!entry) entry = ops_.charge(form, name);
        TopologyAtom t;
        t.residue_name = std::string(plain);
        t.atom_name = std::string(name);
        t.element = std::string(element);
        t.position = {a.x, a.y, a.z};
        t.residue_index = ri;
        t.is_hydrogen = element == "H" || element == "D";
        t.source = source;
        if (entry) {
            matched_.push_back(entry);
            t.atom_type = entry->type;
            t.charge = entry->q;
        } else {
            std::string u;
            u.reserve(plain.size() + 1 + name.size());
            u.append(plain).push_back(':');
            u.append(name);
            top_.unassigned_atoms.push_back(std::move(u));
            t.charge = 0.0;
            t.atom_type = fallback_type(element);
        }
        top_.atoms.push_back(std::move(t));
    }

    // Compares a templated residue's atoms with its parameter-set entry: the variant's
    // entries when the set has any, else those of the residue's own name.
    void note_missing(const brelix::Chain& chain, const brelix::Residue& res,
                      std::string_view form, std::string_view variant) {
        if (!find_residue_template(form)) return;
        const auto* expected = entries_.find(variant);
        if (!expected) expected = entries_.find(form);
        if (!expected) return;
        // Counted rather than matched one to one: the name aliases give a methylene pair
        // written HB2/HB3 the same entry twice.
        std::uint64_t present = 0;
        for (const ChargeEntry* e : matched_)
            if (std::find(expected->begin(), expected->end(), e) != expected->end()) ++present;
        if (present >= expected->size()) return;
        const std::uint64_t missing = expected->size() - present;
        auto& m = top_.missing_template_atoms;
        m.atoms += missing;
        if (m.residues++ < MissingTemplateAtoms::kFirstListed) {
            std::string label(plain_name(res));
            label.push_back(' ');
            label.append(chain.id);
            label.append(std::to_string(res.serial_number));
            if (res.insertion_code) label.append(*res.insertion_code);
            m.first_residues.push_back(std::move(label));
        }
    }

    static std::string fallback_type(std::string_view element) {
        if (element == "N" || element == "O" || element == "S" || element == "P")
            return std::string(element);
        return "CT";
    }

    void add_bond(std::size_t x, std::size_t y) {
        IndexPair p = ordered_pair(x, y);
        if (!bond_set_.insert(p).second) return;
        top_.bonds.push_back(p);
        adjacency_[p.first].push_back(p.second);
        adjacency_[p.second].push_back(p.first);
    }

    std::optional<std::size_t> by_name(std::size_t r, std::string_view name) const {
        auto it = by_name_.find(std::pair<std::size_t, std::string_view>{r, name});
        if (it == by_name_.end()) return std::nullopt;
        return it->second;
    }

    // Stage 3: covalent bonds.
    void connect() {
        auto& atoms = top_.atoms;
        const std::size_t n = atoms.size();
        adjacency_.assign(n, {});
        bond_set_.reserve(n * 2);
        top_.bonds.reserve(n + n / 8);

        // Methylene hydrogens written with the newer counters (HB2, HB3) are renumbered to
        // the template's older ones (1HB, 2HB).
        struct StemDigits {
            int count = 0;
            bool has2 = false, has3 = false;
        };
        ResidueKeyMap<StemDigits> stems;
        for (const auto& a : atoms) {
            const std::string& nm = a.atom_name;
            if (!a.is_hydrogen || nm.size() < 2 || is_digit(nm.front()) || !is_digit(nm.back()))
                continue;
            auto& s = stems[{a.residue_index, nm.substr(0, nm.size() - 1)}];
            ++s.count;
            s.has2 |= nm.back() == '2';
            s.has3 |= nm.back() == '3';
        }
        auto renumbered = [&](std::size_t r, std::string_view stem) {
            auto it = stems.find(std::pair<std::size_t, std::string_view>{r, stem});
            return it != stems.end() && it->second.count == 2 && it->second.has2 && it->second.has3;
        };

        by_name_.reserve(n * 2);
        for (std::size_t i = 0; i < n; ++i)
            by_name_.insert_or_assign({atoms[i].residue_index, atoms[i].atom_name}, i);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& a = atoms[i];
            const std::string& nm = a.atom_name;
            if (!a.is_hydrogen || nm.empty()) continue;
            std::string alias;
            if (is_digit(nm.front())) {
                alias = nm.substr(1);
                alias.push_back(nm.front());
            } else if (is_digit(nm.back())) {
                char d = nm.back();
                std::string_view stem(nm.data(), nm.size() - 1);
                if (d != '0' && d != '1' && renumbered(a.residue_index, stem))
                    alias.push_back(static_cast<char>(d - 1));
                else alias.push_back(d);
                alias.append(stem);
            } else {
                continue;
            }
            by_name_.try_emplace({a.residue_index, std::move(alias)}, i);
        }

        // Template bonds.
        auto templates = residue_template_map();
        std::vector<char> templated(n_residues_, 0);
        for (const auto& rr : ranges_) {
            auto t = templates.find(rr.form);
            if (t == templates.end()) continue;
            templated[rr.residue] = 1;
            for (const auto& b : t->second->bonds) {
                auto x = by_name(rr.residue, b.a);
                auto y = by_name(rr.residue, b.b);
                if (x && y) add_bond(*x, *y);
            }
        }

        // Peptide bonds between consecutive residue indices, whatever the chain.
        if (n > 0) {
            std::size_t last = atoms.back().residue_index;
            for (std::size_t r = 0; r < last; ++r) {
                auto c = by_name(r, "C");
                if (!c) continue;
                auto nn = by_name(r + 1, "N");
                if (!nn) continue;
                double d = distance(atoms[*c], atoms[*nn]);
                if (d > 0.5 && d < 1.8) add_bond(*c, *nn);
            }
        }

        // Terminal amine hydrogens and carboxylate oxygens.
        for (std::size_t i = 0; i < n; ++i) {
            const std::string& nm = atoms[i].atom_name;
            const char* partner = nullptr;
            if (nm == "H1" || nm == "H2" || nm == "H3") partner = "N";
            else if (nm == "OXT") partner = "C";
            if (!partner) continue;
            if (auto p = by_name(atoms[i].residue_index, partner)) add_bond(i, *p);
        }

        // Disulfide bonds.
        std::vector<std::size_t> sg;
        for (std::size_t i = 0; i < n; ++i)
            if (atoms[i].atom_name == "SG" &&
                (atoms[i].residue_name == "CYS" || atoms[i].residue_name == "CYX"))
                sg.push_back(i);
        for (std::size_t i = 0; i < sg.size(); ++i)
            for (std::size_t j = i + 1; j < sg.size(); ++j)
                if (distance(atoms[sg[i]], atoms[sg[j]]) < 2.5) add_bond(sg[i], sg[j]);

        // Residues without a template are bonded by distance.
        for (const auto& rr : ranges_) {
            if (templated[rr.residue]) continue;
            top_.distance_bonded_residues.insert(rr.residue);
            for (std::size_t p = rr.begin; p < rr.end; ++p)
                for (std::size_t q = p + 1; q < rr.end; ++q) bond_by_distance(p, q);
        }

        // An atom of a templated residue that no rule bonded (a lone HB3 whose HB2 is
        // missing, an extra atom the template does not name) would otherwise meet its own
        // neighbours through the full nonbonded terms: bond it by distance as well.
        for (const auto& rr : ranges_) {
            if (!templated[rr.residue]) continue;
            for (std::size_t p = rr.begin; p < rr.end; ++p) {
                if (!adjacency_[p].empty()) continue;
                for (std::size_t q = rr.begin; q < rr.end; ++q)
                    if (q != p) bond_by_distance(p, q);
            }
        }
    }

    void bond_by_distance(std::size_t p, std::size_t q) {
        const auto& a = top_.atoms[p];
        const auto& b = top_.atoms[q];
        double d = distance(a, b);
        if (d > 0.4 && d < distance_cutoff(a, b)) add_bond(p, q);
    }

    // Stage 4: angles, exclusions, torsions with their 1-4 pairs, impropers, extra pairs.
    void derive_terms() {
        const std::size_t n = top_.atoms.size();
        for (std::size_t c = 0; c < n; ++c) {
            const auto& adj = adjacency_[c];
            for (std::size_t p = 0; p < adj.size(); ++p)
                for (std::size_t q = p + 1; q < adj.size(); ++q)
                    top_.angles.push_back({adj[p], c, adj[q]});
        }
        top_.excluded_pairs.reserve(top_.bonds.size() + top_.angles.size());
        for (const auto& b : top_.bonds) top_.excluded_pairs.insert(b);
        for (const auto& a : top_.angles) top_.excluded_pairs.insert(ordered_pair(a[0], a[2]));

        top_.pairs_14.reserve(top_.bonds.size() * 2);
        for (std::size_t bi = 0; bi < top_.bonds.size(); ++bi) {
            auto [b, c] = top_.bonds[bi];
            for (std::size_t a : adjacency_[b]) {
                if (a == c) continue;
                for (std::size_t d : adjacency_[c]) {
                    if (d == b || d == a) continue;
                    IndexPair ends = ordered_pair(a, d);
                    if (!top_.excluded_pairs.contains(ends)) top_.pairs_14.insert(ends);
                    if (ops_.keep_torsion(*this, a, b, c, d)) top_.torsions.push_back({a, b, c, d});
                }
            }
        }
        ops_.select_impropers(*this);
        ops_.add_extra_pairs(*this);
    }

    template <class V>
    using ResidueKeyMap = std::unordered_map<std::pair<std::size_t, std::string>, V,
                                             ResidueAtomHash, ResidueAtomEq>;

    const brelix::Model& model_;
    Ops& ops_;
    Topology top_;
    std::size_t n_residues_ = 0;
    std::vector<std::string> variants_;  // empty: the plain name
    std::vector<ResidueRange> ranges_;   // residues with atoms, ascending
    ResidueEntries entries_;
    std::vector<const ChargeEntry*> matched_;  // entries of the residue being typed
    std::vector<std::vector<std::size_t>> adjacency_;
    PairSet bond_set_;
    ResidueAtomIndex by_name_;
};

// The improper-centre rule: a centre with exactly three bonded atoms listed in
// `improper_centres`; the first order of its neighbours with parameters wins.
template <class B, class Found>
void improper_centre_rule(B& builder, const TextSet& centres, std::size_t c, Found&& found) {
    auto& top = builder.topology();
    const auto& adj = builder.adjacency()[c];
    if (adj.size() != 3) return;
    const auto& atom = top.atoms[c];
    std::string key;
    key.reserve(atom.residue_name.size() + 1 + atom.atom_name.size());
    key.append(atom.residue_name).push_back(':');
    key.append(atom.atom_name);
    if (!centres.contains(std::string_view(key))) return;
    const std::size_t u = adj[0], v = adj[1], w = adj[2];
    const std::array<std::array<std::size_t, 3>, 6> orders = {
        {{u, v, w}, {u, w, v}, {v, u, w}, {v, w, u}, {w, u, v}, {w, v, u}}};
    for (const auto& o : orders) {
        if (found(top.atoms[o[0]].atom_type, top.atoms[o[1]].atom_type, atom.atom_type,
                  top.atoms[o[2]].atom_type)) {
            top.impropers.push_back({o[0], o[1], c, o[2]});
            return;
        }
    }
}

struct Amber96Ops {
    const ForceFieldParams& p;

    // A histidine named HIS is typed by the ring hydrogens it carries: HD1 alone is the delta
    // form, HE2 alone the epsilon form; both or neither keep HIS, the doubly protonated one.
    static std::string_view residue_form(std::string_view plain, const brelix::Conformer* conf) {
        if (plain != "HIS" || !conf) return plain;
        bool hd1 = false, he2 = false;
        for (const auto& a : conf->atoms) {
            std::string_view n = brelix::trim_ascii(a.name);
            hd1 |= n == "HD1";
            he2 |= n == "HE2";
        }
        if (hd1 == he2) return plain;
        return hd1 ? "HID" : "HIE";
    }

    bool keep(std::string_view residue, std::string_view atom, std::string_view element,
              std::string_view variant) const {
        return is_known_hydrogen_amber96(residue, atom, element, p, variant);
    }
    const ChargeEntry* charge(std::string_view residue, std::string_view atom) const {
        return find_charge_entry_amber96(p, residue, atom);
    }
    void on_disulfide(std::size_t, std::size_t) {}
    template <class B>
    bool keep_torsion(B&, std::size_t, std::size_t, std::size_t, std::size_t) {
        return true;
    }
    template <class B>
    void select_impropers(B& builder) {
        const std::size_t n = builder.topology().atoms.size();
        for (std::size_t c = 0; c < n; ++c)
            improper_centre_rule(builder, p.improper_centres, c,
                                 [&](std::string_view a, std::string_view b, std::string_view cc,
                                     std::string_view d) {
                                     return lookup_improper_amber96(p, a, b, cc, d) != nullptr;
                                 });
    }
    template <class B>
    void add_extra_pairs(B&) {}
};

struct Charmm19Ops {
    const Charmm19Params& p;
    ResidueLinks partners;

    static std::string_view residue_form(std::string_view plain, const brelix::Conformer*) {
        return plain;
    }

    bool keep(std::string_view residue, std::string_view atom, std::string_view element,
              std::string_view variant) const {
        return is_known_hydrogen_charmm19(residue, atom, element, p, variant);
    }
    const ChargeEntry* charge(std::string_view residue, std::string_view atom) const {
        return find_charge_entry_charmm19(p, residue, atom);
    }
    void on_disulfide(std::size_t a, std::size_t b) {
        partners[a] = b;
        partners[b] = a;
    }

    // Only the torsions the residue's list names: atoms are named relative to the residue
    // of the bond's first atom ("-" previous, "+" next residue, "=" disulfide partner).
    template <class B>
    bool keep_torsion(B& builder, std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
        const auto& atoms = builder.topology().atoms;
        const std::size_t ref = atoms[b].residue_index;
        std::string_view variant = builder.variant_of(ref);
        if (variant.empty()) variant = atoms[b].residue_name;
        auto partner_it = partners.find(ref);
        const bool has_partner = partner_it != partners.end();
        const std::size_t partner = has_partner ? partner_it->second : 0;

        auto name = [&](std::size_t i, bool partner_names) {
            const auto& t = atoms[i];
            std::string s;
            if (t.residue_index != ref) {
                if (partner_names && t.residue_index == partner) s.push_back('=');
                else if (t.residue_index + 1 == ref) s.push_back('-');
                else if (t.residue_index == ref + 1) s.push_back('+');
            }
            s.append(t.atom_name);
            return s;
        };
        if (has_residue_torsion_charmm19(p, variant, name(a, false), atoms[b].atom_name,
                                         name(c, false), name(d, false)))
            return true;
        // Torsions across a disulfide bond name the partner's atoms with "=".
        if (!has_partner) return false;
        auto in_partner = [&](std::size_t i) { return atoms[i].residue_index == partner; };
        if (!in_partner(a) && !in_partner(c) && !in_partner(d)) return false;
        return has_residue_torsion_charmm19(p, variant, name(a, true), atoms[b].atom_name,
                                            name(c, true), name(d, true));
    }

    template <class B>
    void select_impropers(B& builder) {
        auto& top = builder.topology();
        const std::size_t n = top.atoms.size();
        ResidueAtomIndex plain;
        plain.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            plain.insert_or_assign({top.atoms[i].residue_index, top.atoms[i].atom_name}, i);

        std::vector<std::array<std::size_t, 3>> used;
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t r = top.atoms[c].residue_index;
            std::string_view residue = top.atoms[c].residue_name;
            std::string_view variant = builder.variant_of(r);
            if (variant.empty()) variant = residue;
            const auto* vlist = lookup_residue_impropers_charmm19(p, variant);
            const auto* plist =
                variant != residue ? lookup_residue_impropers_charmm19(p, residue) : nullptr;
            if (!vlist && variant == residue) plist = nullptr;
            if (!vlist && !plist) {
                improper_centre_rule(builder, p.improper_centres, c,
                                     [&](std::string_view a, std::string_view b,
                                         std::string_view cc, std::string_view d) {
                                         return lookup_improper_charmm19(p, a, b, cc, d) ||
                                                lookup_charmm_improper(p, cc, a, b, d);
                                     });
                continue;
            }
            used.clear();
            auto process = [&](const std::vector<TypeQuad>& list) {
                for (const auto& q : list) {
                    if (q.t[0] != top.atoms[c].atom_name) continue;
                    auto x = resolve_residue_atom_ref(partners, plain, r, q.t[1]);
                    if (!x) continue;
                    auto y = resolve_residue_atom_ref(partners, plain, r, q.t[2]);
                    if (!y) continue;
                    auto z = resolve_residue_atom_ref(partners, plain, r, q.t[3]);
                    if (!z) continue;
                    std::array<std::size_t, 3> triple{*x, *y, *z};
                    bool seen = false;
                    for (const auto& u : used) seen |= u == triple;
                    if (seen) continue;
                    used.push_back(triple);
                    top.impropers.push_back({*x, *y, c, *z});
                }
            };
            if (vlist) process(*vlist);
            if (plist) process(*plist);
        }
    }

    // No Lennard-Jones across the PHE and TYR rings.
    template <class B>
    void add_extra_pairs(B& builder) {
        auto& top = builder.topology();
        for (const auto& rr : builder.residues()) {
            std::optional<std::size_t> cg, cz, cd1, ce2, cd2, ce1;
            bool any = false;
            for (std::size_t i = rr.begin; i < rr.end; ++i) {
                const auto& t = top.atoms[i];
                if (t.residue_name != "PHE" && t.residue_name != "TYR") continue;
                any = true;
                const std::string& nm = t.atom_name;
                if (nm == "CG") cg = i;
                else if (nm == "CZ") cz = i;
                else if (nm == "CD1") cd1 = i;
                else if (nm == "CE2") ce2 = i;
                else if (nm == "CD2") cd2 = i;
                else if (nm == "CE1") ce1 = i;
            }
            if (!any) continue;
            if (cg && cz) top.no_lj_pairs.insert(ordered_pair(*cg, *cz));
            if (cd1 && ce2) top.no_lj_pairs.insert(ordered_pair(*cd1, *ce2));
            if (cd2 && ce1) top.no_lj_pairs.insert(ordered_pair(*cd2, *ce1));
        }
    }
};

}  // namespace

Topology build_topology_amber96(const std::vector<brelix::Model>& models,
                                const ForceFieldParams& params) {
    if (models.empty()) return {};
    Amber96Ops ops{params};
    return Builder<Amber96Ops>(models.front(), ops).run();
}

Topology build_topology_charmm19(const std::vector<brelix::Model>& models,
                                 const Charmm19Params& params) {
    if (models.empty()) return {};
    Charmm19Ops ops{params, {}};
    return Builder<Charmm19Ops>(models.front(), ops).run();
}

}  // namespace core::ff
