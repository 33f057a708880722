// Reading the docking fixtures of tests/data/vina.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vina/vina.hpp"

// Reads the named file under the vina directory of the test data root, with its whole content
// returned as one string.
inline std::string read_vina_fixture(const std::string& name) {
    std::ifstream f(std::string(CORVANE_TEST_DATA) + "/vina/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

template <class T>
T parsed_ok(vina::Parsed<T> p) {
    // Turns a parse failure into an exception carrying the parser's message, so a test stops at
    // the broken fixture.
    if (auto* e = std::get_if<vina::PdbqtError>(&p)) throw std::runtime_error(e->message);
    return std::move(std::get<T>(p));
}
