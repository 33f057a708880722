// Module py_io: loading and saving structure files.
#include "brelix/read.hpp"
#include "modules.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

std::vector<std::string> render_each(const diagnostics::ErrorList& errors) {
    std::vector<std::string> out;
    out.reserve(errors.size());
    for (const auto& e : errors) out.push_back(diagnostics::structure_error_to_string(e));
    return out;
}

Ref finish_load(const std::string& path, brelix::ReadResult&& result) {
    if (!brelix::read_ok(result)) {
        const auto& errors = std::get<diagnostics::ErrorList>(result);
        raise_os("Failed to read " + path + ": " + diagnostics::render_errors(errors));
    }
    auto& ok = std::get<brelix::ReadSuccess>(result);
    return new_pypdb(std::move(ok.pdb), render_each(ok.warnings));
}

PyObject* load(Call& c) {
    std::string path = c.str(0);
    auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Auto);
    return finish_load(path, brelix::open_by_extension(path, opts)).release();
}

PyObject* load_pdb(Call& c) {
    std::string path = c.str(0);
    auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Pdb);
    return finish_load(path, brelix::open_pdb(path, opts)).release();
}

PyObject* load_mmcif(Call& c) {
    std::string path = c.str(0);
    auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Mmcif);
    return finish_load(path, brelix::open_mmcif(path, opts)).release();
}

constexpr Fn kLoad{
    .name = "load",
    .doc = "load(path)\n--\n\nLoad a structure from a PDB or mmCIF file (auto-detected by "
           "extension).\n\nArgs:\n    path: Path to the file (.pdb, .cif, .mmcif, .pdb.gz, "
           ".cif.gz).\n\nReturns:\n    PyPDB: The parsed structure.",
    .params = {"path"},
    .n_required = 1,
    .body = &load};
constexpr Fn kLoadPdb{.name = "load_pdb",
                      .doc = "load_pdb(path)\n--\n\nLoad a structure, forcing PDB format.",
                      .params = {"path"},
                      .n_required = 1,
                      .body = &load_pdb};
constexpr Fn kLoadMmcif{.name = "load_mmcif",
                        .doc = "load_mmcif(path)\n--\n\nLoad a structure, forcing mmCIF format.",
                        .params = {"path"},
                        .n_required = 1,
                        .body = &load_mmcif};

}  // namespace

void init_py_io(PyObject* module) {
    add_function<kLoad>(module);
    add_function<kLoadPdb>(module);
    add_function<kLoadMmcif>(module);
}

}  // namespace cc
