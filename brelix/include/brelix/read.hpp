// Reading structure files: the settings of one read, the read result and the entry points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brelix/model.hpp"
#include "diagnostics/error.hpp"

namespace brelix {

enum class Format : std::uint8_t { Pdb = 0, Mmcif = 1, Auto = 2 };
enum class StrictnessLevel : std::uint8_t { Strict = 0, Medium = 1, Loose = 2 };

struct ReadOptions {
    bool read_hetatm = true;
    bool read_atom = true;
    bool read_header = true;
    bool read_remark = true;
    bool read_anisou = true;
    bool read_cryst1 = true;
    bool read_scale1 = true, read_scale2 = true, read_scale3 = true;
    bool read_origx1 = true, read_origx2 = true, read_origx3 = true;
    bool read_mtrix1 = true, read_mtrix2 = true, read_mtrix3 = true;
    bool read_model = true;
    bool read_master = true;
    bool read_dbref = true;
    bool read_dbref1 = true;
    bool read_dbref2 = true;
    bool read_seqres = true;
    bool read_seqadv = true;
    bool read_modres = true;
    bool read_ssbond = true;
    bool decompress = false;
    bool discard_hydrogens = false;
    bool only_first_model = false;
    bool only_atomic_coords = false;
    Format format = Format::Auto;
    StrictnessLevel level = StrictnessLevel::Loose;

    // The settings the Python layer uses for every load: everything but CRYST1 and MASTER.
    static ReadOptions python_defaults(Format format) {
        ReadOptions o;
        o.read_cryst1 = false;
        o.read_master = false;
        o.format = format;
        return o;
    }
};

// Success: the structure and its non-fatal errors; failure: the non-empty error list.
struct ReadSuccess {
    PDB pdb;
    diagnostics::ErrorList warnings;
};
using ReadResult = std::variant<ReadSuccess, diagnostics::ErrorList>;

inline bool read_ok(const ReadResult& r) { return r.index() == 0; }

// (format, gzip) from the file name, or none.
std::optional<std::pair<Format, bool>> extension_format(std::string_view path);

ReadResult open_by_extension(const std::string& path, const ReadOptions& options);
ReadResult read_with_options(const std::string& path, const ReadOptions& options);
ReadResult open_pdb(const std::string& path, const ReadOptions& options);
ReadResult open_mmcif(const std::string& path, const ReadOptions& options);
// Readers over text already in memory (the whole file content). `source_name` names the
// source in error contexts (none for compressed input).
ReadResult read_pdb_text(std::string_view text, std::optional<std::string> source_name,
                         const ReadOptions& options);
ReadResult read_mmcif_text(std::string_view text, const ReadOptions& options);

// End of every read.
void merge_unlabelled_conformers(std::vector<Model>& models, diagnostics::ErrorList& errors);
diagnostics::ErrorList validate(const std::vector<Model>& models);
ReadResult apply_strictness(PDB pdb, diagnostics::ErrorList errors, StrictnessLevel level);

}  // namespace brelix
