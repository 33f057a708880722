#include "core/forcefield/topology.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/forcefield/templates.hpp"

namespace core::ff {

PairSet::PairSet(std::initializer_list<IndexPair> pairs) : PairSet(std::vector<IndexPair>(pairs)) {}

PairSet::PairSet(std::vector<IndexPair> pairs) : pairs_(std::move(pairs)) {
    for (IndexPair& p : pairs_) p = ordered_pair(p.first, p.second);
    std::sort(pairs_.begin(), pairs_.end());
    pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
}

PairSet PairSet::from_sorted(std::vector<IndexPair> pairs) {
    PairSet s;
    s.pairs_ = std::move(pairs);
    return s;
}

void PairSet::insert(IndexPair p) {
    p = ordered_pair(p.first, p.second);
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), p);
    if (it == pairs_.end() || *it != p) pairs_.insert(it, p);
}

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

// "HIS A57": the plain name, the chain and the serial with its insertion code.
std::string residue_label(const brelix::Chain& chain, const brelix::Residue& res) {
    std::string label(plain_name(res));
    label.push_back(' ');
    label.append(chain.id);
    label.append(std::to_string(res.serial_number));
    if (res.insertion_code) label.append(*res.insertion_code);
    return label;
}

// The charge entries of each residue name of a parameter set, so a residue's expected atoms
// can be listed; built on first use within one topology build.
class ResidueEntries {
public:
    explicit ResidueEntries(const TextMap<ChargeEntry>& charges) : charges_(charges) {}

    const std::vector<const ChargeEntry*>* find(std::string_view residue) {
        if (!built_) {
            by_residue_.reserve(256);
            for (const auto& [key, entry] : charges_) {
                const auto colon = key.find(':');
                if (colon == std::string::npos) continue;
                by_residue_[std::string_view(key).substr(0, colon)].push_back(&entry);
            }
            built_ = true;
        }
        auto it = by_residue_.find(residue);
        return it == by_residue_.end() ? nullptr : &it->second;
    }

private:
    const TextMap<ChargeEntry>& charges_;
    std::unordered_map<std::string_view, std::vector<const ChargeEntry*>> by_residue_;  // into charges_
    bool built_ = false;
};

// The bonded neighbours of every atom, in bonding order. An atom has a handful, held in place;
// an atom with more (distance bonding of a crowded residue) keeps them in a list of its own.
class Adjacency {
public:
    void reset(std::size_t n) {
        fixed_.assign(n, {});
        count_.assign(n, 0);
        spill_.clear();
        spilled_.assign(n, kNone);
    }
    std::span<const std::size_t> operator[](std::size_t i) const {
        if (spilled_[i] != kNone) return spill_[spilled_[i]];
        return {fixed_[i].data(), count_[i]};
    }
    void add(std::size_t i, std::size_t j) {
        if (spilled_[i] != kNone) {
            spill_[spilled_[i]].push_back(j);
        } else if (count_[i] < kFixed) {
            fixed_[i][count_[i]++] = j;
        } else {
            spilled_[i] = spill_.size();
            spill_.emplace_back(fixed_[i].begin(), fixed_[i].end()).push_back(j);
        }
    }

private:
    static constexpr std::size_t kFixed = 6;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::array<std::size_t, kFixed>> fixed_;
    std::vector<std::uint8_t> count_;
    std::vector<std::vector<std::size_t>> spill_;
    std::vector<std::size_t> spilled_;
};

