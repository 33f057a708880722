// Everything that touches the Arrow and Parquet libraries: the schemas, structures into record
// batches, IPC file bytes, Parquet files, and typed views of a batch's columns.
#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "brelix/replace_file.hpp"
#include "columns.hpp"

namespace columnar {

// The header only declares Impl, so the Arrow record batch stays hidden inside this source file.
struct Batch::Impl {
    std::shared_ptr<arrow::RecordBatch> batch;
};

// A default-constructed Batch has no Impl and reports 0 rows instead of dereferencing.
std::int64_t Batch::num_rows() const { return impl_ ? impl_->batch->num_rows() : 0; }

namespace {

Batch wrap(std::shared_ptr<arrow::RecordBatch> b) {
    return Batch(std::make_shared<const Batch::Impl>(Batch::Impl{std::move(b)}));
}

// Errors from Arrow statuses never set invalid_input, so callers report them as library failures.
Error library_error(const arrow::Status& s) { return Error{s.ToString(), false}; }

// Runs f; an exception thrown inside the libraries (Parquet reports some failures that way)
// becomes an error value. Allocation failure stays an exception (MemoryError in Python).
template <class T, class F>
Result<T> guarded(F&& f) {
    try {
        // Result<T> errors produced by f pass through unchanged. Only exceptions are converted
        // here.
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        // Rethrowing before the std::exception handler keeps allocation failure from being turned
        // into an ordinary error value.
        throw;
    } catch (const std::exception& e) {
        return Error{e.what(), false};
    }
}

// The fields are matched to builders by position in build_atom_batch. Only insertion_code,
// conformer_id and element are nullable.
std::shared_ptr<arrow::Schema> atom_schema() {
    using arrow::field;
    return arrow::schema({
        field("structure_id", arrow::utf8(), false), field("model", arrow::uint32(), false),
        field("chain_id", arrow::utf8(), false), field("residue_name", arrow::utf8(), false),
        field("residue_serial", arrow::int64(), false),
        field("insertion_code", arrow::utf8(), true), field("conformer_id", arrow::utf8(), true),
        field("atom_name", arrow::utf8(), false), field("atom_serial", arrow::int64(), false),
        field("element", arrow::utf8(), true), field("x", arrow::float64(), false),
        field("y", arrow::float64(), false), field("z", arrow::float64(), false),
        field("b_factor", arrow::float64(), false), field("occupancy", arrow::float64(), false),
        field("is_hetero", arrow::boolean(), false), field("is_backbone", arrow::boolean(), false),
    });
}

// The field order matches the builder order array in structure_summary_batch, which
// RecordBatch::Make pairs up by position.
std::shared_ptr<arrow::Schema> summary_schema() {
    using arrow::field;
    return arrow::schema({
        field("structure_id", arrow::utf8(), false), field("atom_count", arrow::int64(), false),
        field("residue_count", arrow::int64(), false), field("chain_count", arrow::uint32(), false),
        field("model_count", arrow::uint32(), false), field("chains", arrow::utf8(), false),
    });
}

bool is_backbone_name(const std::string& n) {
    // The check is case-sensitive and exact, so "CA" is backbone while "CB", "Ca" and "CA " are
    // not.
    if (n.size() == 2) return n[0] == 'C' && n[1] == 'A';
    // Only the single-letter names N, C and O qualify. Any other length is not backbone.
    return n.size() == 1 && (n[0] == 'N' || n[0] == 'C' || n[0] == 'O');
}

// The name all conformers share, else "UNK"; nullptr without conformers.
const std::string* residue_label(const brelix::Residue& r) {
    // A function-local static keeps the returned pointer valid after the call returns.
    static const std::string kUnk = "UNK";
    if (r.conformers.empty()) return nullptr;
    const std::string* name = brelix::common_residue_name(r);
    return name ? name : &kUnk;
}

// Every conformer's atoms are summed, so a residue with two alternative locations counts its atoms
// twice.
std::int64_t atom_count(const brelix::Model& m) {
    std::int64_t n = 0;
    for (const auto& c : m.chains)
        for (const auto& r : c.residues)
            for (const auto& k : r.conformers) n += static_cast<std::int64_t>(k.atoms.size());
    return n;
}

// CC_TRY returns from the enclosing function on a failed status, so it only works where the return
// type can be built from an Error.
#define CC_TRY(expr)                                 \
    do {                                             \
        arrow::Status st_ = (expr);                  \
        if (!st_.ok()) return library_error(st_);    \
    } while (0)

Result<Batch> build_atom_batch(const std::vector<brelix::Model>& models,
                               std::string_view structure_id) {
    // The hint sizes the builders for the first model only. Later models make the builders grow
    // past the reservation, which is safe because reserving is only an optimisation.
    const std::int64_t hint = models.empty() ? 0 : atom_count(models[0]);
    arrow::StringBuilder sid, chain, resname, icode, altloc, name, element;
    arrow::UInt32Builder model;
    arrow::Int64Builder resser, atomser;
    arrow::DoubleBuilder x, y, z, bfac, occ;
    arrow::BooleanBuilder het, backbone;
    // These are per-row byte estimates for reserving string data. With 1000 atoms, atom names
    // reserve 4000 bytes. structure_id is reserved at its exact length per row because every row
    // repeats it.
    const std::pair<arrow::StringBuilder*, int> texts[] = {
        {&sid, static_cast<int>(structure_id.size())}, {&chain, 1}, {&resname, 3}, {&icode, 1},
        {&altloc, 1}, {&name, 4}, {&element, 2}};
    for (const auto& [b, bytes] : texts) {
        CC_TRY(b->Reserve(hint));
        CC_TRY(b->ReserveData(hint * bytes));
    }
    for (auto* b : {&x, &y, &z, &bfac, &occ}) CC_TRY(b->Reserve(hint));
    CC_TRY(model.Reserve(hint));
    CC_TRY(resser.Reserve(hint));
    CC_TRY(atomser.Reserve(hint));
    CC_TRY(het.Reserve(hint));
    CC_TRY(backbone.Reserve(hint));

    // m advances once per model even when a model adds no rows, so the model column holds the
    // model's position in the vector.
    std::uint32_t m = 0;
    for (const auto& mdl : models) {
        for (const auto& ch : mdl.chains) {
            for (const auto& res : ch.residues) {
                const std::string* rname = residue_label(res);
                // Residues without conformers have no label and produce no rows.
                if (!rname) continue;
                for (const auto& conf : res.conformers) {
                    for (const auto& a : conf.atoms) {
                        CC_TRY(sid.Append(structure_id.data(), static_cast<int>(structure_id.size())));
                        CC_TRY(model.Append(m));
                        CC_TRY(chain.Append(ch.id));
                        CC_TRY(resname.Append(*rname));
                        CC_TRY(resser.Append(res.serial_number));
                        // A missing insertion code becomes null. This needs the field to be
                        // nullable in atom_schema.
                        CC_TRY(res.insertion_code ? icode.Append(*res.insertion_code)
                                                  : icode.AppendNull());
                        CC_TRY(conf.alternative_location ? altloc.Append(*conf.alternative_location)
                                                         : altloc.AppendNull());
                        CC_TRY(name.Append(a.name));
                        CC_TRY(atomser.Append(static_cast<std::int64_t>(a.serial_number)));
                        // An empty element symbol becomes null rather than an empty string.
                        std::string_view sym = a.element_symbol();
                        CC_TRY(sym.empty() ? element.AppendNull()
                                           : element.Append(sym.data(), static_cast<int>(sym.size())));
                        CC_TRY(x.Append(a.x));
                        CC_TRY(y.Append(a.y));
                        CC_TRY(z.Append(a.z));
                        CC_TRY(bfac.Append(a.b_factor));
                        CC_TRY(occ.Append(a.occupancy));
                        CC_TRY(het.Append(a.hetero));
                        // is_backbone is derived from the atom name alone, not from residue type
                        // or hetero status.
                        CC_TRY(backbone.Append(is_backbone_name(a.name)));
                    }
                }
            }
        }
        ++m;
    }
    // RecordBatch::Make takes columns by position, so this order must stay identical to the field
    // order of atom_schema.
    arrow::ArrayBuilder* order[] = {&sid,     &model, &chain, &resname, &resser, &icode,
                                    &altloc,  &name,  &atomser, &element, &x,   &y,
                                    &z,       &bfac,  &occ,   &het,     &backbone};
    std::vector<std::shared_ptr<arrow::Array>> columns(17);
    for (std::size_t i = 0; i < 17; ++i) CC_TRY(order[i]->Finish(&columns[i]));
    // Every builder received one append per atom, so the first column's length is the row count of
    // all of them.
    std::int64_t rows = columns[0]->length();
    return wrap(arrow::RecordBatch::Make(atom_schema(), rows, std::move(columns)));
}

// ---- typed views -----------------------------------------------------------------------

Error missing_column(const arrow::RecordBatch& b, const char* name) {
    // The message lists the columns actually present. Columns named a and b give ["a", "b"].
    std::string got = "[";
    for (int i = 0; i < b.num_columns(); ++i) {
        if (i) got += ", ";
        got += "\"" + b.schema()->field(i)->name() + "\"";
    }
    got += "]";
    return Error{"Missing column '" + std::string(name) +
                     "' \xE2\x80\x94 expected atom schema (got columns: " + got + ")",
                 false};
}

// Type mismatches set invalid_input, unlike a missing column, so the caller treats them as refused
// input.
Error wrong_type(const char* name, const arrow::DataType& got, const char* expected) {
    return Error{"Column '" + std::string(name) + "' has type " + got.ToString() +
                     ", expected " + expected,
                 true};
}

template <class ArrayT>
void set_validity(const ArrayT& a, const std::uint8_t*& validity, std::int64_t& bit_offset) {
    // With no nulls the bitmap pointer is left null, meaning every slot is valid. bit_offset
    // carries the array's slice offset so bit lookups start at the right row.
    validity = a.null_count() > 0 ? a.null_bitmap_data() : nullptr;
    bit_offset = a.offset();
}

std::optional<Error> text_view(const arrow::Array& a, const char* name, detail::TextColumn& out) {
    // Only the 32-bit-offset STRING type is accepted, so large_string columns are rejected as the
    // wrong type.
    if (a.type_id() != arrow::Type::STRING) return wrong_type(name, *a.type(), "a string array (utf8)");
    const auto& s = static_cast<const arrow::StringArray&>(a);
    out.present = true;
    // The view points straight into Arrow's buffers, so it is usable only while the batch that
    // owns them is alive.
    out.offsets = s.raw_value_offsets();
    out.data = reinterpret_cast<const char*>(s.raw_data());
    set_validity(s, out.validity, out.bit_offset);
    return std::nullopt;
}

template <class ArrowT, class T>
std::optional<Error> value_view(const arrow::Array& a, const char* name, const char* expected,
                                detail::ValueColumn<T>& out) {
    // The Arrow type id must match exactly. An int32 column offered for an int64 field is refused,
    // not widened.
    if (a.type_id() != ArrowT::type_id) return wrong_type(name, *a.type(), expected);
    const auto& n = static_cast<const arrow::NumericArray<ArrowT>&>(a);
    out.values = n.raw_values();
    set_validity(n, out.validity, out.bit_offset);
    return std::nullopt;
}

Result<detail::AtomColumns> atom_columns(const arrow::RecordBatch& b) {
    detail::AtomColumns c;
    c.rows = b.num_rows();
    const char* names[] = {"structure_id", "model",     "chain_id",    "residue_name",
                           "residue_serial", "insertion_code", "conformer_id", "atom_name",
                           "atom_serial", "element",   "x",           "y",
                           "z",            "b_factor",  "occupancy",   "is_hetero"};
    // Slots for absent optional columns stay null, and the text loop below skips them.
    std::shared_ptr<arrow::Array> cols[16];
    // There are 16 names and is_backbone is not one of them, so a table without that column is
    // still read.
    for (int i = 0; i < 16; ++i) {
        int at = b.schema()->GetFieldIndex(names[i]);
        // Indices 5 and 6 are insertion_code and conformer_id, the only columns allowed to be
        // missing.
        bool optional = i == 5 || i == 6;
        if (at < 0) {
            if (optional) continue;
            return missing_column(b, names[i]);
        }
        cols[i] = b.column(at);
    }
    // nullptr entries sit at the numeric columns (model, residue_serial, atom_serial), keeping
    // indices aligned with names.
    detail::TextColumn* texts[] = {&c.structure_id, nullptr, &c.chain_id, &c.residue_name,
                                   nullptr, &c.insertion_code, &c.conformer_id, &c.atom_name,
                                   nullptr, &c.element};
    for (int i = 0; i < 10; ++i)
        if (texts[i] && cols[i])
            if (auto e = text_view(*cols[i], names[i], *texts[i])) return std::move(*e);
    // cols[1], cols[4], cols[8] and cols[10] to cols[15] are required columns, so the
    // missing-column check above guarantees they are non-null.
    if (auto e = value_view<arrow::UInt32Type>(*cols[1], "model", "uint32", c.model)) return *e;
    if (auto e = value_view<arrow::Int64Type>(*cols[4], "residue_serial", "int64", c.residue_serial))
        return *e;
    if (auto e = value_view<arrow::Int64Type>(*cols[8], "atom_serial", "int64", c.atom_serial))
        return *e;
    detail::ValueColumn<double>* reals[] = {&c.x, &c.y, &c.z, &c.b_factor, &c.occupancy};
    // cols[10] to cols[14] line up with x, y, z, b_factor and occupancy in both names and reals.
    for (int i = 0; i < 5; ++i)
        if (auto e = value_view<arrow::DoubleType>(*cols[10 + i], names[10 + i], "double", *reals[i]))
            return *e;
    const arrow::Array& het = *cols[15];
    if (het.type_id() != arrow::Type::BOOL) return wrong_type("is_hetero", *het.type(), "bool");
    const auto& hb = static_cast<const arrow::BooleanArray&>(het);
    // Boolean values are bit-packed. bits points to the value bitmap, read with the same
    // bit_offset as validity.
    c.is_hetero.bits = hb.values()->data();
    set_validity(hb, c.is_hetero.validity, c.is_hetero.bit_offset);
    return c;
}

Result<Batch> join(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
    // A single batch is wrapped without copying. Several are concatenated into new buffers.
    if (batches.size() == 1) return wrap(batches[0]);
    auto joined = arrow::ConcatenateRecordBatches(batches);
    if (!joined.ok()) return library_error(joined.status());
    return wrap(*joined);
}

// An in-memory sink that puts 58 zero bytes after the file magic, so the first message starts
// at byte 64 like every 64-byte-aligned buffer after it. The file writer counts positions
// itself from the first Tell() and pads the 6-byte magic to 8, so the sink starts its count at
// 56 and swallows those 2 padding bytes: the writer's positions (and the footer's block
// offsets) then equal the real offsets in the bytes.
class MagicPaddedSink : public arrow::io::OutputStream {
public:
    // A private constructor plus this factory means a sink always wraps a successfully created
    // buffer stream.
    static arrow::Result<std::shared_ptr<MagicPaddedSink>> Make() {
        auto inner = arrow::io::BufferOutputStream::Create();
        if (!inner.ok()) return inner.status();
        return std::shared_ptr<MagicPaddedSink>(new MagicPaddedSink(*inner));
    }
    arrow::Status Write(const void* data, std::int64_t n) override {
        // The first write must be exactly the 6-byte magic. Anything else means the writer's call
        // pattern differs from what the padding scheme assumes.
        if (state_ == State::Fresh) {
            if (n != 6 || std::memcmp(data, "ARROW1", 6) != 0)
                return arrow::Status::Invalid("IPC file must begin with its magic");
            // 6 magic bytes plus 58 zeros make 64, so the stream body begins at a 64-byte
            // boundary.
            static const std::uint8_t zeros[58] = {};
            ARROW_RETURN_NOT_OK(inner_->Write(data, n));
            ARROW_RETURN_NOT_OK(inner_->Write(zeros, sizeof zeros));
            state_ = State::AfterMagic;
            return arrow::Status::OK();
        }
        if (state_ == State::AfterMagic) {
            state_ = State::Body;
            // The writer believes it is at 62 (56 + 6) and pads 2 bytes to reach 64. Those bytes
            // are dropped because the 58 zeros already cover them.
            if (n == 2) return arrow::Status::OK();
            return arrow::Status::Invalid("unexpected padding after the IPC magic");
        }
        // After the magic and padding, writes pass through, and inner_->Tell() now matches the
        // writer's own count.
        return inner_->Write(data, n);
    }
    arrow::Status Close() override { return inner_->Close(); }
    bool closed() const override { return inner_->closed(); }
    arrow::Result<std::int64_t> Tell() const override {
        // Starting at 56 makes the writer's count reach 64 after magic and padding, the real
        // offset of the first message.
        if (state_ == State::Fresh) return std::int64_t{56};
        return inner_->Tell();
    }
    // Finish is not part of OutputStream. It is called after the IPC writer closes to take the
    // finished buffer.
    arrow::Result<std::shared_ptr<arrow::Buffer>> Finish() { return inner_->Finish(); }

private:
    enum class State { Fresh, AfterMagic, Body };
    explicit MagicPaddedSink(std::shared_ptr<arrow::io::BufferOutputStream> inner)
        : inner_(std::move(inner)) {}
    std::shared_ptr<arrow::io::BufferOutputStream> inner_;
    State state_ = State::Fresh;
};

// ---- files -----------------------------------------------------------------------------

std::string os_error(const std::string& what, const std::string& path) {
    // errno is read when this is called, so callers must set it first, as write_parquet_file does
    // from the replace outcome.
    return what + " '" + path + "': " + std::strerror(errno);
}

Result<std::monostate> write_parquet_to(const std::shared_ptr<arrow::io::OutputStream>& sink,
                                        const arrow::RecordBatch& batch) {
    // ZSTD at level 1 favours write speed over compression ratio.
    auto props = parquet::WriterProperties::Builder()
                     .compression(parquet::Compression::ZSTD)
                     ->compression_level(1)
                     ->build();
    // The Arrow schema goes into the footer, so Arrow readers get the exact column types back.
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    auto writer = parquet::arrow::FileWriter::Open(*batch.schema(), arrow::default_memory_pool(),
                                                   sink, props, arrow_props);
    if (!writer.ok()) return library_error(writer.status());
    // An empty batch writes no row group. Close still writes the footer with the schema.
    if (batch.num_rows() > 0) CC_TRY((*writer)->WriteRecordBatch(batch));
    CC_TRY((*writer)->Close());
    return std::monostate{};
}

}  // namespace

// ---- public operations -----------------------------------------------------------------

Result<Batch> structures_to_batch(const std::vector<brelix::Model>& models,
                                  std::string_view structure_id) {
    return guarded<Batch>([&] { return build_atom_batch(models, structure_id); });
}

Result<Batch> structure_summary_batch(const std::vector<brelix::Model>& models,
                                      std::string_view structure_id) {
    // With no models every count is 0 and chains is an empty string, still giving one row.
    return guarded<Batch>([&]() -> Result<Batch> {
        std::int64_t atoms = 0, residues = 0;
        std::uint32_t chains = 0;
        std::string ids;
        if (!models.empty()) {
            const brelix::Model& m = models[0];
            chains = static_cast<std::uint32_t>(m.chains.size());
            atoms = atom_count(m);
            // Chain ids are joined with commas and no spaces, so chains A and B give "A,B".
            for (std::size_t i = 0; i < m.chains.size(); ++i) {
                // Residues are counted by vector size, including residues without conformers that
                // the atom batch skips.
                residues += static_cast<std::int64_t>(m.chains[i].residues.size());
                if (i) ids += ',';
                ids += m.chains[i].id;
            }
        }
        arrow::StringBuilder sid, chain_ids;
        arrow::Int64Builder atom_b, res_b;
        arrow::UInt32Builder chain_b, model_b;
        CC_TRY(sid.Append(structure_id.data(), static_cast<int>(structure_id.size())));
        CC_TRY(atom_b.Append(atoms));
        CC_TRY(res_b.Append(residues));
        CC_TRY(chain_b.Append(chains));
        // model_count counts every model, while the other counts describe only the first one.
        CC_TRY(model_b.Append(static_cast<std::uint32_t>(models.size())));
        CC_TRY(chain_ids.Append(ids));
        arrow::ArrayBuilder* order[] = {&sid, &atom_b, &res_b, &chain_b, &model_b, &chain_ids};
        std::vector<std::shared_ptr<arrow::Array>> columns(6);
        for (std::size_t i = 0; i < 6; ++i) CC_TRY(order[i]->Finish(&columns[i]));
        return wrap(arrow::RecordBatch::Make(summary_schema(), 1, std::move(columns)));
    });
}

Result<Bytes> batch_to_ipc_bytes(const Batch& batch) {
    return guarded<Bytes>([&]() -> Result<Bytes> {
        const arrow::RecordBatch& b = *batch.impl().batch;
        auto sink = MagicPaddedSink::Make();
        if (!sink.ok()) return library_error(sink.status());
        auto options = arrow::ipc::IpcWriteOptions::Defaults();
        // 64-byte alignment pairs with MagicPaddedSink so every buffer in the file starts on a
        // 64-byte boundary.
        options.alignment = 64;
        auto writer = arrow::ipc::MakeFileWriter(*sink, b.schema(), options);
        if (!writer.ok()) return library_error(writer.status());
        CC_TRY((*writer)->WriteRecordBatch(b));
        CC_TRY((*writer)->Close());
        // The buffer is taken only after the writer's Close has written the footer and trailing
        // magic.
        auto buffer = (*sink)->Finish();
        if (!buffer.ok()) return library_error(buffer.status());
        std::shared_ptr<arrow::Buffer> buf = *buffer;
        // The Arrow buffer is kept as the owner, so the returned pointer stays valid for as long
        // as the Bytes object lives.
        return Bytes(buf, buf->data(), static_cast<std::size_t>(buf->size()));
    });
}

Result<Batch> ipc_bytes_to_batch(const std::uint8_t* data, std::size_t size) {
    return guarded<Batch>([&]() -> Result<Batch> {
        // This Buffer does not own data, so nothing is copied.
        auto buffer = std::make_shared<arrow::Buffer>(data, static_cast<std::int64_t>(size));
        auto input = std::make_shared<arrow::io::BufferReader>(buffer);
        auto reader = arrow::ipc::RecordBatchFileReader::Open(input);
        if (!reader.ok()) return library_error(reader.status());
        int n = (*reader)->num_record_batches();
        // An IPC file with no batches is reported as invalid input, not as a library failure.
        if (n == 0) return Error{"No record batches in IPC data", true};
        std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
        batches.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            auto b = (*reader)->ReadRecordBatch(i);
            if (!b.ok()) return library_error(b.status());
            batches.push_back(*b);
        }
        return join(batches);
    });
}

