// Module py_io: loading and saving structure files.
#include "brelix/read.hpp"
#include "brelix/save.hpp"
#include "modules.hpp"
#include "parallel.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

// Renders one string per diagnostic, keeping the order of the list.
std::vector<std::string> render_each(const diagnostics::ErrorList& errors) {
    std::vector<std::string> out;
    out.reserve(errors.size());
    for (const auto& e : errors) out.push_back(diagnostics::structure_error_to_string(e));
    return out;
}

// A failed read becomes an OSError naming the path and all errors rendered together. On success
// the structure is moved into a new PyPDB together with its warnings as strings.
Ref finish_load(const std::string& path, brelix::ReadResult&& result) {
    if (!brelix::read_ok(result)) {
        const auto& errors = std::get<diagnostics::ErrorList>(result);
        raise_os("Failed to read " + path + ": " + diagnostics::render_errors(errors));
    }
    auto& ok = std::get<brelix::ReadSuccess>(result);
    return new_pypdb(std::move(ok.pdb), render_each(ok.warnings));
}

// A file too large for memory (or an endless stream) is a MemoryError that names it.
template <class Read>
brelix::ReadResult read_or_raise(const std::string& path, Read&& read) {
    // Forwards unchanged to reading_file; the callable passed in performs the actual open.
    return reading_file(path, std::forward<Read>(read));
}

// The reader is chosen by open_by_extension, with the Auto format defaults.
PyObject* load(Call& c) {
    std::string path = c.path(0);
    auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Auto);
    return finish_load(path, read_or_raise(path, [&] { return brelix::open_by_extension(path, opts); }))
        .release();
}

// Forces the PDB reader whatever the extension.
PyObject* load_pdb(Call& c) {
    std::string path = c.path(0);
    auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Pdb);
    return finish_load(path, read_or_raise(path, [&] { return brelix::open_pdb(path, opts); }))
        .release();
}

// Forces the mmCIF reader whatever the extension.
PyObject* load_mmcif(Call& c) {
    std::string path = c.path(0);
    auto opts = brelix::ReadOptions::python_defaults(brelix::Format::Mmcif);
    return finish_load(path, read_or_raise(path, [&] { return brelix::open_mmcif(path, opts); }))
        .release();
}

// Runs on a worker: the structure and its rendered warnings, or the joined failure text.
struct FileOutcome {
    // Empty when the read failed.
    std::optional<brelix::PDB> pdb;
    std::vector<std::string> warnings;
    // The rendered failure text; used only when pdb is empty.
    std::string error;
    // Separates a MemoryError from an ordinary read failure, which becomes an OSError.
    bool out_of_memory = false;
};
// Failures are recorded in the outcome rather than raised as Python errors. An out-of-memory
// exception from reading_file sets out_of_memory, and rejected input keeps its rendered errors.
FileOutcome read_structure_file(const std::string& path) {
    FileOutcome out;
    brelix::ReadResult result;
    try {
        result = reading_file(path, [&] {
            return brelix::open_by_extension(path, brelix::ReadOptions::python_defaults(brelix::Format::Auto));
        });
    } catch (const diagnostics::OutOfMemory& e) {
        out.error = e.what();
        out.out_of_memory = true;
        return out;
    }
    if (!brelix::read_ok(result)) {
        out.error = diagnostics::render_errors(std::get<diagnostics::ErrorList>(result));
        return out;
    }
    auto& ok = std::get<brelix::ReadSuccess>(result);
    out.pdb = std::move(ok.pdb);
    out.warnings = render_each(ok.warnings);
    return out;
}

// paths is filled as an output so callers can name a failed file by index. Every file is read even
// when some fail, because each outcome stands alone.
std::vector<FileOutcome> read_all(Call& c, std::vector<std::string>& paths) {
    PyObject* list = c.list(0);
    std::size_t n_threads = c.n_threads(1);
    paths = walk_list(list, batch_item_path);
    return pool_map(n_threads, paths.size(), [&](std::size_t i) { return read_structure_file(paths[i]); });
}

// All outcomes are checked before any PyPDB is built, and the lowest failing index decides the
// error. For [a, b, c] with b failing, an OSError names b and no objects are created.
PyObject* batch_load(Call& c) {
    std::vector<std::string> paths;
    auto outcomes = read_all(c, paths);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].out_of_memory) raise(PyExc_MemoryError, outcomes[i].error);
        if (!outcomes[i].pdb) raise_os("Failed to read " + paths[i] + ": " + outcomes[i].error);
    }
    std::vector<Ref> objs;
    objs.reserve(outcomes.size());
    for (auto& o : outcomes) objs.push_back(new_pypdb(std::move(*o.pdb), std::move(o.warnings)));
    return list_of(std::move(objs)).release();
}

// Failures of any kind, out-of-memory included, are skipped without error. Each survivor keeps its
// index in paths: for [a, b, c] with b failing the result is [(0, A), (2, C)].
PyObject* batch_load_tolerant(Call& c) {
    std::vector<std::string> paths;
    auto outcomes = read_all(c, paths);
    std::vector<Ref> objs;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i].pdb) continue;
        objs.push_back(tuple(i, new_pypdb(std::move(*outcomes[i].pdb), std::move(outcomes[i].warnings))));
    }
    return list_of(std::move(objs)).release();
}

// An empty list means the save succeeded.
void finish_save(const std::string& path, const diagnostics::ErrorList& errors) {
    if (!errors.empty()) raise_os("Failed to save " + path + ": " + diagnostics::render_errors(errors));
}

