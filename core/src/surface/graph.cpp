// Reduced-surface graph: probe positions tangent to three inflated atoms (RS faces) and the
// free arcs of the probe rolling on two (toric arcs), found through a hash of atom cells.
#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <span>
#include <string>
#include <unordered_map>

#include "core/surface/analytic.hpp"
#include "core/threads.hpp"
#include "intervals.hpp"
#include "numeric.hpp"

namespace core::surface {

using namespace detail;

std::pair<Vec3, Vec3> circle_frame(const Vec3& n) {
    Vec3 e;
    if (std::fabs(n[0]) <= std::fabs(n[1]) && std::fabs(n[0]) <= std::fabs(n[2])) e = {1, 0, 0};
    else if (std::fabs(n[1]) <= std::fabs(n[2])) e = {0, 1, 0};
    else e = {0, 0, 1};
    Vec3 u = cross(n, e);
    double lu = norm(u);
    u = lu < 1e-6 ? Vec3{1, 0, 0} : scale(u, 1.0 / lu);
    Vec3 v = cross(n, u);
    double lv = norm(v);
    v = lv < 1e-6 ? Vec3{0, 1, 0} : scale(v, 1.0 / lv);
    return {u, v};
}

Vec3 circle_point(const RollCircle& c, double theta) {
    auto [u, v] = circle_frame(c.axis);
    const double ct = std::cos(theta), st = std::sin(theta);
    return {c.centre[0] + c.radius * (ct * u[0] + st * v[0]), c.centre[1] + c.radius * (ct * u[1] + st * v[1]),
            c.centre[2] + c.radius * (ct * u[2] + st * v[2])};
}

std::vector<Vec3> sample_arc(const Vec3& centre, const Vec3& u, const Vec3& v, double r, double t0, double t1,
                             std::size_t n) {
    std::vector<Vec3> out;
    out.reserve(n + 1);
    for (std::size_t m = 0; m <= n; ++m) {
        const double t = t0 + ((t1 - t0) * double(m)) / double(n);
        const double ct = std::cos(t), st = std::sin(t);
        out.push_back({centre[0] + r * (ct * u[0] + st * v[0]), centre[1] + r * (ct * u[1] + st * v[1]),
                       centre[2] + r * (ct * u[2] + st * v[2])});
    }
    return out;
}

std::optional<RollCircle> roll_circle(const AtomSphere& a, const AtomSphere& b, double probe) {
    const Vec3 ci{a.x, a.y, a.z}, cj{b.x, b.y, b.z};
    const double Ri = probe + a.r, Rj = probe + b.r;
    const Vec3 d = sub(cj, ci);
    const double d2 = dot(d, d);
    if (d2 < 1e-6) return std::nullopt;
    const double D = std::sqrt(d2);
    if (D > Ri + Rj || D <= std::fabs(Ri - Rj)) return std::nullopt;
    const double t = (D * D + Ri * Ri - Rj * Rj) / (2.0 * D * D);
    const double rho2 = Ri * Ri - (D * D + Ri * Ri - Rj * Rj) * t / 2.0;
    if (rho2 < 0.0) return std::nullopt;
    return RollCircle{add(ci, scale(d, t)), scale(d, 1.0 / D), std::sqrt(rho2)};
}

namespace {

// Atoms by cubic cells larger than any two inflated radii, so every atom whose inflated sphere
// contains a point sits in the 27 cells around it.
class AtomCells {
public:
    AtomCells(const std::vector<AtomSphere>& atoms, double probe) : cells_(cell_edge(atoms, probe)) {
        for (std::size_t i = 0; i < atoms.size(); ++i) cells_.add({atoms[i].x, atoms[i].y, atoms[i].z}, i);
    }
    double cell() const { return cells_.cell(); }
    std::vector<std::size_t> query(const Vec3& p) const { return cells_.around(p); }

private:
    static double cell_edge(const std::vector<AtomSphere>& atoms, double probe) {
        double rmax = 0.0;
        for (const AtomSphere& a : atoms) rmax = std::max(rmax, a.r);
        return std::max(2.0 * (probe + rmax) + 0.001, 1e-6);
    }
    PointCells cells_;
};

struct ToricArc {
    std::optional<std::size_t> start_third, end_third;
    std::size_t i, j;
    double ts, te;
};

// Probe centres closer than this are one probe touching all their atoms, apart by rounding: the
// tolerance of a tangent third atom.
constexpr double kSameProbe = 1e-6;

// Whether distinct triangles over `vertices` vertices tile a disk: every edge in one or two of
// them, the edges in one forming a single cycle, and Euler's count that of a disk.
bool tiles_a_disk(const std::vector<std::array<std::size_t, 3>>& triangles, std::size_t vertices) {
    std::map<std::pair<std::size_t, std::size_t>, int> uses;
    for (const auto& t : triangles)
        for (int e = 0; e < 3; ++e) ++uses[std::minmax(t[e], t[(e + 1) % 3])];
    std::map<std::size_t, std::vector<std::size_t>> rim;
    std::size_t rim_edges = 0;
    for (const auto& [e, n] : uses) {
        if (n > 2) return false;
        if (n == 1) {
            rim[e.first].push_back(e.second);
            rim[e.second].push_back(e.first);
            ++rim_edges;
        }
    }
    if (rim.empty() || std::int64_t(vertices) - std::int64_t(uses.size()) + std::int64_t(triangles.size()) != 1)
        return false;
    for (const auto& [x, next] : rim)
        if (next.size() != 2) return false;
    std::size_t steps = 0, prev = rim.begin()->first, at = rim.begin()->second[0];
    while (at != rim.begin()->first && steps <= rim_edges) {
        const auto& next = rim[at];
        const std::size_t to = next[0] == prev ? next[1] : next[0];
        prev = at;
        at = to;
        ++steps;
    }
    return steps + 1 == rim_edges;
}

// A probe touching four or more atoms at once yields a face for every triple of them, and their
// spherical triangles overlap. Of each group of faces with one probe (see kSameProbe) the faces
// kept triangulate the polygon of its contacts once: a fan over contacts in convex position,
// taken in turn around the probe from the lowest atom, when its faces are all there; else the
// faces found when they are as many as a triangulation has. The kept faces take the first one's
// probe centre bit for bit, and `same` maps each face to the first kept face of its group
// (itself outside groups): arcs ending there are joined through it. `found` keeps each face's
// own centre. Groups that fit neither rule are left alone.
void keep_one_triangulation_per_probe(std::vector<RsFace>& faces, const std::vector<AtomSphere>& atoms,
                                      std::vector<std::size_t>& same, std::vector<Vec3>& found) {
    const std::size_t nf = faces.size();
    same.resize(nf);
    found.resize(nf);
    for (std::size_t f = 0; f < nf; ++f) {
        same[f] = f;
        found[f] = faces[f].probe;
    }
    std::vector<std::pair<double, std::size_t>> by_x(nf);
    for (std::size_t f = 0; f < nf; ++f) by_x[f] = {faces[f].probe[0], f};
    std::sort(by_x.begin(), by_x.end());
    std::vector<std::size_t> root(nf);
    for (std::size_t f = 0; f < nf; ++f) root[f] = f;
    auto find = [&](std::size_t x) {
        while (root[x] != x) x = root[x] = root[root[x]];
        return x;
    };
    bool any_pair = false;
    for (std::size_t s = 0; s < nf; ++s)
        for (std::size_t t = s + 1; t < nf && by_x[t].first - by_x[s].first < kSameProbe; ++t) {
            const std::size_t f = by_x[s].second, g = by_x[t].second;
            if (std::sqrt(dist2(faces[f].probe, faces[g].probe)) >= kSameProbe) continue;
            const std::size_t a = find(f), b = find(g);
            if (a != b) root[std::max(a, b)] = std::min(a, b);
            any_pair = true;
        }
    if (!any_pair) return;
    std::map<std::size_t, std::vector<std::size_t>> groups;  // ascending faces per group
    for (std::size_t f = 0; f < nf; ++f)
        if (find(f) != f) groups[find(f)].push_back(f);
    for (auto& [r, members] : groups) members.insert(members.begin(), r);
    std::vector<bool> drop(nf, false);
    bool any = false;
    for (auto& [r, group] : groups) {
        std::sort(group.begin(), group.end());
        const Vec3 P = faces[group.front()].probe;
        std::vector<std::size_t> ids;
        for (std::size_t g : group) ids.insert(ids.end(), {faces[g].i, faces[g].j, faces[g].k});
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        const std::size_t k = ids.size();
        if (k < 4) continue;
        std::vector<Vec3> d(k);
        Vec3 mean{0, 0, 0};
        for (std::size_t m = 0; m < k; ++m) {
            const Vec3 to = sub(centre_of(atoms[ids[m]]), P);
            d[m] = scale(to, 1.0 / norm(to));
            mean = add(mean, d[m]);
        }
        if (norm(mean) < 1e-6) continue;
        // Contacts in the plane touching the unit sphere at their mean direction, seen from it.
        const Vec3 axis = scale(mean, 1.0 / norm(mean));
        auto [u, v] = circle_frame(axis);
        std::vector<std::array<double, 2>> q(k);
        bool facing = true;
        for (std::size_t m = 0; m < k; ++m) {
            const double h = dot(d[m], axis);
            facing &= h > 1e-3;
            q[m] = {dot(d[m], u) / h, dot(d[m], v) / h};
        }
        std::vector<std::pair<double, std::size_t>> turn(k);
        for (std::size_t m = 0; m < k; ++m) turn[m] = {std::atan2(q[m][1], q[m][0]), m};
        std::sort(turn.begin(), turn.end());
        // A contact is a corner of their convex hull when every other contact lies strictly on
        // one side of some line through it.
        auto cross2 = [&](std::size_t o, std::size_t a2, std::size_t b2) {
            return (q[a2][0] - q[o][0]) * (q[b2][1] - q[o][1]) - (q[a2][1] - q[o][1]) * (q[b2][0] - q[o][0]);
        };
        std::size_t hull = 0;
        for (std::size_t m = 0; m < k && facing; ++m) {
            bool corner = false;
            for (std::size_t a2 = 0; a2 < k && !corner; ++a2) {
                if (a2 == m) continue;
                bool left = true;
                for (std::size_t w = 0; w < k && left; ++w)
                    if (w != m && w != a2) left = cross2(m, a2, w) > 1e-12;
                corner = left;
            }
            hull += corner;
        }
        std::vector<std::array<std::size_t, 3>> have;
        for (std::size_t g : group) have.push_back({faces[g].i, faces[g].j, faces[g].k});
        std::sort(have.begin(), have.end());
        std::vector<std::array<std::size_t, 3>> keep(have.begin(), std::unique(have.begin(), have.end()));
        if (!tiles_a_disk(keep, k)) {
            keep.clear();
            if (hull != k) continue;
            const std::size_t apex = std::size_t(std::min_element(turn.begin(), turn.end(), [&](auto& a, auto& b) {
                                                     return ids[a.second] < ids[b.second];
                                                 }) - turn.begin());
            for (std::size_t m = 1; m + 1 < k; ++m) {
                std::array<std::size_t, 3> t{ids[turn[apex].second], ids[turn[(apex + m) % k].second],
                                             ids[turn[(apex + m + 1) % k].second]};
                std::sort(t.begin(), t.end());
                if (!std::binary_search(have.begin(), have.end(), t)) break;
                keep.push_back(t);
            }
            if (keep.size() != k - 2) continue;
        }
        std::optional<std::size_t> first;
        for (std::size_t g : group) {
            auto it = std::find(keep.begin(), keep.end(), std::array<std::size_t, 3>{faces[g].i, faces[g].j, faces[g].k});
            if (it == keep.end()) {
                drop[g] = any = true;
                continue;
            }
            keep.erase(it);  // a second face of the same triple here is dropped too
            if (!first) first = g;
            same[g] = *first;
        }
        for (std::size_t g : group)
            if (!drop[g]) faces[g].probe = faces[*first].probe;
    }
    if (!any) return;
    std::vector<std::size_t> index(nf);
    std::size_t at = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        index[f] = at;
        if (drop[f]) continue;
        same[at] = same[f];
        found[at] = found[f];
        faces[at++] = faces[f];
    }
    faces.resize(at);
    found.resize(at);
    same.resize(at);
    for (std::size_t& x : same) x = index[x];
}

}  // namespace

