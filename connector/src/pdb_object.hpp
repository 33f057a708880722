// PyPDB: one structure with its parse warnings and an access counter (0 free, n > 0 shared,
// -1 exclusive). Functions hold a PdbRef (shared) or PdbMut (exclusive) for the whole call,
// also while the interpreter lock is released.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "brelix/model.hpp"
#include "frame.hpp"

namespace cc {

struct PdbHolder {
    std::atomic<std::int64_t> access{0};
    brelix::PDB pdb;
    std::vector<std::string> warnings;

    PdbHolder(brelix::PDB p, std::vector<std::string> w)
        : pdb(std::move(p)), warnings(std::move(w)) {}
};

PyTypeObject* pypdb_type();
bool is_pypdb(PyObject* o);
// A new PyPDB owning the structure and the warning texts.
Ref new_pypdb(brelix::PDB pdb, std::vector<std::string> warnings);
PdbHolder& pdb_holder(PyObject* o);

// Shared access; releases on destruction.
class PdbRef {
public:
    PdbRef() = default;
    // Raises "'{}' object cannot be converted to 'PyPDB'" (TypeError) or
    // "Already mutably borrowed" (RuntimeError).
    static PdbRef take(PyObject* o);
    PdbRef(PdbRef&& o) noexcept : obj_(std::move(o.obj_)), h_(o.h_) { o.h_ = nullptr; }
    PdbRef& operator=(PdbRef&& o) noexcept {
        if (this != &o) {
            release();
            obj_ = std::move(o.obj_);
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    ~PdbRef() { release(); }
    const brelix::PDB& pdb() const { return h_->pdb; }
    const brelix::PDB* operator->() const { return &h_->pdb; }
    const brelix::PDB& operator*() const { return h_->pdb; }
    const std::vector<std::string>& warnings() const { return h_->warnings; }
    PyObject* object() const { return obj_.get(); }
    void release() {
        if (h_) h_->access.fetch_sub(1);
        h_ = nullptr;
        obj_ = Ref();
    }

private:
    Ref obj_;
    PdbHolder* h_ = nullptr;
};

// Exclusive access; releases on destruction.
class PdbMut {
public:
    PdbMut() = default;
    // Raises the conversion TypeError or "Already borrowed" (RuntimeError).
    static PdbMut take(PyObject* o);
    PdbMut(PdbMut&& o) noexcept : obj_(std::move(o.obj_)), h_(o.h_) { o.h_ = nullptr; }
    PdbMut& operator=(PdbMut&& o) noexcept {
        if (this != &o) {
            release();
            obj_ = std::move(o.obj_);
            h_ = o.h_;
            o.h_ = nullptr;
        }
        return *this;
    }
    ~PdbMut() { release(); }
    brelix::PDB& pdb() const { return h_->pdb; }
    brelix::PDB* operator->() const { return &h_->pdb; }
    brelix::PDB& operator*() const { return h_->pdb; }
    PyObject* object() const { return obj_.get(); }
    void release() {
        if (h_) h_->access.store(0);
        h_ = nullptr;
        obj_ = Ref();
    }

private:
    Ref obj_;
    PdbHolder* h_ = nullptr;
};

// Argument i of a call as a PyPDB with shared / exclusive access.
inline PdbRef pdb_arg(Call& c, int i) {
    return c.convert(i, [](PyObject* o) { return PdbRef::take(o); });
}
inline PdbMut pdb_mut_arg(Call& c, int i) {
    return c.convert(i, [](PyObject* o) { return PdbMut::take(o); });
}

}  // namespace cc