// A refusal for values PDB columns cannot hold says where they fit.
void finish_save_pdb(const brelix::PDB& pdb, const std::string& path, const diagnostics::ErrorList& errors) {
    // The hint toward save_mmcif is added only when only_pdb_columns_refuse reports the PDB
    // columns as the reason. Any other failure falls through to the plain message.
    if (!errors.empty() && brelix::only_pdb_columns_refuse(pdb))
        raise_os("Failed to save " + path + ": " + diagnostics::render_errors(errors) +
                 "; mmCIF holds these values: save the structure with save_mmcif.");
    finish_save(path, errors);
}

// "pdb" or "cif" (any case) after the last "."; the whole path when it has no ".".
bool extension_is(const std::string& path, const char* ext) {
    // Exactly three characters after the last "." are compared, with ASCII upper case folded, so
    // ext must be three lower-case letters. "model.PDB" matches "pdb", while "x.cif.gz" yields
    // "gz" and matches neither.
    auto dot = path.rfind('.');
    std::string_view e = dot == std::string::npos ? std::string_view(path)
                                                  : std::string_view(path).substr(dot + 1);
    if (e.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        char c = e[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ext[i]) return false;
    }
    return true;
}

// The extension picks the writer, and each write runs with the interpreter lock released. The PDB
// branch returns early so that finish_save_pdb can add its mmCIF hint. An unknown extension
// becomes one BreakingError, reported through the same OSError path as a failed write.
PyObject* save(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    std::string path = c.path(1);
    diagnostics::ErrorList errors;
    if (extension_is(path, "pdb")) {
        finish_save_pdb(*pdb, path, nogil([&] { return brelix::save_pdb(*pdb, path); }));
        return none().release();
    } else if (extension_is(path, "cif")) {
        errors = nogil([&] { return brelix::save_mmcif(*pdb, path); });
    } else {
        errors.push_back(diagnostics::structure_error_new(
            diagnostics::ErrorLevel::BreakingError, "Incorrect extension",
            "Could not determine the type of the given file, make it .pdb or .cif",
            diagnostics::ErrorContext::source(path)));
    }
    finish_save(path, errors);
    return none().release();
}

// Writes PDB whatever the extension, with the same mmCIF hint on column refusals.
PyObject* save_pdb(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    std::string path = c.path(1);
    finish_save_pdb(*pdb, path, nogil([&] { return brelix::save_pdb(*pdb, path); }));
    return none().release();
}

// Writes mmCIF whatever the extension.
PyObject* save_mmcif(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    std::string path = c.path(1);
    finish_save(path, nogil([&] { return brelix::save_mmcif(*pdb, path); }));
    return none().release();
}

// Each doc string opens with the signature line and "--", from which CPython derives the call
// signature shown by inspect.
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

constexpr Fn kBatchLoad{
    .name = "batch_load",
    .doc = "batch_load(paths, n_threads=None)\n--\n\nLoad many structures in parallel on the thread "
           "pool, with the interpreter lock released.\n\nArgs:\n    paths: List of file paths "
           "(str).\n    n_threads: Number of threads. None/-1 = all cores.\n\nReturns:\n    List of "
           "PyPDB objects (same order as paths).\n\nRaises:\n    IOError if any file fails to load.",
    .params = {"paths", "n_threads"},
    .n_required = 1,
    .body = &batch_load};
constexpr Fn kBatchLoadTolerant{
    .name = "batch_load_tolerant",
    .doc = "batch_load_tolerant(paths, n_threads=None)\n--\n\nLoad many structures in parallel, "
           "skipping failures.\n\nArgs:\n    paths: List of file paths.\n    n_threads: Number of "
           "threads. None/-1 = all cores.\n\nReturns:\n    List of (index, PyPDB) tuples for files "
           "that loaded successfully.\n    The index is the position in the original paths list.",
    .params = {"paths", "n_threads"},
    .n_required = 1,
    .body = &batch_load_tolerant};

constexpr Fn kSave{
    .name = "save",
    .doc = "save(pdb, path)\n--\n\nSave a structure to a PDB or mmCIF file (format auto-detected by "
           "extension).\n\nArgs:\n    pdb: The structure to save.\n    path: Output file path (.pdb "
           "or .cif/.mmcif).",
    .params = {"pdb", "path"},
    .n_required = 2,
    .body = &save};
constexpr Fn kSavePdb{.name = "save_pdb",
                      .doc = "save_pdb(pdb, path)\n--\n\nSave a structure, forcing PDB format.",
                      .params = {"pdb", "path"},
                      .n_required = 2,
                      .body = &save_pdb};
constexpr Fn kSaveMmcif{.name = "save_mmcif",
                        .doc = "save_mmcif(pdb, path)\n--\n\nSave a structure, forcing mmCIF format.",
                        .params = {"pdb", "path"},
                        .n_required = 2,
                        .body = &save_mmcif};

}  // namespace

// Registers all eight descriptors on the module.
void init_py_io(PyObject* module) {
    add_function<kLoad>(module);
    add_function<kLoadPdb>(module);
    add_function<kLoadMmcif>(module);
    add_function<kBatchLoad>(module);
    add_function<kBatchLoadTolerant>(module);
    add_function<kSave>(module);
    add_function<kSavePdb>(module);
    add_function<kSaveMmcif>(module);
}

}  // namespace cc