Expected<RsGraph> build_rs_graph(const std::vector<AtomSphere>& atoms, double probe) {
    const AtomCells grid(atoms, probe);
    const double cell = grid.cell();
    const std::size_t n = atoms.size();
    auto R = [&](std::size_t x) { return probe + atoms[x].r; };
    auto c = [&](std::size_t x) { return centre_of(atoms[x]); };
    // Every atom within one cell edge of i, ascending: all that can touch a probe on atom i.
    std::vector<std::vector<std::size_t>> near(n);
    core::parallel_for_index(n, [&](std::size_t i) {
        for (std::size_t j : grid.query(c(i)))
            if (j != i && std::sqrt(dist2(c(i), c(j))) <= cell) near[i].push_back(j);
        std::sort(near[i].begin(), near[i].end());
    });
    auto neighbours = [&](std::size_t i) {
        return std::span<const std::size_t>(near[i]).subspan(
            std::size_t(std::upper_bound(near[i].begin(), near[i].end(), i) - near[i].begin()));
    };

    // Atoms are independent: faces and arcs are found per atom in parallel and then taken in
    // atom order, which is the order of one pass.
    std::vector<std::vector<RsFace>> faces_of(n);
    core::parallel_for_index(n, [&](std::size_t i) {
        const std::span<const std::size_t> nb = neighbours(i);
        const Vec3 ci = c(i);
        const double Ri = R(i);
        for (std::size_t a = 0; a < nb.size(); ++a)
            for (std::size_t b = a + 1; b < nb.size(); ++b) {
                const std::size_t j = nb[a], k = nb[b];
                const Vec3 cj = c(j), ck = c(k);
                if (std::sqrt(dist2(cj, ck)) > cell) continue;
                const Vec3 u = sub(cj, ci), v = sub(ck, ci), nn = cross(u, v);
                const double n2 = dot(nn, nn);
                if (dot(u, u) < 1e-6 || dot(v, v) < 1e-6 || n2 < 1e-12) continue;
                const double Rj = R(j), Rk = R(k);
                const double Dj = (dot(cj, cj) - dot(ci, ci) + Ri * Ri - Rj * Rj) / 2.0;
                const double Dk = (dot(ck, ck) - dot(ci, ci) + Ri * Ri - Rk * Rk) / 2.0;
                const Vec3 x0 = scale(sub(scale(cross(v, nn), Dj), scale(cross(u, nn), Dk)), 1.0 / n2);
                const Vec3 off = sub(x0, ci);
                const double qa = n2, qb = 2.0 * dot(nn, off), qc = dot(off, off) - Ri * Ri;
                double t1, t2;
                if (std::fabs(qa) < 1e-6) {
                    if (std::fabs(qb) < 1e-6) continue;
                    t1 = t2 = -qc / qb;
                } else {
                    const double disc = qb * qb - 4.0 * qa * qc;
                    if (disc < 0.0) continue;
                    const double s = std::sqrt(disc);
                    const double r1 = (-qb - s) / (2.0 * qa), r2 = (s - qb) / (2.0 * qa);
                    t1 = std::min(r1, r2);
                    t2 = std::max(r1, r2);
                }
                const Vec3 P1 = add(x0, scale(nn, t1)), P2 = add(x0, scale(nn, t2));
                // A probe on atom i lies inside another inflated atom only if that atom is near i.
                // Nearly collinear centres put the line of the two radical planes far away, where
                // the quadratic cancels to noise and may yield a probe touching none of the three.
                auto touches = [&](const Vec3& P, std::size_t x) {
                    return std::fabs(std::sqrt(dist2(P, c(x))) - R(x)) <= 1e-4;
                };
                auto accept = [&](const Vec3& P) {
                    if (!touches(P, i) || !touches(P, j) || !touches(P, k)) return;
                    for (std::size_t m : near[i]) {
                        if (m == j || m == k) continue;
                        if (std::sqrt(dist2(P, c(m))) < R(m) - 1e-9) return;
                    }
                    faces_of[i].push_back({i, j, k, P});
                };
                accept(P1);
                if (std::sqrt(dist2(P1, P2)) > 1e-9) accept(P2);
            }
    });
    RsGraph graph;
    for (auto& f : faces_of) graph.faces.insert(graph.faces.end(), f.begin(), f.end());
    faces_of = {};
    std::vector<std::size_t> same;
    std::vector<Vec3> found;
    keep_one_triangulation_per_probe(graph.faces, atoms, same, found);
    // Faces by their atom triple, in face order, to find each arc end's face.
    std::map<std::array<std::size_t, 3>, std::vector<std::size_t>> by_triple;
    for (std::size_t f = 0; f < graph.faces.size(); ++f)
        by_triple[{graph.faces[f].i, graph.faces[f].j, graph.faces[f].k}].push_back(f);
    auto has_face_at = [&](std::size_t i, std::size_t j, std::size_t m, const Vec3& X) {
        std::array<std::size_t, 3> key{i, j, m};
        std::sort(key.begin(), key.end());
        auto it = by_triple.find(key);
        if (it == by_triple.end()) return false;
        for (std::size_t f : it->second)
            if (std::sqrt(dist2(found[f], X)) < 1e-6) return true;
        return false;
    };

    constexpr double kTwoPi = 2.0 * std::numbers::pi;
    std::vector<std::vector<ToricArc>> arcs_of(n);
    std::vector<Status> error_of(n);
    core::parallel_for_index(n, [&](std::size_t i) {
        std::vector<ToricArc>& arcs = arcs_of[i];
        for (std::size_t j : neighbours(i)) {
            const std::optional<RollCircle> circle = roll_circle(atoms[i], atoms[j], probe);
            if (!circle) continue;
            const double rho = circle->radius;
            auto [u, v] = circle_frame(circle->axis);
            std::vector<Interval> blocked;
            bool all_blocked = false;
            for (std::size_t m : near[i]) {
                if (m == i || m == j) continue;
                const Vec3 q = sub(circle->centre, c(m));
                const double A = dot(u, q), B = dot(v, q), s = std::sqrt(A * A + B * B);
                const double Rm2 = R(m) * R(m), q2 = dot(q, q);
                if (s < 1e-9) {
                    if (Rm2 > rho * rho + q2) {
                        all_blocked = true;
                        break;
                    }
                    continue;
                }
                const double kappa = (Rm2 - (rho * rho + q2)) / (2.0 * rho * s);
                if (kappa >= 1.0) {
                    all_blocked = true;
                    break;
                }
                if (kappa <= -1.0) continue;
                const double phi = std::atan2(B, A), alpha = std::acos(kappa);
                double start = std::fmod(alpha + phi, kTwoPi);
                if (start < 0.0) start += kTwoPi;
                const double end = start + kTwoPi - 2.0 * alpha;
                if (end <= kTwoPi + 1e-9) {
                    blocked.push_back({start, std::min(end, kTwoPi)});
                } else {
                    blocked.push_back({start, kTwoPi});
                    blocked.push_back({0.0, end - kTwoPi});
                }
            }
            if (all_blocked) continue;
            std::vector<Interval> free;
            if (blocked.empty()) {
                free.push_back({0.0, kTwoPi});
            } else {
                free = complement_intervals(merge_intervals(std::move(blocked)), kTwoPi);
                if (free.size() >= 2 && free.front().first < 1e-9 && std::fabs(free.back().second - kTwoPi) < 1e-9) {
                    const Interval last = free.back();
                    free.pop_back();
                    free.front() = {last.first, free.front().second + kTwoPi};
                }
            }
            for (const Interval& iv : free) {
                if (std::fabs(iv.first) < 1e-12 && std::fabs(iv.second - kTwoPi) < 1e-12) {
                    arcs.push_back({std::nullopt, std::nullopt, i, j, 0.0, kTwoPi});
                    continue;
                }
                std::size_t thirds[2];
                const double ends[2] = {iv.first, iv.second};
                for (int e = 0; e < 2; ++e) {
                    const Vec3 X = circle_point(*circle, ends[e]);
                    std::size_t count = 0, with_face = 0;
                    for (std::size_t m : near[i]) {
                        if (m == i || m == j) continue;
                        if (std::fabs(std::sqrt(dist2(X, c(m))) - R(m)) < 1e-6) {
                            ++count;
                            if (count == 1) thirds[e] = m;
                        }
                    }
                    // Of several tangent thirds (a probe on four or more atoms) the end takes the
                    // one whose face was kept there.
                    if (count > 1)
                        for (std::size_t m : near[i]) {
                            if (m == i || m == j || !(std::fabs(std::sqrt(dist2(X, c(m))) - R(m)) < 1e-6)) continue;
                            if (has_face_at(i, j, m, X)) {
                                thirds[e] = m;
                                ++with_face;
                            }
                        }
                    if (count != 1 && with_face != 1) {
                        error_of[i] = geometry_error("toric endpoint of pair [" + std::to_string(i) + "," + std::to_string(j) +
                                              "] has " + std::to_string(count) +
                                              " tangent third atoms (expected 1; \u22652 \u21d2 cospherical/singular)");
                        return;
                    }
                }
                arcs.push_back({thirds[0], thirds[1], i, j, iv.first, iv.second});
            }
        }
    });
    std::vector<ToricArc> arcs;
    for (std::size_t i = 0; i < n; ++i) {
        if (error_of[i]) return *error_of[i];
        arcs.insert(arcs.end(), arcs_of[i].begin(), arcs_of[i].end());
    }

    for (const ToricArc& arc : arcs) {
        const std::optional<RollCircle> circle = roll_circle(atoms[arc.i], atoms[arc.j], probe);
        if (!circle) return geometry_error("toric pair lost its roll circle");
        std::optional<std::size_t> faces[2];
        const std::optional<std::size_t> thirds[2] = {arc.start_third, arc.end_third};
        const double ends[2] = {arc.ts, arc.te};
        for (int e = 0; e < 2; ++e) {
            if (!thirds[e]) continue;
            const Vec3 X = circle_point(*circle, ends[e]);
            std::array<std::size_t, 3> key{arc.i, arc.j, *thirds[e]};
            std::sort(key.begin(), key.end());
            auto it = by_triple.find(key);
            if (it == by_triple.end()) return geometry_error("toric endpoint has no matching RS face");
            std::size_t best = it->second.front();
            double best_d = std::sqrt(dist2(found[best], X));
            for (std::size_t f : it->second) {
                const double d = std::sqrt(dist2(found[f], X));
                if (d < best_d) {
                    best = f;
                    best_d = d;
                }
            }
            if (!(best_d < 1e-6)) return geometry_error("toric endpoint probe does not match its canonical RS face");
            faces[e] = same[best];
        }
        // Between two faces of one probe the arc is a sliver of the rounding.
        if (faces[0] && faces[0] == faces[1] && (arc.te - arc.ts) * circle->radius < 4.0 * kSameProbe) continue;
        graph.patches.push_back({faces[0], faces[1], arc.i, arc.j, arc.ts, arc.te});
    }
    return graph;
}

}  // namespace core::surface