// Sorts a short list in place and drops its repeats (insertion sort: a row holds a few
// dozen entries at most).
void sort_short(std::vector<std::size_t>& v) {
    for (std::size_t i = 1; i < v.size(); ++i) {
        const std::size_t x = v[i];
        std::size_t j = i;
        for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
        v[j] = x;
    }
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// What typing made of one atom name and element within a residue form.
struct Typed {
    std::string name, element;
    bool keep = false;
    const ChargeEntry* entry = nullptr;
};

struct ResidueRange {
    std::size_t residue, begin, end;  // atoms [begin, end)
    std::string_view form;            // the name its charges are taken under
    std::string_view templ;           // the name its template is taken under
};

// The ring hydrogens a histidine carries: (HD1, HE2).
std::pair<bool, bool> ring_hydrogens(const brelix::Conformer& conf) {
    bool hd1 = false, he2 = false;
    for (const auto& a : conf.atoms) {
        std::string_view n = brelix::trim_ascii(a.name);
        hd1 |= n == "HD1";
        he2 |= n == "HE2";
    }
    return {hd1, he2};
}

// A form the templates do not know (CHARMM19's histidine names) takes its plain name's.
std::string_view template_name(std::string_view form, std::string_view plain) {
    return find_residue_template(form) ? form : plain;
}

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
    const Adjacency& adjacency() const { return adjacency_; }
    std::string_view variant_of(std::size_t residue) const {
        if (residue < variants_.size() && !variants_[residue].empty()) return variants_[residue];
        return {};
    }
    const std::vector<ResidueRange>& residues() const { return ranges_; }
    // The name a residue with atoms is typed under (see form_of).
    std::string_view form_at(std::size_t residue) const {
        return ranges_[range_of_[residue]].form;
    }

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
                    key_.assign(variant).push_back('\0');
                    key_.append(form);
                    std::vector<Typed>& seen = typed_[key_];
                    AtomSource src{ci, rci, static_cast<std::size_t>(conf - res.conformers.data()), 0};
                    for (; src.atom < conf->atoms.size(); ++src.atom)
                        add_atom(conf->atoms[src.atom], plain, form, variant, ri, src, seen);
                }
                if (top_.atoms.size() > begin) {
                    const std::string_view templ = template_name(form, plain);
                    ranges_.push_back({ri, begin, top_.atoms.size(), form, templ});
                    note_missing(chain, res, form, templ, variant);
                }
                ++ri;
            }
        }
    }

    // `seen` holds what the atoms of the last residue typed under the same names got, by
    // position: a protein repeats each residue's atom list, so most atoms take the answer of
    // the atom at their place instead of asking the parameter set again.
    void add_atom(const brelix::Atom& a, std::string_view plain, std::string_view form,
                  std::string_view variant, std::size_t ri, const AtomSource& source,
                  std::vector<Typed>& seen) {
        std::string_view name = brelix::trim_ascii(a.name);
        std::string_view element = a.element == 0 ? std::string_view("C") : a.element_symbol();
        if (element.empty()) element = "C";
        const std::size_t at = source.atom;
        // A fresh entry never matches: an element is never empty.
        if (at >= seen.size()) seen.resize(at + 1);
        if (seen[at].name != name || seen[at].element != element) {
            Typed t{std::string(name), std::string(element), false, nullptr};
            t.keep = ops_.keep(form, name, element, variant);
            if (t.keep) {
                t.entry = ops_.charge(variant, name);
                if (!t.entry) t.entry = ops_.charge(form, name);
            }
            seen[at] = std::move(t);
        }
        if (!seen[at].keep) return;
        const ChargeEntry* entry = seen[at].entry;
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
                      std::string_view form, std::string_view templ, std::string_view variant) {
        if (!find_residue_template(templ)) return;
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
        if (m.residues++ < MissingTemplateAtoms::kFirstListed)
            m.first_residues.push_back(residue_label(chain, res));
    }

    static std::string fallback_type(std::string_view element) {
        if (element == "N" || element == "O" || element == "S" || element == "P")
            return std::string(element);
        return "CT";
    }

    void add_bond(std::size_t x, std::size_t y) {
        IndexPair p = ordered_pair(x, y);
        // An atom has a handful of bonds: its list is the set of them.
        const auto known = adjacency_[p.first];
        if (std::find(known.begin(), known.end(), p.second) != known.end()) return;
        top_.bonds.push_back(p);
        adjacency_.add(p.first, p.second);
        adjacency_.add(p.second, p.first);
    }

    // An atom of residue r by name: the last atom so named, else the first whose alias it is.
    // A residue's atoms are contiguous and few; their names are compared as packed words.
    std::optional<std::size_t> by_name(std::size_t r, std::string_view name) const {
        if (r >= range_of_.size() || range_of_[r] == kNoRange) return std::nullopt;
        const ResidueRange& rr = ranges_[range_of_[r]];
        const std::uint64_t key = packed_name(name);
        if (key == kLongName) {
            for (std::size_t i = rr.end; i-- > rr.begin;)
                if (top_.atoms[i].atom_name == name) return i;
            for (std::size_t i = rr.begin; i < rr.end; ++i)
                if (!alias_[i].empty() && alias_[i] == name) return i;
            return std::nullopt;
        }
        for (std::size_t i = rr.end; i-- > rr.begin;)
            if (name_key_[i] == key) return i;
        for (std::size_t i = rr.begin; i < rr.end; ++i)
            if (alias_key_[i] == key) return i;
        return std::nullopt;
    }

    // Names of up to 7 bytes as one word (bytes and length); longer ones are kLongName.
    static constexpr std::uint64_t kLongName = ~std::uint64_t{0};
    static std::uint64_t packed_name(std::string_view s) {
        if (s.size() > 7) return kLongName;
        std::uint64_t w = static_cast<std::uint64_t>(s.size()) << 56;
        for (std::size_t k = 0; k < s.size(); ++k)
            w |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[k])) << (8 * k);
        return w;
    }

    // Stage 3: covalent bonds.
    void connect() {
        auto& atoms = top_.atoms;
        const std::size_t n = atoms.size();
        adjacency_.reset(n);
        top_.bonds.reserve(n + n / 8);

        range_of_.assign(n_residues_, kNoRange);
        for (std::size_t k = 0; k < ranges_.size(); ++k) range_of_[ranges_[k].residue] = k;

        // Methylene hydrogens written with the newer counters (HB2, HB3) are renumbered to
        // the template's older ones (1HB, 2HB).
        auto counter_stem = [&](const TopologyAtom& a) -> std::optional<std::string_view> {
            const std::string& nm = a.atom_name;
            if (!a.is_hydrogen || nm.size() < 2 || is_digit(nm.front()) || !is_digit(nm.back()))
                return std::nullopt;
            return std::string_view(nm.data(), nm.size() - 1);
        };
        auto renumbered = [&](std::size_t r, std::string_view stem) {
            int count = 0;
            bool has2 = false, has3 = false;
            const ResidueRange& rr = ranges_[range_of_[r]];
            for (std::size_t i = rr.begin; i < rr.end; ++i) {
                const auto s = counter_stem(atoms[i]);
                if (!s || *s != stem) continue;
                ++count;
                has2 |= atoms[i].atom_name.back() == '2';
                has3 |= atoms[i].atom_name.back() == '3';
            }
            return count == 2 && has2 && has3;
        };

        alias_.assign(n, {});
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
            alias_[i] = std::move(alias);
        }
        name_key_.resize(n);
        alias_key_.assign(n, kLongName);
        for (std::size_t i = 0; i < n; ++i) {
            name_key_[i] = packed_name(atoms[i].atom_name);
            if (!alias_[i].empty()) alias_key_[i] = packed_name(alias_[i]);
        }

        // Template bonds.
        auto templates = residue_template_map();
        std::vector<char> templated(n_residues_, 0);
        for (const auto& rr : ranges_) {
            auto t = templates.find(rr.templ);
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
        static const std::uint64_t kH1 = packed_name("H1"), kH2 = packed_name("H2"),
                                   kH3 = packed_name("H3"), kOxt = packed_name("OXT"),
                                   kSg = packed_name("SG");
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t nm = name_key_[i];
            const char* partner = nullptr;
            if (nm == kH1 || nm == kH2 || nm == kH3) partner = "N";
            else if (nm == kOxt) partner = "C";
            if (!partner) continue;
            if (auto p = by_name(atoms[i].residue_index, partner)) add_bond(i, *p);
        }

        // Disulfide bonds.
        std::vector<std::size_t> sg;
        for (std::size_t i = 0; i < n; ++i)
            if (name_key_[i] == kSg &&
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
        // Sized up front: an angle per two neighbours of a centre, a torsion (and at most one
        // 1-4 pair) per pair of outer neighbours of a bond.
        std::size_t n_angles = 0, n_paths = 0;
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t d = adjacency_[c].size();
            n_angles += d * (d - (d > 0)) / 2;
        }
        for (const auto& [b, c] : top_.bonds)
            n_paths += (adjacency_[b].size() - 1) * (adjacency_[c].size() - 1);
        top_.angles.reserve(n_angles);
        top_.torsions.reserve(n_paths);
        for (std::size_t c = 0; c < n; ++c) {
            const auto adj = adjacency_[c];
            for (std::size_t p = 0; p < adj.size(); ++p)
                for (std::size_t q = p + 1; q < adj.size(); ++q)
                    top_.angles.push_back({adj[p], c, adj[q]});
        }
        // The pair sets row by row: an atom's excluded partners are its neighbours and theirs,
        // its 1-4 partners the ends of the simple three-bond paths from it that are not
        // excluded. Each row is short, so sorting it is cheap and the sets come out in order.
        std::vector<IndexPair> excluded, one_four;
        excluded.reserve(top_.bonds.size() + top_.angles.size());
        one_four.reserve(n_paths);
        std::vector<std::size_t> row, row14;
        for (std::size_t a = 0; a < n; ++a) {
            row.clear();
            row14.clear();
            for (std::size_t b : adjacency_[a]) {
                if (b > a) row.push_back(b);
                for (std::size_t c : adjacency_[b]) {
                    if (c == a) continue;
                    if (c > a) row.push_back(c);
                    for (std::size_t d : adjacency_[c])
                        if (d != b && d > a) row14.push_back(d);
                }
            }
            sort_short(row);
            sort_short(row14);
            for (std::size_t j : row) excluded.emplace_back(a, j);
            for (std::size_t d : row14)
                if (!std::binary_search(row.begin(), row.end(), d)) one_four.emplace_back(a, d);
        }
        top_.excluded_pairs = PairSet::from_sorted(std::move(excluded));
        top_.pairs_14 = PairSet::from_sorted(std::move(one_four));

        for (std::size_t bi = 0; bi < top_.bonds.size(); ++bi) {
            auto [b, c] = top_.bonds[bi];
            for (std::size_t a : adjacency_[b]) {
                if (a == c) continue;
                for (std::size_t d : adjacency_[c]) {
                    if (d == b || d == a) continue;
                    if (ops_.keep_torsion(*this, a, b, c, d)) top_.torsions.push_back({a, b, c, d});
                }
            }
        }
        ops_.select_impropers(*this);
        ops_.add_extra_pairs(*this);
    }

    const brelix::Model& model_;
    Ops& ops_;
    Topology top_;
    std::size_t n_residues_ = 0;
    std::vector<std::string> variants_;  // empty: the plain name
    std::vector<ResidueRange> ranges_;   // residues with atoms, ascending
    ResidueEntries entries_;
    std::vector<const ChargeEntry*> matched_;  // entries of the residue being typed
    std::unordered_map<std::string, std::vector<Typed>> typed_;  // by variant and form
    std::string key_;
    Adjacency adjacency_;
    static constexpr std::size_t kNoRange = static_cast<std::size_t>(-1);
    std::vector<std::size_t> range_of_;  // residue -> its entry of ranges_, or kNoRange
    std::vector<std::string> alias_;     // per atom: the other spelling of a hydrogen's name
    std::vector<std::uint64_t> name_key_, alias_key_;  // packed_name of both
};

