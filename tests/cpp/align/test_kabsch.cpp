/*
 * Tests the Kabsch fit. It recovers a known rotation and translation from a point cloud and
 * compares what each KabschMode returns. It also covers single-point, empty, mismatched, collinear
 * and mirrored inputs, and checks that DpScratch only grows when it must. The det helper checks
 * that fitted rotations are proper, meaning their determinant is 1, and cloud supplies seven
 * scattered points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "align/dp.hpp"
#include "align/kabsch.hpp"

using namespace align;

namespace {

// Cofactor expansion along the first row: a proper rotation gives 1 and a reflection gives -1.
double det(const Mat3& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

std::vector<Point> cloud() {
    return {{1.2, 0.3, -0.5}, {-2.0, 1.1, 0.7}, {0.4, -1.8, 2.2}, {3.1, 2.5, -1.0},
            {-0.7, -0.2, -2.4}, {2.2, -3.0, 0.9}, {-1.5, 2.8, 1.6}};
}

}  // namespace

TEST(Kabsch, RecoversRigidMotion) {
    const auto x = cloud();
    const double a = 0.9, b = -0.4;
    // rotation about z then x
    const Mat3 rz{{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
    const Mat3 rx{{{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}}};
    RigidTransform t;
    // t.rotation is rx times rz, entry (i, j) being the sum over k of rx[i][k] * rz[k][j], so a
    // column vector is turned about z first and then about x.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += rx[i][k] * rz[k][j];
            t.rotation[i][j] = s;
        }
    t.translation = {4.0, -2.5, 7.25};
    std::vector<Point> y(x.size());
    // y is sized to match x before the call, which writes the moved points into it.
    apply_rigid_transform(t, x, y);

    // The data are exact, so Both must return the same rotation and translation, and a deviation
    // that is zero up to rounding and never negative.
    auto r = kabsch(x, y, KabschMode::Both);
    ASSERT_TRUE(r);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(r->translation[i], t.translation[i], 1e-9);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(r->rotation[i][j], t.rotation[i][j], 1e-9);
    }
    EXPECT_NEAR(r->squared_deviation, 0.0, 1e-8);
    EXPECT_GE(r->squared_deviation, 0.0);

    // TransformOnly gives Both's rotation but leaves the deviation at 0; RmsdOnly gives Both's
    // deviation but leaves the rotation at identity.
    auto only_t = kabsch(x, y, KabschMode::TransformOnly);
    EXPECT_EQ(only_t->squared_deviation, 0.0);
    EXPECT_EQ(only_t->rotation, r->rotation);
    auto only_e = kabsch(x, y, KabschMode::RmsdOnly);
    EXPECT_EQ(only_e->rotation, RigidTransform::identity().rotation);
    EXPECT_EQ(only_e->squared_deviation, r->squared_deviation);
}

TEST(Kabsch, DegenerateInputs) {
    // With one pair the rotation stays identity and the translation is y - x = (4-1, 0-2, -1-3) =
    // (3, -2, -4).
    auto one = kabsch(std::vector<Point>{{1, 2, 3}}, std::vector<Point>{{4, 0, -1}}, KabschMode::Both);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->rotation, RigidTransform::identity().rotation);
    EXPECT_EQ(one->translation, (Point{3, -2, -4}));
    EXPECT_EQ(one->squared_deviation, 0.0);

    // Empty input and mismatched sizes (seven points against one) give no result at all.
    EXPECT_FALSE(kabsch(std::vector<Point>{}, std::vector<Point>{}, KabschMode::Both));
    EXPECT_FALSE(kabsch(cloud(), std::vector<Point>{{0, 0, 0}}, KabschMode::Both));

    // Collinear points: a proper rotation or the identity, never NaN.
    std::vector<Point> line, line2;
    // Both sets lie on lines, so the rotation is not pinned down; only finite entries and a
    // determinant of 1 are required.
    for (int i = 0; i < 6; ++i) {
        line.push_back({1.0 * i, 2.0 * i, -1.0 * i});
        line2.push_back({-3.0 * i + 1, 0.5 * i, 2.0 * i});
    }
    auto c = kabsch(line, line2, KabschMode::Both);
    ASSERT_TRUE(c);
    for (const auto& row : c->rotation)
        for (double v : row) EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(det(c->rotation), 1.0, 1e-9);
}

TEST(Kabsch, MirrorImageGivesProperRotation) {
    auto x = cloud();
    std::vector<Point> y;
    // Negating x mirrors the cloud, so no proper rotation can match it: the deviation stays above
    // 1 while the determinant stays 1.
    for (const auto& p : x) y.push_back({-p[0], p[1], p[2]});
    auto r = kabsch(x, y, KabschMode::Both);
    ASSERT_TRUE(r);
    EXPECT_NEAR(det(r->rotation), 1.0, 1e-9);
    EXPECT_GT(r->squared_deviation, 1.0);
}

TEST(DpScratch, GrowsOnlyWhenNeeded) {
    // The tables are one larger than asked in each direction. ensure(3, 4) fits, so the stored 7.0
    // survives. ensure(7, 2) adds rows, keeps 6 columns and clears the values.
    DpScratch dp(5, 5);
    EXPECT_EQ(dp.rows(), 6u);
    EXPECT_EQ(dp.cols(), 6u);
    dp.val_row(2)[3] = 7.0;
    dp.ensure(3, 4);
    EXPECT_EQ(dp.rows(), 6u);
    EXPECT_EQ(dp.val(2, 3), 7.0);
    dp.ensure(7, 2);
    EXPECT_EQ(dp.rows(), 8u);
    EXPECT_EQ(dp.cols(), 6u);
    EXPECT_EQ(dp.val(2, 3), 0.0);
    EXPECT_FALSE(dp.path(7, 5));
}
