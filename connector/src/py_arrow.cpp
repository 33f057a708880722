// Module py_arrow: structures as Arrow IPC bytes and Parquet files, and back.
#include "columnar/columnar.hpp"
#include "modules.hpp"
#include "pdb_object.hpp"

namespace cc {

namespace {

// The value of a result, or the Python error it stands for.
template <class T>
T take(columnar::Result<T>&& r) {
    // An Error marked invalid_input goes to raise_value and any other Error to raise_runtime.
    // Without an error, the value in alternative 0 is moved out, so callers get a plain T.
    if (auto* e = std::get_if<columnar::Error>(&r))
        e->invalid_input ? raise_value(e->message) : raise_runtime(e->message);
    return std::get<0>(std::move(r));
}

// When the argument at index i is not given, the id falls back to the literal "unknown". Every
// batch built below therefore carries some id string.
std::string structure_id_arg(Call& c, int i) {
    return c.given(i) ? c.str(i) : std::string("unknown");
}

// Copies the columnar byte buffer into a new Python bytes object. check turns a failed allocation
// into a raised error.
Ref to_bytes(const columnar::Bytes& b) {
    return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                           static_cast<Py_ssize_t>(b.size())));
}

// Consumes the list. Each structure is moved into a new PyPDB and paired with its id, so the input
// entries are moved-from afterwards.
Ref structure_pairs(columnar::StructureList&& list) {
    std::vector<Ref> items;
    items.reserve(list.size());
    for (auto& [id, pdb] : list) items.push_back(tuple(to_py(id), new_pypdb(std::move(pdb), {})));
    return list_of(std::move(items));
}

columnar::StructureList to_structures(const columnar::Batch& batch) {
    // The conversion runs without the GIL. take maps any Error only after the lambda returns, once
    // the GIL is held again.
    return take(nogil([&] { return columnar::batch_to_structures(batch); }));
}

PyObject* to_arrow_ipc(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    std::string id = structure_id_arg(c, 1);
    // The per-atom batch is built off the GIL. IPC serialisation below runs with the GIL held.
    auto batch = take(nogil([&] { return columnar::structures_to_batch(pdb->models, id); }));
    return to_bytes(take(columnar::batch_to_ipc_bytes(batch))).release();
}

PyObject* to_structure_arrow_ipc(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    std::string id = structure_id_arg(c, 1);
    // Same path as to_arrow_ipc, but uses the structure-level summary batch instead of the
    // per-atom one.
    auto batch = take(nogil([&] { return columnar::structure_summary_batch(pdb->models, id); }));
    return to_bytes(take(columnar::batch_to_ipc_bytes(batch))).release();
}

PyObject* from_arrow_ipc(Call& c) {
    PyObject* data = c.convert(0, [](PyObject* o) {
        // Only exact bytes objects, or bytes subclasses, are accepted, so a bytearray or
        // memoryview is refused here.
        if (!PyBytes_Check(o)) raise_cannot_convert(o, "PyBytes");
        return o;
    });
    // Read in place: the bytes object is held by the call for as long as the batch lives.
    auto batch = take(columnar::ipc_bytes_to_batch(
        reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
        static_cast<std::size_t>(PyBytes_GET_SIZE(data))));
    // Only the conversion to structures drops the GIL. IPC decoding above stays under it because
    // it reads the Python buffer directly.
    return structure_pairs(to_structures(batch)).release();
}

PyObject* to_parquet(Call& c) {
    PdbRef pdb = pdb_arg(c, 0);
    std::string path = c.path(1);
    std::string id = structure_id_arg(c, 2);
    auto batch = take(nogil([&] { return columnar::structures_to_batch(pdb->models, id); }));
    // Unlike the read side, the Parquet write runs with the GIL held. On success it returns None.
    take(columnar::write_parquet_file(path, batch));
    return none().release();
}

PyObject* from_parquet(Call& c) {
    std::string path = c.path(0);
    // The file read drops the GIL. The conversion then follows the same route as from_arrow_ipc.
    auto batch = take(nogil([&] { return columnar::read_parquet_file(path); }));
    return structure_pairs(to_structures(batch)).release();
}

// With n_required = 1, structure_id may be omitted and then becomes "unknown".
constexpr Fn kToArrowIpc{
    .name = "to_arrow_ipc",
    .doc = "to_arrow_ipc(pdb, structure_id=None)\n--\n\nConvert a loaded structure to Arrow IPC "
           "bytes (per-atom schema).\n\nReturns bytes that can be read in Python with:\n  "
           "`pyarrow.ipc.open_file(bytes).read_all()`\n\nOr with `polars.read_ipc(bytes)`.",
    .params = {"pdb", "structure_id"},
    .n_required = 1,
    .body = &to_arrow_ipc};
constexpr Fn kToStructureArrowIpc{
    .name = "to_structure_arrow_ipc",
    .doc = "to_structure_arrow_ipc(pdb, structure_id=None)\n--\n\nConvert a loaded structure to "
           "Arrow IPC bytes (per-structure summary).",
    .params = {"pdb", "structure_id"},
    .n_required = 1,
    .body = &to_structure_arrow_ipc};
constexpr Fn kFromArrowIpc{
    .name = "from_arrow_ipc",
    .doc = "from_arrow_ipc(data)\n--\n\nConvert Arrow IPC bytes back into PDB structures.\n\n"
           "Returns a list of (structure_id, PyPDB) tuples.",
    .params = {"data"},
    .n_required = 1,
    .body = &from_arrow_ipc};
constexpr Fn kToParquet{
    .name = "to_parquet",
    .doc = "to_parquet(pdb, path, structure_id=None)\n--\n\nWrite a structure directly to a "
           "Parquet file.",
    .params = {"pdb", "path", "structure_id"},
    .n_required = 2,
    .body = &to_parquet};
constexpr Fn kFromParquet{
    .name = "from_parquet",
    .doc = "from_parquet(path)\n--\n\nRead structures from a Parquet file (per-atom schema).\n\n"
           "Returns a list of (structure_id, PyPDB) tuples.",
    .params = {"path"},
    .n_required = 1,
    .body = &from_parquet};

}  // namespace

// All five functions are registered on the one module object passed in.
void init_py_arrow(PyObject* module) {
    add_function<kToArrowIpc>(module);
    add_function<kToStructureArrowIpc>(module);
    add_function<kFromArrowIpc>(module);
    add_function<kToParquet>(module);
    add_function<kFromParquet>(module);
}

}  // namespace cc
