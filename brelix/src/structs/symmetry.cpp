// Placeholder space-group tables.
#include "brelix/model.hpp"

namespace brelix {

std::optional<Symmetry> symmetry_from_symbol(std::string_view) { return std::nullopt; }
std::optional<Symmetry> symmetry_from_index(std::uint64_t index) {
    if (index < 1 || index > 230) return std::nullopt;
    return Symmetry{index};
}
std::string_view symmetry_symbol(Symmetry) { return {}; }
std::string_view symmetry_hall_symbol(Symmetry) { return {}; }
std::size_t symmetry_z(Symmetry) { return 1; }
const std::vector<TransformationMatrix>& symmetry_operations(Symmetry) {
    static const std::vector<TransformationMatrix> none;
    return none;
}

}  // namespace brelix
