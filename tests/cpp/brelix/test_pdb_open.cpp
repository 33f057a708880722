// Choosing the reader: file-name classification and the forced-format entry point.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "brelix/read.hpp"

using namespace brelix;

// extension_format gives the format and whether the name ends in a single ".gz". Matching is
// case-sensitive, the stem must be non-empty, and dots in directory names are ignored. A trailing
// slash after "dir.pdb" still counts as PDB.
TEST(PdbOpen, ExtensionFormat) {
    using R = std::optional<std::pair<Format, bool>>;
    struct Case {
        const char* path;
        R want;
    } cases[] = {
        {"a/b.pdb", R({Format::Pdb, false})},    {"b.pdb1", R({Format::Pdb, false})},
        {"b.cif", R({Format::Mmcif, false})},    {"x/y/b.mmcif", R({Format::Mmcif, false})},
        {"b.pdb.gz", R({Format::Pdb, true})},    {"b.cif.gz", R({Format::Mmcif, true})},
        {"b.mmcif.gz", R({Format::Mmcif, true})}, {"a.b/c.pdb", R({Format::Pdb, false})},
        {"b.PDB", std::nullopt},                 {"b", std::nullopt},
        {".pdb", std::nullopt},                  {"b.txt", std::nullopt},
        {"b.gz", std::nullopt},                  {"b.txt.gz", std::nullopt},
        {"b.pdb.gz.gz", std::nullopt},           {"..", std::nullopt},
        {"dir.pdb/", R({Format::Pdb, false})},   {".pdb.gz", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extension_format(c.path), c.want) << c.path;
}

TEST(PdbOpen, ReadWithOptionsForcedFormat) {
    // The file is named .cif but holds PDB text, so only a forced format can read it.
    std::string path = ::testing::TempDir() + "/forced.cif";
    {
        std::ofstream f(path);
        f << "ATOM      1  CA  ALA A   1      11.104   6.134  -6.504  1.00 17.53           C\n";
    }
    ReadOptions o;
    o.format = Format::Pdb;
    // Format::Pdb overrides the .cif name, and the single ATOM line becomes one residue.
    auto r = read_with_options(path, o);
    ASSERT_TRUE(read_ok(r));
    EXPECT_EQ(std::get<ReadSuccess>(r).pdb.models.at(0).chains.at(0).residues.size(), 1u);
    o.decompress = true;  // the name decides again: mmCIF
    EXPECT_FALSE(read_ok(read_with_options(path, o)));
    o.decompress = false;
    // With Auto the name picks mmCIF again, which fails on PDB text.
    o.format = Format::Auto;
    EXPECT_FALSE(read_ok(read_with_options(path, o)));
    std::remove(path.c_str());
}
