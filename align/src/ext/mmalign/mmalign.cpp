// The MM-align driver.
#include <algorithm>
#include <cstdio>

#include "align/mmalign.hpp"
#include "align/tmalign.hpp"

namespace align {

// Summarises the total score and the number of chain pairs, truncated to the 128-byte buffer.
std::string MMAlignResult::display() const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "MMAlignResult(total_score=%.4f, chain_pairs=%llu)", total_score,
                  static_cast<unsigned long long>(chain_pairs.size()));
    return buf;
}

namespace {

// Arithmetic mean of the points, or the origin for an empty chain.
Point centroid(const std::vector<Point>& pts) {
    Point c{0.0, 0.0, 0.0};
    if (pts.empty()) return c;
    for (const Point& p : pts)
        for (int k = 0; k < 3; ++k) c[k] += p[k];
    const double n = static_cast<double>(pts.size());
    for (int k = 0; k < 3; ++k) c[k] /= n;
    return c;
}

}  // namespace

// Aligns two complexes chain by chain. It TM-aligns every query/target chain pair into a score
// table, then chooses a chain assignment with the homo-oligomer search or the greedy one. A greedy
// choice is refined with SE scores. Finally each assigned pair is aligned again to report its SE
// result and transform. Returns kNoChains when either side is empty and passes on any TM-align
// error.
diagnostics::Result<MmAlignOutput> mm_align(const std::vector<ComplexChain>& query,
                                            const std::vector<ComplexChain>& target) {
    const std::size_t nq = query.size(), nt = target.size();
    if (nq == 0 || nt == 0) return diagnostics::make_error(kNoChains);

    TmAlignOptions tm_opt;
    tm_opt.fast = true;
    // RNA mode follows the first query chain only.
    tm_opt.is_rna = query[0].mol_type == MolType::RNA;
    TmAlignWorkspace ws;
    auto tm_align_pair = [&](const ComplexChain& a, const ComplexChain& b) {
        return tm_align(a.coords, b.coords, a.sequence, b.sequence, a.sec_structure,
                        b.sec_structure, tm_opt, ws);
    };

    std::vector<double> table(nq * nt, 0.0);
    std::vector<RigidTransform> transforms(nq * nt);
    for (std::size_t i = 0; i < nq; ++i)
        for (std::size_t j = 0; j < nt; ++j) {
            // Chains with fewer than three residues keep score 0, and neither assignment search
            // ever picks them, since both require positive scores.
            if (query[i].coords.size() < 3 || target[j].coords.size() < 3) continue;
            auto r = tm_align_pair(query[i], target[j]);
            if (!r) return r.take_error();
            table[i * nt + j] = r->tm1;
            transforms[i * nt + j] = r->transform;
        }

    std::vector<Point> qc(nq), tc(nt);
    double l_target = 0.0;
    for (std::size_t i = 0; i < nq; ++i) qc[i] = centroid(query[i].coords);
    for (std::size_t j = 0; j < nt; ++j) {
        tc[j] = centroid(target[j].coords);
        // l_target totals the target's residues and divides the homo-oligomer score.
        l_target += static_cast<double>(target[j].coords.size());
    }
    const double d0_centroid = centroid_scale(tc);

    double min_tm = table[0], max_tm = table[0];
    for (const double v : table) {
        if (v < min_tm) min_tm = v;
        if (v > max_tm) max_tm = v;
    }
    // Homo-oligomer mode needs at least three query chains and a spread (max−min)/max of at most
    // 0.3. Scores from 0.6 to 0.8 give 0.25 and qualify, while 0.4 to 0.8 give 0.5 and do not.
    // When no score is positive, the mode is chosen whenever nq is at least 3.
    const bool homo = !(nq < 3 || (max_tm > 0 && (max_tm - min_tm) / max_tm > 0.3));
    ChainAssignment current =
        homo ? homo_oligomer_assignment(table, transforms, qc, tc, d0_centroid, l_target)
             : enhanced_greedy_assignment(table, nq, nt);

    // Refinement: re-score the assigned pairs by SE in the chains' own frames and search
    // again while the score improves. A homo-oligomer assignment is kept as it is: its
    // chains are told apart only by where their centroids go, which the greedy search on
    // TM-scores cannot see (and its score, divided by the target's residue count, would
    // lose to any greedy sum). Its total is the sum of its pairs' TM-scores, as for the
    // greedy search.
    SeOptions se_opt;
    SeOptions se_scores = se_opt;
    se_scores.output_level = 2;  // only the score is read here
    const std::size_t k_max = 2 * std::min(nq, nt);
    if (homo) {
        current.score = 0.0;
        for (std::size_t i = 0; i < nq; ++i)
            if (current.query_to_target[i] >= 0)
                current.score += table[i * nt + static_cast<std::size_t>(current.query_to_target[i])];
    }
    // Each round overwrites the assigned pairs' entries with SE TM-scores on the unmoved
    // coordinates and reruns the greedy search. The new assignment is kept only when its score
    // rises strictly, and at most k_max+1 rounds run.
    for (std::size_t k = 0; !homo; ++k) {
        for (std::size_t i = 0; i < nq; ++i) {
            const std::int32_t j = current.query_to_target[i];
            if (j < 0) continue;
            const ComplexChain& a = query[i];
            const ComplexChain& b = target[static_cast<std::size_t>(j)];
            if (a.coords.empty() || b.coords.empty()) continue;
            table[i * nt + static_cast<std::size_t>(j)] =
                se_align(a.coords, b.coords, a.sequence, b.sequence, se_scores, nullptr, 0, ws.dp)
                    .tm_by_y;
        }
        ChainAssignment next = enhanced_greedy_assignment(table, nq, nt);
        if (next.score <= current.score) break;
        current = std::move(next);
        if (k == k_max) break;
    }

    MmAlignOutput out;
    out.total_score = current.score;
    const std::vector<std::int32_t> final_q2t = mm_final_assignment(current.query_to_target);
    for (std::size_t i = 0; i < nq; ++i) {
        const std::int32_t jj = final_q2t[i];
        if (jj < 0) continue;
        const std::size_t j = static_cast<std::size_t>(jj);
        const ComplexChain& a = query[i];
        const ComplexChain& b = target[j];
        // Pairs with two or fewer residues on a side are left out of the per-pair output but are
        // still counted in total_score.
        if (a.coords.size() <= 2 || b.coords.size() <= 2) continue;
        out.chain_assignments.emplace_back(i, j);
        // The pair is TM-aligned afresh, its query chain is moved by that transform, and SE runs
        // with strings on the moved coordinates.
        auto r = tm_align_pair(a, b);
        if (!r) return r.take_error();
        std::vector<Point> moved(a.coords.size());
        apply_rigid_transform(r->transform, a.coords, moved);
        out.pair_results.push_back(
            se_align(moved, b.coords, a.sequence, b.sequence, se_opt, nullptr, 0, ws.dp));
        const RigidTransform& t = r->transform;
        // The transform is stored flat as twelve numbers: translation x, y, z, followed by the
        // rotation rows in order.
        out.pair_transforms.push_back({t.translation[0], t.translation[1], t.translation[2],
                                       t.rotation[0][0], t.rotation[0][1], t.rotation[0][2],
                                       t.rotation[1][0], t.rotation[1][1], t.rotation[1][2],
                                       t.rotation[2][0], t.rotation[2][1], t.rotation[2][2]});
    }
    return out;
}

// Pairs assignments with SE results position by position up to the shorter count, moving the
// aligned strings out of out, which is why it takes an rvalue.
MMAlignResult mm_align_result(MmAlignOutput&& out) {
    MMAlignResult r;
    r.total_score = out.total_score;
    const std::size_t n = std::min(out.chain_assignments.size(), out.pair_results.size());
    r.chain_pairs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        SeResult& se = out.pair_results[i];
        ChainPairResult p;
        p.query_chain = out.chain_assignments[i].first;
        p.target_chain = out.chain_assignments[i].second;
        p.tm_score = se.tm_by_y;
        p.rmsd = se.rmsd;
        p.n_aligned = se.n_aligned;
        p.aligned_seq_x = std::move(se.seqx_aligned);
        p.aligned_seq_y = std::move(se.seqy_aligned);
        r.chain_pairs.push_back(std::move(p));
    }
    r.chain_assignments = std::move(out.chain_assignments);
    return r;
}

}  // namespace align
