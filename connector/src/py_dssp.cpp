// Module py_dssp: DSSP secondary structure of one structure, a list or a list of files.
#include <cstdint>
#include <optional>

#include "batch_backbone.hpp"
#include "brelix/read.hpp"
#include "core/backbone.hpp"
#include "core/dssp.hpp"
#include "modules.hpp"
#include "np.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

// Backbone extraction reads the PyPDB and so runs with the GIL held. DSSP assignment then works
// only on the extracted local residues, which lets it drop the GIL.
std::string dssp_of(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    auto residues = core::extract_backbone(*pdb);
    return nogil([&] { return core::assign_dssp(residues); });
}

PyObject* dssp(Call& c) { return to_py(dssp_of(c)).release(); }

// Each character of the DSSP string becomes one uint8 by its byte value. For example, "HHE" gives
// the 1-D array [72, 72, 69], whose length is the string length.
PyObject* dssp_array(Call& c) {
    std::string ss = dssp_of(c);
    std::vector<std::uint8_t> codes(ss.begin(), ss.end());
    const auto n = static_cast<npy_intp>(codes.size());
    return array_from(std::move(codes), {n}).release();
}

PyObject* batch_dssp(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    // walk_list converts every list item to backbone input first, under the GIL. The parallel part
    // below then touches only these C++ values.
    auto inputs = walk_list(list, batch_item_dssp_backbone);
    // pool_map spreads the indices 0..n-1 over n_threads workers. Result i belongs to input i, so
    // the returned list keeps the input order.
    auto letters = pool_map(n_threads, inputs.size(),
                            [&](std::size_t i) { return core::assign_dssp(inputs[i]); });
    return to_py(letters).release();
}

PyObject* load_and_dssp(Call& c) {
    PyObject* list = c.list(0);
    const std::size_t n_threads = c.n_threads(1);
    auto paths = walk_list(list, batch_item_path);
    // A worker reports an unreadable file as nullopt instead of raising. One bad path therefore
    // does not abort the whole batch.
    auto letters = pool_map(n_threads, paths.size(), [&](std::size_t i) -> std::optional<std::string> {
        auto read = reading_file(paths[i], [&] {
            // Each file is read with the Python default options and automatic format detection.
            return brelix::read_with_options(paths[i], brelix::ReadOptions::python_defaults(brelix::Format::Auto));
        });
        if (!brelix::read_ok(read)) return std::nullopt;
        auto residues = core::extract_backbone(std::get<brelix::ReadSuccess>(read).pdb);
        return core::assign_dssp(residues);
    });
    // Only successful files appear, each tagged with its index in the input list. For example, for
    // three paths with the second unreadable, the result is [(0, ss0), (2, ss2)].
    std::vector<Ref> out;
    for (std::size_t i = 0; i < letters.size(); ++i)
        if (letters[i]) out.push_back(tuple(i, *letters[i]));
    return list_of(std::move(out)).release();
}

constexpr Fn kDssp{
    .name = "dssp",
    .doc = "dssp(pdb)\n--\n\n"
           "Assign DSSP secondary structure to a protein structure.\n\n"
           "Returns a string of one-letter codes per amino acid residue:\n"
           "  H = alpha helix, G = 3-10 helix, I = pi helix,\n"
           "  E = extended strand, B = isolated bridge,\n"
           "  T = turn, S = bend, C = coil.\n\n"
           "Uses the Kabsch-Sander hydrogen bond energy criterion\n"
           "(Kabsch W, Sander C. Biopolymers 22:2577-2637, 1983).",
    .params = {"pdb"},
    .n_required = 1,
    .body = &dssp};
constexpr Fn kDsspArray{
    .name = "dssp_array",
    .doc = "dssp_array(pdb)\n--\n\n"
           "Assign DSSP as a numpy array of u8 character codes.\n\n"
           "Same as dssp() but returns a numpy array for vectorized operations.",
    .params = {"pdb"},
    .n_required = 1,
    .body = &dssp_array};
constexpr Fn kBatchDssp{
    .name = "batch_dssp",
    .doc = "batch_dssp(structures, n_threads=None)\n--\n\n"
           "Batch DSSP for many structures in parallel.\n\nReturns list of SS strings.",
    .params = {"structures", "n_threads"},
    .n_required = 1,
    .body = &batch_dssp};
constexpr Fn kLoadAndDssp{
    .name = "load_and_dssp",
    .doc = "load_and_dssp(paths, n_threads=None)\n--\n\n"
           "Load files and compute DSSP in one parallel call (zero GIL).",
    .params = {"paths", "n_threads"},
    .n_required = 1,
    .body = &load_and_dssp};

}  // namespace

// Registers the four DSSP entry points on the module.
void init_py_dssp(PyObject* module) {
    add_function<kDssp>(module);
    add_function<kDsspArray>(module);
    add_function<kBatchDssp>(module);
    add_function<kLoadAndDssp>(module);
}

}  // namespace cc
