// Mesh and charge files: OFF, HMO, PQR and MSMS readers and the OFF writer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "electrostatics/config.hpp"
#include "electrostatics/panels.hpp"

namespace es {

struct FileError {
    enum class Kind { NotFound, InvalidData, Other };
    Kind kind;
    std::string message;
};

struct MeshData {
    std::vector<Vec3> vertices;
    std::vector<Triangle> triangles;
};
struct HmoData {
    MeshData mesh;
    std::vector<PointCharge> charges;
};

std::variant<MeshData, FileError> read_off(const std::string& path);
std::variant<HmoData, FileError> read_hmo(const std::string& path);
std::variant<std::vector<PointCharge>, FileError> read_pqr(const std::string& path);
std::variant<MeshData, FileError> read_msms(const std::string& vert_path, const std::string& face_path);

// Vertices and triangles are checked by the caller.
std::optional<FileError> write_off(const std::string& path, const std::vector<Vec3>& vertices,
                                   const std::vector<std::array<std::uint64_t, 3>>& triangles);

}  // namespace es
