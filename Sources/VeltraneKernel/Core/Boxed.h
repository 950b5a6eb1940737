#pragma once
// A value behind shared, reference-counted storage with copy-on-write: copies of a box share one
// storage until one of them is changed. The count changes atomically, so boxes sharing a storage may
// be copied, read and released on different threads; one box must not be written from two threads.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "VeltraneKernel/JSON/JSONCoding.h"

namespace VeltraneKernel {

template <class Value>
class Boxed {
public:
    Boxed(Value value) : storage_(std::make_shared<Storage>(std::move(value))) {}

    // A copy of the stored value.
    Value wrappedValue() const { return storage_->value; }

    // Replaces the value in place when the storage is held alone, else moves to a new storage.
    void setWrappedValue(Value value) {
        if (storage_.use_count() == 1)
            storage_->value = std::move(value);
        else
            storage_ = std::make_shared<Storage>(std::move(value));
    }

    // Copies the value out, lets the change run and writes the result back, also when the change
    // throws part-way.
    template <class F>
    void modify(F&& change) {
        Value copy = storage_->value;
        struct WriteBack {
            Boxed& box;
            Value& value;
            ~WriteBack() { box.setWrappedValue(std::move(value)); }
        } writeBack{*this, copy};
        std::invoke(std::forward<F>(change), copy);
    }

    // Reads one member (a pointer to member or any projection); never detaches.
    template <class Path>
    decltype(auto) value(Path&& path) const {
        return std::invoke(std::forward<Path>(path), std::as_const(storage_->value));
    }

    // Writes one member selected by a pointer to member (or a projection returning a reference),
    // copying the whole value into storage of its own first when shared.
    template <class Path, class Member>
    void set(Member&& member, Path&& path) {
        makeUnique();
        std::invoke(std::forward<Path>(path), storage_->value) = std::forward<Member>(member);
    }

    // Gives the function the stored value to change in place, after making the storage unique.
    template <class F>
    decltype(auto) update(F&& change) {
        makeUnique();
        return std::invoke(std::forward<F>(change), storage_->value);
    }

    bool sharesStorage(const Boxed& other) const { return storage_ == other.storage_; }

    // Same storage is equal without comparing; otherwise the values decide.
    friend bool operator==(const Boxed& a, const Boxed& b)
        requires std::equality_comparable<Value>
    {
        return a.sharesStorage(b) || a.storage_->value == b.storage_->value;
    }

    // JSON: exactly the value's own form.
    static Boxed decode(const JSONNode& node) { return Boxed(JSONCoding<Value>::decode(node)); }
    void encode(JSONWriter& writer) const { JSONCoding<Value>::encode(storage_->value, writer); }

private:
    struct Storage {
        explicit Storage(Value v) : value(std::move(v)) {}
        Value value;
    };
    std::shared_ptr<Storage> storage_;

    void makeUnique() {
        if (storage_.use_count() != 1) storage_ = std::make_shared<Storage>(storage_->value);
    }

    friend struct std::hash<Boxed<Value>>;
};

}  // namespace VeltraneKernel

template <class Value>
struct std::hash<VeltraneKernel::Boxed<Value>> {
    std::size_t operator()(const VeltraneKernel::Boxed<Value>& box) const {
        return std::hash<Value>{}(box.storage_->value);
    }
};