// The improper-centre rule: a centre with exactly three bonded atoms listed in
// `improper_centres`; the first order of its neighbours with parameters wins.
template <class B, class Found>
void improper_centre_rule(B& builder, const TextSet& centres, std::size_t c, Found&& found) {
    auto& top = builder.topology();
    const auto adj = builder.adjacency()[c];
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
        const auto [hd1, he2] = ring_hydrogens(*conf);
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
        // The same few type quadruples come back at every residue: each goes through the
        // wildcard forms once.
        std::unordered_map<std::string, bool> known;
        std::string key;
        for (std::size_t c = 0; c < n; ++c)
            improper_centre_rule(builder, p.improper_centres, c,
                                 [&](std::string_view a, std::string_view b, std::string_view cc,
                                     std::string_view d) {
                                     key.clear();
                                     for (std::string_view t : {a, b, cc, d})
                                         (key += t) += '\0';
                                     auto it = known.find(key);
                                     if (it == known.end())
                                         it = known.emplace(key, lookup_improper_amber96(
                                                                     p, a, b, cc, d) != nullptr)
                                                  .first;
                                     return it->second;
                                 });
    }
    template <class B>
    void add_extra_pairs(B&) {}
};

struct Charmm19Ops {
    const Charmm19Params& p;
    ResidueLinks partners;

