// Random and mutated lines through the whole PDB reader with every record kind enabled
// and random read options: it must always return, with a structure or with errors.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brelix/read.hpp"

using namespace brelix;

namespace {

// One well-formed line per record kind, padded to 80 columns, so that mutations start from text
// that gets past the record-name dispatch and into the field parsing.
const char* kSeeds[] = {
    "HEADER    HYDROLASE                               19-MAY-97   1AKI              ",
    "REMARK   2 RESOLUTION. 1.50 ANGSTROMS.                                          ",
    "CRYST1   59.062   68.451   30.517  90.00  90.00  90.00 P 21 21 21    4          ",
    "SCALE1      0.016931  0.000000  0.000000        0.00000                         ",
    "ORIGX2      0.000000  1.000000  0.000000        0.00000                         ",
    "MTRIX1   1 -0.500000 -0.866025  0.000000        1.00000    1                    ",
    "MODEL        1                                                                  ",
    "ATOM      1  N   LYS A   1      35.365  22.342 -11.980  1.00 22.28           N  ",
    "ATOM      2  CA ALYS A   1      35.892  21.073 -11.427  0.50 21.12           C  ",
    "HETATM 1002  O   HOH A 130      41.000  10.000   5.000  1.00 30.00           O1-",
    "ANISOU    1  N   LYS A   1     3015   2508   3049    218   -123    150       N  ",
    "TER    1003      HOH A 130                                                      ",
    "ENDMDL                                                                          ",
    "MASTER      240    0    0    7    3    0    0    6 1079    1    0   10          ",
    "DBREF  1AKI A    1   129  UNP    P00698   LYSC_CHICK      19    147             ",
    "DBREF1 1ABC A   61   322  GB                   AE017221                         ",
    "DBREF2 1ABC A     46197919                      1534489     1537377             ",
    "SEQRES   1 A  129  LYS VAL PHE GLY ARG CYS GLU LEU ALA ALA ALA MET LYS ARG      ",
    "SEQADV 1ABC GLY A   12  UNP  P12345    ALA    12 ENGINEERED MUTATION            ",
    "MODRES 1ABC MSE A   15  MET  SELENOMETHIONINE                                   ",
    "SSBOND   1 CYS A    6    CYS A  127                          1555   1555  2.03  ",
    "END                                                                             ",
};

// Applies one random edit: overwrite a byte, truncate, insert one to three copies of a random
// byte, write a decimal number over columns 7 onward, append printable characters, or, for kind 5,
// leave the line unchanged.
std::string mutate(std::mt19937_64& rng, std::string s) {
    std::uniform_int_distribution<int> kind(0, 5), byte(0, 255);
    switch (kind(rng)) {
        case 0:
            // Guards the modulo, which would divide by zero on an empty line.
            if (!s.empty()) s[rng() % s.size()] = static_cast<char>(byte(rng));
            break;
        // Taking the value modulo size + 1 allows both an empty result and the unchanged length.
        case 1: s.resize(rng() % (s.size() + 1)); break;
        case 2: s.insert(rng() % (s.size() + 1), std::string(1 + rng() % 3, static_cast<char>(byte(rng)))); break;
        case 3: {
            // The cast lets the number be negative, and a shift of 0 to 59 bits spreads its digit
            // count from many digits down to one.
            std::string num = std::to_string(static_cast<long long>(rng()) >> (rng() % 60));
            std::size_t at = 6 + rng() % 74;
            // A start past the end leaves the line unchanged; the replaced count is capped at what
            // remains, and a longer number extends the line.
            if (at < s.size()) s.replace(at, std::min(num.size(), s.size() - at), num);
            break;
        }
        // 32 + rng() % 95 keeps the appended bytes in the printable range 32 to 126.
        case 4: s.append(rng() % 40, static_cast<char>(32 + rng() % 95)); break;
        default: break;
    }
    return s;
}

}  // namespace

TEST(PdbFuzz, NeverStops) {
    // A fixed seed makes every run read the same 3000 generated files.
    std::mt19937_64 rng(2024);
    const std::size_t n_seeds = sizeof kSeeds / sizeof kSeeds[0];
    int ok = 0;
    for (int file = 0; file < 3000; ++file) {
        std::string text;
        int lines = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < lines; ++i) {
            std::string l = kSeeds[rng() % n_seeds];
            // Two independent chances, one in three and one in five, so some lines get two edits
            // and 8 in 15 are never passed to mutate.
            if (rng() % 3 == 0) l = mutate(rng, l);
            if (rng() % 5 == 0) l = mutate(rng, l);
            text += l;
            // About one line ending in ten is CRLF.
            text += (rng() % 10 == 0) ? "\r\n" : "\n";
        }
        ReadOptions o;
        o.discard_hydrogens = rng() % 2;
        o.only_first_model = rng() % 2;
        o.only_atomic_coords = rng() % 4 == 0;
        // Picks one of the first three strictness levels at random.
        o.level = static_cast<StrictnessLevel>(rng() % 3);
        // The file name is present or absent at random, so both ways of building error contexts
        // are exercised.
        auto r = read_pdb_text(text, rng() % 2 ? std::optional<std::string>("f.pdb") : std::nullopt, o);
        if (read_ok(r)) {
            ++ok;
            // A success must attach at least one context to every warning, and a failure must
            // report at least one error.
            for (const auto& w : std::get<ReadSuccess>(r).warnings) EXPECT_FALSE(w.contexts.empty());
        } else {
            EXPECT_FALSE(std::get<diagnostics::ErrorList>(r).empty());
        }
    }
    // At least one of the 3000 files must read successfully, so the test cannot pass on failures
    // alone.
    EXPECT_GT(ok, 0);
}
