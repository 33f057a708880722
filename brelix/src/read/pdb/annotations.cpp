// Sequence and annotation records: collection now, the end steps are still to come.
#include "read/pdb/annotations.hpp"

namespace brelix::pdb {

namespace {
template <class T>
bool take(std::vector<Collected<T>>& into, LexItem& item, diagnostics::ErrorContext& context,
          std::size_t line_index) {
    if (T* v = std::get_if<T>(&item)) {
        into.push_back(Collected<T>{std::move(*v), std::move(context), line_index});
        return true;
    }
    return false;
}
}  // namespace

void Annotations::collect(LexItem&& item, diagnostics::ErrorContext context,
                          std::size_t line_index, diagnostics::ErrorList&) {
    take(dbref_, item, context, line_index) || take(dbref1_, item, context, line_index) ||
        take(dbref2_, item, context, line_index) || take(seqadv_, item, context, line_index) ||
        take(seqres_, item, context, line_index) || take(modres_, item, context, line_index) ||
        take(ssbond_, item, context, line_index);
}

void Annotations::assign_database_references(PDB&, diagnostics::ErrorList&) {}

void Annotations::apply(PDB&, const diagnostics::ErrorContext&, diagnostics::ErrorList&) {}

}  // namespace brelix::pdb