    // CHARMM19 names its histidines by their ring hydrogens: HIS carries HD1, HSD HE2 and HSC
    // both. A HIS is typed by the ones it carries (without any it stays HIS, short of HD1);
    // HID, HIE and HIP take the CHARMM19 name of their form.
    static std::string_view residue_form(std::string_view plain, const brelix::Conformer* conf) {
        if (plain == "HID") return "HIS";
        if (plain == "HIE") return "HSD";
        if (plain == "HIP") return "HSC";
        if (plain != "HIS" || !conf) return plain;
        const auto [hd1, he2] = ring_hydrogens(*conf);
        if (!he2) return plain;
        return hd1 ? "HSC" : "HSD";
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
        if (variant.empty()) variant = builder.form_at(ref);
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
        if (has_torsion(variant, name(a, false), atoms[b].atom_name, name(c, false),
                        name(d, false)))
            return true;
        // Torsions across a disulfide bond name the partner's atoms with "=".
        if (!has_partner) return false;
        auto in_partner = [&](std::size_t i) { return atoms[i].residue_index == partner; };
        if (!in_partner(a) && !in_partner(c) && !in_partner(d)) return false;
        return has_torsion(variant, name(a, true), atoms[b].atom_name, name(c, true),
                           name(d, true));
    }

    // Every residue of a kind asks about the same named torsions: each is looked up once.
    bool has_torsion(std::string_view residue, std::string_view a, std::string_view b,
                     std::string_view c, std::string_view d) {
        torsion_key.clear();
        for (std::string_view s : {residue, a, b, c, d}) (torsion_key += s) += '\0';
        auto it = torsion_known.find(torsion_key);
        if (it == torsion_known.end())
            it = torsion_known
                     .emplace(torsion_key, has_residue_torsion_charmm19(p, residue, a, b, c, d))
                     .first;
        return it->second;
    }
    std::unordered_map<std::string, bool> torsion_known;
    std::string torsion_key;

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
            std::string_view residue = builder.form_at(r);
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
    Charmm19Ops ops{params, {}, {}, {}};
    return Builder<Charmm19Ops>(models.front(), ops).run();
}

std::string topology_atom_label(const std::vector<brelix::Model>& models, const TopologyAtom& a) {
    const brelix::Chain& chain = models.front().chains[a.source.chain];
    const brelix::Residue& res = chain.residues[a.source.residue];
    const brelix::Atom& atom = res.conformers[a.source.conformer].atoms[a.source.atom];
    return a.atom_name + " (serial " + std::to_string(atom.serial_number) + ") of " + residue_label(chain, res);
}

}  // namespace core::ff