Result<StructureList> batch_to_structures(const Batch& batch) {
    return guarded<StructureList>([&]() -> Result<StructureList> {
        const arrow::RecordBatch& b = *batch.impl().batch;
        // An empty table returns no structures before any column checks, so its schema is never
        // inspected.
        if (b.num_rows() == 0) return StructureList{};
        // Names and types are checked first, so schema problems are reported with their own
        // messages before full validation runs.
        auto cols = atom_columns(b);
        if (!ok(cols)) return std::get<Error>(std::move(cols));
        // Offsets, lengths and UTF-8 of a table from outside are checked before any slot is read.
        CC_TRY(b.ValidateFull());
        return detail::build_structures(std::get<0>(cols));
    });
}

Result<std::monostate> write_parquet_file(const std::string& path, const Batch& batch) {
    return guarded<std::monostate>([&]() -> Result<std::monostate> {
        const arrow::RecordBatch& b = *batch.impl().batch;
        std::optional<Error> failure;
        const brelix::ReplaceOutcome outcome = brelix::replace_file(path, [&](int fd) {
            // The stream closes what it is given, so it gets its own descriptor.
            const int own = ::dup(fd);
            // A failed dup leaves failure empty, so the error text below comes from the replace
            // outcome.
            if (own < 0) return false;
            auto out = arrow::io::FileOutputStream::Open(own);
            if (!out.ok()) {
                ::close(own);
                failure = library_error(out.status());
                return false;
            }
            auto written = write_parquet_to(*out, b);
            // The stream is closed even after a failed write. A write error takes precedence over
            // a close error.
            arrow::Status closed = (*out)->Close();
            if (!ok(written)) failure = std::get<Error>(std::move(written));
            else if (!closed.ok()) failure = library_error(closed);
            errno = EIO;
            return !failure;
        });
        if (outcome.ok()) return std::monostate{};
        // A library error recorded inside the callback is reported instead of the generic OS
        // message.
        if (failure) return std::move(*failure);
        errno = outcome.error;
        // Failing to open is reported as "Could not create", and any later failure as "Could not
        // write", each with the strerror text of the outcome's error.
        return Error{os_error(outcome.status == brelix::ReplaceOutcome::CannotOpen
                                  ? "Could not create" : "Could not write", path),
                     false};
    });
}

Result<Batch> read_parquet_file(const std::string& path) {
    return guarded<Batch>([&]() -> Result<Batch> {
        auto file = arrow::io::ReadableFile::Open(path);
        // A missing or unreadable file comes back as a library error, not as invalid input.
        if (!file.ok()) return library_error(file.status());
        parquet::arrow::FileReaderBuilder builder;
        CC_TRY(builder.Open(*file));
        auto reader = builder.Build();
        if (!reader.ok()) return library_error(reader.status());
        // The whole file in one read, joined once: reading small batches and concatenating
        // them gives the same table at several times the cost.
        auto read = (*reader)->ReadTable();
        if (!read.ok()) return library_error(read.status());
        std::shared_ptr<arrow::Table> table = *read;
        // An empty Parquet file is an error here, unlike an empty batch passed to
        // batch_to_structures.
        if (table->num_rows() == 0) return Error{"Parquet file contains no rows", false};
        // Chunks from different row groups are merged into one contiguous batch, so later column
        // views see single buffers.
        auto joined = table->CombineChunksToBatch();
        if (!joined.ok()) return library_error(joined.status());
        return wrap(*joined);
    });
}
}  // namespace columnar
