// Structural-alphabet encoder: virtual centres, nearest-partner search, the 10 geometric
// features of a residue and its partner, and the small network that maps them to a state.
#include <algorithm>
#include <cmath>
#include <limits>

#include "align/alphabet.hpp"

namespace align {

namespace {

// A quiet NaN marks a missing atom. Tests check only the first coordinate of a position.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Network weights: two rectified layers of 10 units, a 2-d embedding, 20 state centroids.
constexpr double kB1[10] = {1.0245867638, -1.4926808675, 0.3130785114, -3.2021502381, -0.2281178377, 5.578766638, -4.0972078122, -3.2702652261, 3.5556555427, 1.9364610445};
// Row k of kW1 (and of kW2) holds hidden unit k's weights over its ten inputs, as state_of indexes
// them. kB1 and kB2 are the matching biases.
constexpr double kW1[10][10] = {
    {-0.1722268678, -1.9672606521, -1.1971066565, 1.7504042336, 0.163432065, 0.5431312736, 1.3929115708, -0.0376222599, -2.4673834092, -0.1283736302},
    {0.4712883037, 0.0359975634, -0.2811287178, 0.2942991827, 0.1724104928, 0.6361653396, -0.1302349067, -0.0842831484, 0.1136620465, -0.0472359416},
    {1.9965368543, -0.8703007668, 1.8688292624, -0.1868879823, -1.7723367717, -1.1885984213, -2.47309474, 0.3859408165, 1.317007902, -0.054041821},
    {0.4361633925, -0.4440200781, -0.6084815555, 0.7188715874, -0.1178562605, 0.3754726315, 0.5333365145, -0.0114655091, -1.5595644034, -0.0553410369},
    {0.1566327088, 0.5640745404, -0.4017287265, 0.0552696278, -0.4091609125, -0.0320505412, -0.3841881528, 0.1339909002, -1.4142750388, -0.0604132023},
    {0.2087895821, -3.2858752537, 0.3920441068, 1.3210050414, 0.082286415, -0.1658482069, 0.7965575314, -0.076337371, 0.2057900317, -0.0403665187},
    {0.3275058711, -0.6901406896, 0.6315757922, -0.1928654901, -0.210292304, 1.4059985446, -0.7610804987, 0.063793939, 0.2763897353, -0.1846003143},
    {-0.4838101295, -0.1175717446, -0.28734795, -0.3464446204, 0.0148582216, -0.1314086129, -0.153637761, 0.0855018162, 0.2659753984, -0.0811586683},
    {0.5619117395, -0.3128468851, 0.7334736939, -0.1512607785, -0.8333404943, -0.5903800217, -1.071706586, 0.1745281223, 0.5410727198, -0.0156767349},
    {-0.2774208225, -0.3866371402, -0.8714487831, 0.6251887296, -0.1832997451, 0.2206719518, 0.4408401344, 0.0590513943, -1.4831258721, -0.076498619}};
constexpr double kB2[10] = {1.4886397123, -0.4321816266, 0.0855838805, -1.7440025806, 2.3278360367, 1.2142199278, -0.1186892092, 0.2401625067, -1.3057771921, 1.7858210802};
constexpr double kW2[10][10] = {
    {0.3347282112, -1.5184838772, 1.8547389507, 0.2001630962, 0.9724777341, -0.3957713544, 0.0903348625, -0.2668708861, 0.7256949544, 1.4461551905},
    {1.0632725954, 0.4161963761, -0.0397307463, -0.6518791914, 1.1436129808, 0.4563974738, -1.3436090946, -1.6769469976, 0.6288599372, 0.1831226498},
    {1.2163882256, 0.3521948755, -0.4576648176, -0.1925508827, 1.5210602283, -0.2609755099, -2.6288144588, -2.5602636337, 1.023450613, -0.0691317543},
    {-1.4838846922, 1.1549808979, 1.0052598715, 3.1692533493, 0.5103576779, 0.7795448899, 0.1526023895, -2.6014986038, 2.2734963894, -0.7457885146},
    {1.9211301804, 1.114025116, 0.0707947388, -0.4369936585, 0.2339132279, -1.7287603617, 0.0327515565, 1.3410439491, 0.7150986791, -0.7639605999},
    {0.1391594261, 0.0545081832, 0.7182645202, 0.8367604017, 0.554754436, 0.9963818192, -2.8527927399, -3.8691627979, -0.1305387169, 0.1434724182},
    {-0.442170918, 0.1956992447, 1.3185093403, 2.5910711288, 0.2015914768, 0.7367616892, 0.5948488116, -3.423871994, 1.0316448212, 1.4361097813},
    {0.3131919503, -0.7001616359, -0.1693438441, 0.6986901164, 1.4050416946, 1.7308316231, -8.3863573074, -2.8960273266, -1.1049093008, 0.1616535187},
    {1.0768537521, 0.102110371, 0.3477709591, 0.0917275921, 0.3493978977, -0.514511466, -1.4988065958, -0.0569137, 1.3149347305, 0.6751979589},
    {1.611978054, -0.0124776661, 0.2657216787, 0.3007094562, 1.3559308052, 0.0883702785, 0.6841580272, 0.0620875657, 0.2820377648, -0.5526571274}};
// kW3 and kB3 map the second hidden layer linearly to the 2-d embedding, with no rectification.
constexpr double kB3[2] = {0.7516160607, -4.1037335396};
constexpr double kW3[2][10] = {
    {1.3703553677, -1.9180309772, 1.8812681437, 0.2356047481, -1.9477189779, -0.7992593646, -0.850030899, 1.8154689074, 0.5825495124, -1.0698376894},
    {-1.2881025076, -0.148975715, 1.7867698669, 2.1587221622, -0.2426477373, -0.6772661805, -1.0091164112, 0.2385817468, 0.8227520585, 0.3772325516}};
// A state is the index of the centroid nearest to the embedding, so the order of these rows
// defines the state numbers.
constexpr double kCentroids[20][2] = {
    {6.0871148109, 0.1378527135}, {5.3684954643, -1.0903282166}, {6.2579536438, -6.8607268333},
    {8.4296274185, 1.4904495478}, {4.7370018959, -6.8005900383}, {0.9785035849, 9.0512943268},
    {0.3418712616, 1.8663223982}, {-1.9896321297, 11.5104818344}, {8.8626966476, -1.3270485401},
    {-1.0684983730, 2.8187260628}, {-4.4593491554, 12.5781564713}, {-1.0074135065, 9.1533517838},
    {6.3113183975, -2.1450026035}, {-3.1449542046, 9.8502054214}, {0.0000739833, 9.7484512329},
    {-4.6607437134, 9.6499290466}, {-2.5859487057, 8.6516494751}, {6.1786289215, 1.9618425369},
    {5.7781481743, 3.2899901867}, {-1.5242400169, 4.3828644753}};

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 scale(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Right-handed cross product, used to build axes perpendicular to two bond directions.
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
// A vector shorter than 1e-12 gives zero; a NaN length gives NaN components.
Vec3 unit(const Vec3& a) {
    double len = norm(a);
    if (len < 1e-12) return {0.0, 0.0, 0.0};
    return scale(a, 1.0 / len);
}
double relu(double v) { return v > 0.0 ? v : 0.0; }  // NaN gives 0

// Feeds the 10 features through two rectified layers and one linear layer to a 2-d point, then
// returns the nearest centroid by squared distance. The strict comparison gives ties to the lower
// state. A NaN embedding compares below no distance, so state 0 is returned.
std::uint8_t state_of(const double x[10]) {
    double h[10], g[10], e[2];
    for (int k = 0; k < 10; ++k) {
        double s = 0.0;
        for (int m = 0; m < 10; ++m) s += kW1[k][m] * x[m];
        h[k] = relu(s + kB1[k]);
    }
    for (int k = 0; k < 10; ++k) {
        double s = 0.0;
        for (int m = 0; m < 10; ++m) s += kW2[k][m] * h[m];
        g[k] = relu(s + kB2[k]);
    }
    for (int k = 0; k < 2; ++k) {
        double s = 0.0;
        for (int m = 0; m < 10; ++m) s += kW3[k][m] * g[m];
        e[k] = s + kB3[k];
    }
    std::uint8_t best = 0;
    double best_d = std::numeric_limits<double>::infinity();
    for (int s = 0; s < 20; ++s) {
        double d0 = e[0] - kCentroids[s][0], d1 = e[1] - kCentroids[s][1];
        double d = d0 * d0 + d1 * d1;
        if (d < best_d) {
            best_d = d;
            best = static_cast<std::uint8_t>(s);
        }
    }
    return best;
}

// Encodes residues [lo, hi) of one model into `out` (indices are global).
void encode_block(const std::vector<AlphabetResidue>& r, std::size_t lo, std::size_t hi,
                  AlphabetEncoding& out, std::vector<bool>& complete) {
    // A block of one or two residues has no residue with both sequence neighbours, so none of them
    // gets a state.
    if (hi - lo <= 2) {
        for (std::size_t i = lo; i < hi; ++i) out.valid[i] = false;
        return;
    }
    // Virtual centres in structure-of-arrays form for the all-pairs search.
    const std::size_t n = hi - lo;
    // Centres of incomplete residues stay NaN, and those residues are also left out of the
    // candidates below.
    std::vector<double> cx(n, kNaN), cy(n, kNaN), cz(n, kNaN);
    for (std::size_t i = lo; i < hi; ++i) {
        if (!complete[i]) continue;
        const AlphabetResidue& a = r[i];
        // A missing CB (NaN first coordinate) is replaced by the approximation from N, CA and C.
        Vec3 cb = std::isnan(a.cb[0]) ? approx_cbeta_position(a.ca, a.n, a.c) : a.cb;
        Vec3 v = sub(cb, a.ca);
        // k is normal to the plane of CA->CB and CA->N. For a degenerate plane, unit gives zero,
        // rot shrinks to almost nothing and the centre falls at CA.
        Vec3 k = unit(cross(v, sub(a.n, a.ca)));
        // Rotation by 270 degrees about k (Rodrigues), with the rounded sine and cosine.
        constexpr double kCos = -1.8369701987210297e-16, kSin = -1.0, kOneMinusCos = 1.0000000000000002;
        Vec3 rot = add(add(scale(v, kCos), scale(cross(k, v), kSin)), scale(k, dot(k, v) * kOneMinusCos));
        // The centre sits at twice the rotated CA->CB vector from CA, so its distance from CA is
        // twice the CA-CB length.
        Vec3 centre = add(a.ca, scale(rot, 2.0));
        cx[i - lo] = centre[0];
        cy[i - lo] = centre[1];
        cz[i - lo] = centre[2];
    }
    // Nearest partner by a sweep along x: candidates sorted by their centre's x, scanned
    // outwards from the residue until the x gap alone exceeds the best distance. The nearest by
    // distance is the nearest by squared distance, except that two squares may share one
    // rounded root; then the lowest index wins, as a scan over all roots in index order would
    // choose, so a second pass looks at every candidate within a hair of the best square.
    std::vector<std::size_t> order;  // local indices of the candidates, by x then index
    // Candidates are the complete residues other than the block's first and last, since a partner
    // needs both sequence neighbours. Local index 0 is never a candidate, which lets best_j = 0
    // mean that none was found.
    for (std::size_t lj = 1; lj + 1 < n; ++lj)
        if (complete[lo + lj]) order.push_back(lj);
    // The stable sort keeps index order among equal x values, giving the x-then-index order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cx[a] < cx[b]; });
    // rank[li] is li's place in order. It is read only for candidates, and every residue searched
    // below is one.
    std::vector<std::size_t> rank(n, 0);
    for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
    auto d2_to = [&](std::size_t li, std::size_t lj) {
        const double dx = cx[lj] - cx[li], dy = cy[lj] - cy[li], dz = cz[lj] - cz[li];
        return dx * dx + dy * dy + dz * dz;
    };
    // Visits the candidates whose x gap to li is within sqrt(*bound), nearest x first.
    auto sweep = [&](std::size_t li, double* bound, auto&& visit) {
        const std::size_t p = rank[li];
        for (std::size_t k = p + 1; k < order.size(); ++k) {
            const double dx = cx[order[k]] - cx[li];
            if (dx * dx > *bound) break;
            visit(order[k]);
        }
        for (std::size_t k = p; k-- > 0;) {
            const double dx = cx[order[k]] - cx[li];
            if (dx * dx > *bound) break;
            visit(order[k]);
        }
    };
    for (std::size_t li = 1; li + 1 < n; ++li) {
        const std::size_t i = lo + li;
        if (!complete[i]) continue;
        double best = std::numeric_limits<double>::infinity();
        std::size_t best_j = 0;
        // The bound starts infinite, so the first pass can reach every candidate until a nearer
        // one shrinks it.
        double bound = best;
        sweep(li, &bound, [&](std::size_t lj) {
            const double d2 = d2_to(li, lj);
            if (d2 < best || (d2 == best && lj < best_j)) {
                best = d2;
                best_j = lj;
                // The bound is widened by a relative 1e-15 so that the second pass still visits
                // squares just above best whose rounded roots may equal its root.
                bound = best * (1.0 + 1e-15);
            }
        });
        // No candidate other than the residue itself was found, for example when it is the block's
        // only complete interior residue. It then gets no partner and no state.
        if (best_j == 0) {
            out.valid[i] = false;
            continue;
        }
        const double root = std::sqrt(best);
        // The second pass covers the same window. Any lower index whose root equals the best root
        // replaces best_j, so among candidates at the same rounded distance the lowest index wins.
        sweep(li, &bound, [&](std::size_t lj) {
            if (lj < best_j && std::sqrt(d2_to(li, lj)) == root) best_j = lj;
        });
        // Partners are stored as global indices, so j below indexes r and complete directly.
        out.partners[i] = static_cast<std::int32_t>(lo + best_j);
    }
    // The block's end residues lack a sequence neighbour and never get a state, even when
    // complete.
    out.valid[lo] = false;
    out.valid[hi - 1] = false;

    for (std::size_t i = lo + 1; i + 1 < hi; ++i) {
        if (!out.valid[i]) continue;
        const std::size_t j = static_cast<std::size_t>(out.partners[i]);
        // The partner is never a block end, so j-1 and j+1 stay inside the block. All three must
        // be complete for the partner-side vectors.
        if (!complete[j - 1] || !complete[j] || !complete[j + 1]) {
            out.valid[i] = false;
            continue;
        }
        // Without both sequence neighbours' CA the features would be NaN: no state.
        if (std::isnan(r[i - 1].ca[0]) || std::isnan(r[i + 1].ca[0])) {
            out.valid[i] = false;
            continue;
        }
        const Vec3 u1 = unit(sub(r[i].ca, r[i - 1].ca)), u2 = unit(sub(r[i + 1].ca, r[i].ca));
        const Vec3 u3 = unit(sub(r[j].ca, r[j - 1].ca)), u4 = unit(sub(r[j + 1].ca, r[j].ca));
        const Vec3 u5 = unit(sub(r[j].ca, r[i].ca));
        // The sign records whether the partner follows or precedes i. The separation is capped at
        // 4 in f[8] and log-scaled in f[9]. Example: j = i + 7 gives f[8] = 4 and f[9] = log 8,
        // and j = i - 7 gives -4 and -log 8.
        const double s = j > i ? 1.0 : -1.0;
        const double d = static_cast<double>(j > i ? j - i : i - j);
        // Features are stored row-major, ten per residue, at global index i. Rows of residues
        // without a state keep their zeros.
        double* f = &out.features[i * 10];
        f[0] = dot(u1, u2);
        f[1] = dot(u3, u4);
        f[2] = dot(u1, u5);
        f[3] = dot(u3, u5);
        f[4] = dot(u1, u4);
        f[5] = dot(u2, u3);
        f[6] = dot(u1, u3);
        f[7] = norm(sub(r[i].ca, r[j].ca));
        f[8] = s * std::min(d, 4.0);
        f[9] = s * std::log(d + 1.0);
        out.states[i] = state_of(f);
    }
}

}  // namespace

// Flattens every model's chains into one list, keeping residues whose first conformer has an
// amino-acid name. Atoms come from the primary conformer, a repeated atom name overwrites the
// earlier one, and any of N, CA, C, CB not found stays NaN. Residues without a common name are
// labelled "UNK".
std::vector<AlphabetResidue> collect_alphabet_residues(const std::vector<brelix::Model>& models) {
    std::vector<AlphabetResidue> out;
    for (std::size_t m = 0; m < models.size(); ++m) {
        for (const auto& chain : models[m].chains) {
            for (const auto& res : chain.residues) {
                if (res.conformers.empty() || !brelix::is_amino_acid_name(res.conformers[0].name))
                    continue;
                AlphabetResidue a;
                a.chain_id = chain.id;
                const std::string* name = brelix::common_residue_name(res);
                a.residue_name = name ? *name : "UNK";
                a.serial_number = static_cast<std::int32_t>(res.serial_number);
                a.insertion_code = res.insertion_code;
                // encode_structural_alphabet uses this model index to split the list into blocks.
                a.model = m;
                a.n = a.ca = a.c = a.cb = {kNaN, kNaN, kNaN};
                for (const auto& atom : brelix::primary_conformer(res)->atoms) {
                    Vec3 p{atom.x, atom.y, atom.z};
                    const std::string& nm = atom.name;
                    if (nm == "N") a.n = p;
                    else if (nm == "CA") a.ca = p;
                    else if (nm == "C") a.c = p;
                    else if (nm == "CB") a.cb = p;
                }
                out.push_back(std::move(a));
            }
        }
    }
    return out;
}

// Builds the position from the unit directions CA->C (b1) and CA->N (b2). p combines b2 with a
// third of b1, and q_hat is normal to b1 and p. The result is CA plus 1.5336 times a fixed
// combination of these directions.
Vec3 approx_cbeta_position(const Vec3& ca, const Vec3& n, const Vec3& c) {
    const Vec3 b1 = unit(sub(c, ca));
    const Vec3 b2 = unit(sub(n, ca));
    const Vec3 b1_3{b1[0] / 3.0, b1[1] / 3.0, b1[2] / 3.0};
    const Vec3 p = add(b2, b1_3);
    const Vec3 p_hat = unit(p);
    const Vec3 q_hat = unit(cross(b1, p));
    const Vec3 dir = sub(scale(sub(scale(p_hat, -0.5), scale(q_hat, 0.8660254037844386)),
                               0.9428090415820635),
                         b1_3);
    return add(ca, scale(dir, 1.5336));
}

// Residues without a state keep state 2, partner -1 and zero features. valid starts as the
// complete flags, and encode_block clears it wherever no state is computed. Blocks are maximal
// runs with one model index, so all chains of a model share a block and can be each other's
// partners and sequence neighbours.
AlphabetEncoding encode_structural_alphabet(const std::vector<AlphabetResidue>& residues) {
    const std::size_t n = residues.size();
    AlphabetEncoding out;
    out.states.assign(n, 2);
    out.partners.assign(n, -1);
    out.features.assign(n * 10, 0.0);
    std::vector<bool> complete(n);
    for (std::size_t i = 0; i < n; ++i)
        complete[i] = !std::isnan(residues[i].ca[0]) && !std::isnan(residues[i].n[0]) &&
                      !std::isnan(residues[i].c[0]);
    out.valid = complete;
    for (std::size_t lo = 0; lo < n;) {
        std::size_t hi = lo + 1;
        while (hi < n && residues[hi].model == residues[lo].model) ++hi;
        encode_block(residues, lo, hi, out, complete);
        lo = hi;
    }
    return out;
}

}  // namespace align
