// Real structures of tests/data/ff for the energy and minimiser tests.
#pragma once

#include <stdexcept>
#include <string>

#include "brelix/read.hpp"

namespace fftest {

inline brelix::PDB load(const std::string& name) {
    auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Auto);
    auto r = brelix::open_by_extension(std::string(CORVANE_TEST_DATA) + "/ff/" + name, opts);
    if (!brelix::read_ok(r)) throw std::runtime_error("cannot read " + name);
    return std::move(std::get<brelix::ReadSuccess>(r).pdb);
}

}  // namespace fftest
