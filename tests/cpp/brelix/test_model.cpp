/*
 * Checks the model constructors and helpers on hand-built values. It covers atom creation with
 * name normalization and element inference, rejection of bad input without using up a counter,
 * position updates, float display, the choice of a residue's primary conformer, and the residue
 * and chain constructors.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "brelix/format.hpp"
#include "brelix/model.hpp"

using namespace brelix;

TEST(Model, AtomElementInference) {
    // The name is trimmed and uppercased, and with the element argument empty the element comes
    // from the name.
    auto ca = atom_new(false, 1, "0", " ca ", "", 0, 0, 0, 0, 1, 0);
    ASSERT_TRUE(ca);
    EXPECT_EQ(ca->name, "CA");
    EXPECT_EQ(ca->element, 20);
    auto fe = atom_new(false, 1, "0", "X", " fe ", 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(fe->element, 26);
    // A trailing digit changes the inference (HG1 gives 1 while HG gives 80), and a leading digit,
    // as in 1HB, gives 0.
    EXPECT_EQ(atom_new(false, 1, "0", "HG1", "", 0, 0, 0, 0, 1, 0)->element, 1);
    EXPECT_EQ(atom_new(false, 1, "0", "HG", "", 0, 0, 0, 0, 1, 0)->element, 80);
    EXPECT_EQ(atom_new(false, 1, "0", "1HB", "", 0, 0, 0, 0, 1, 0)->element, 0);
}

TEST(Model, AtomRejectsBadInputWithoutCounter) {
    auto a = atom_new(false, 1, "0", "N", "", 0, 0, 0, 0, 1, 0);
    EXPECT_FALSE(atom_new(false, 1, "0", "N\t1", "", 0, 0, 0, 0, 1, 0));
    EXPECT_FALSE(atom_new(false, 1, "0", "N", "", 0, 0, 0, 0, std::nan(""), 0));
    auto b = atom_new(false, 1, "0", "N", "", 0, 0, 0, 0, 1, 0);
    // The two failed calls in between use up no counter value, so b's counter directly follows
    // a's.
    EXPECT_EQ(b->counter, a->counter + 1);
    // atom_clone hands out a fresh counter instead of keeping the source's.
    EXPECT_NE(atom_clone(*b).counter, b->counter);
}

TEST(Model, SetPosMessage) {
    auto a = atom_new(false, 7, "0", "N", "", 0, 0, 0, 0, 1, 0);
    // The rejected position leaves x at 0, and the message shows serial 7 and the three values in
    // display form.
    auto err = atom_set_pos(*a, 1, std::nan(""), 3);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err,
              "One (or more) of values of the new position is not finite for atom 7 values "
              "(1.0, NaN, 3.0)");
    EXPECT_EQ(a->x, 0);
}

TEST(Model, FloatDisplay) {
    EXPECT_EQ(format_float_display(1.0), "1.0");
    EXPECT_EQ(format_float_display(0.1), "0.1");
    EXPECT_EQ(format_float_display(-2.5), "-2.5");
    // Exponent form carries no padding or plus sign, while 123456.0 and 0.00012 below stay
    // positional.
    EXPECT_EQ(format_float_display(1e16), "1e16");
    EXPECT_EQ(format_float_display(1e-7), "1e-7");
    EXPECT_EQ(format_float_display(123456.0), "123456.0");
    EXPECT_EQ(format_float_display(0.00012), "0.00012");
}

TEST(Model, PrimaryConformer) {
    Residue r;
    Conformer b;
    b.name = "SER";
    b.alternative_location = "B";
    Conformer a = b;
    a.alternative_location = "A";
    r.conformers = {b, a};
    EXPECT_EQ(*primary_conformer(r)->alternative_location, "A");
    Conformer none = b;
    none.alternative_location.reset();
    r.conformers = {b, none};
    // A conformer without an alternative location is chosen over a labeled one, even when it comes
    // second.
    EXPECT_FALSE(primary_conformer(r)->alternative_location);
}

TEST(Model, ResidueAddAtomMergesAltlocCase) {
    Residue r;
    residue_add_atom(r, *atom_new(false, 1, "0", "N", "", 0, 0, 0, 0, 1, 0), "ser", "A");
    // ser/SER and A/a differ only in case, so both atoms land in one conformer.
    residue_add_atom(r, *atom_new(false, 2, "1", "CA", "", 0, 0, 0, 0, 1, 0), "SER", "a");
    ASSERT_EQ(r.conformers.size(), 1u);
    EXPECT_EQ(r.conformers[0].atoms.size(), 2u);
    // A blank insertion code is rejected and a lowercase one is uppercased, while a chain id is
    // rejected only when blank and keeps its case.
    EXPECT_FALSE(residue_new(1, " ", std::nullopt));
    EXPECT_EQ(*residue_new(1, "b", std::nullopt)->insertion_code, "B");
    EXPECT_FALSE(chain_new("  ", {}));
    EXPECT_EQ(chain_new("a", {})->id, "a");
}
