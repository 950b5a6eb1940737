// Declarative tensor tables: a family lists its weights once (name pattern,
// shape from hyper-parameters, allowed types, optional flag, where the tensor
// goes) and everything that needs the catalogue reads that list: the binder
// below, the legacy-file readers (by the alias names), the fixture writers,
// the graph tests and the benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "ravlin.h"

namespace ravlin::weights {

// An extent: dims[sym] * mul / div + add, or the constant `add` when sym < 0.
struct Extent {
    int8_t sym = -1;
    int32_t mul = 1;
    int32_t div = 1;
    int32_t add = 0;
};
constexpr Extent dim(int sym, int mul = 1, int div = 1, int add = 0) {
    return Extent{static_cast<int8_t>(sym), mul, div, add};
}
constexpr Extent fixed(int value) { return Extent{-1, 1, 1, value}; }

// Allowed types: F32 only (norms, biases, tables), F32 or F16 (convolution
// kernels), or the matrix types the families multiply with.
enum class Kinds : uint8_t { f32, kernel, matrix };
const std::vector<ggml_type>& types_of(Kinds kinds);

// The values a test fixture gives the tensor: random matrix or kernel
// weights, norm scales (1) and shifts (0), small biases, position tables, or
// values the fixture writes itself (front-end tables).
enum class Fill : uint8_t { matrix, kernel, ones, zeros, bias, table, given };

// Values of a family's named dimensions for one block (index -1: outside the blocks).
using Dims = std::array<int64_t, 32>;

template <class W>
struct TensorSpec {
    const char* name;             // GGUF name; "%d" stands for the block index
    std::array<Extent, 4> shape;  // the first n_dims are used
    int n_dims;
    Kinds kinds;
    Fill fill;
    ggml_tensor*& (*slot)(W& weights, int block);
    bool optional = false;
    const char* alias = nullptr;  // the name in legacy files ("%d" likewise)
    int alias_dims = 0;           // > n_dims: legacy files store the values as [1, ..., extents]
    int8_t when = -1;             // dims symbol: the tensor exists only where that dimension is not 0
    // Stored with another rank than n_dims: bound as [1, extents...] of `lift_kinds`
    // (pointwise convolutions kept either as matrices or as 1-wide kernels).
    bool lift = false;
    Kinds lift_kinds = Kinds::kernel;
    // The family's own lookup (its messages, its type rule) in place of
    // find_checked; null: none. `kinds` then only tells writers what to store.
    ggml_tensor* (*find)(ggml_context* ctx, const std::string& name, const std::vector<int64_t>& ne,
                         const char* tag) = nullptr;
    int16_t index_mul = 1;        // "%d" stands for block * index_mul + index_add
    int16_t index_add = 0;
};

// Tensors once (count_sym < 0 and count 1) or once per block.
template <class W>
struct TensorGroup {
    int count_sym = -1;  // dims symbol of the block count
    std::vector<TensorSpec<W>> specs;
    void (*resize)(W& weights, int n) = nullptr;  // makes room for n blocks
    int name_sym = -1;  // dims symbol whose per-block value replaces "%d" (default: the block index)
    // Its matrices multiply many rows at once (an encoder's blocks): they may
    // be widened at load to a type with faster kernels for that (`batched_matrices`).
    bool batched = false;
};

template <class W, class HP>
struct TensorTable {
    const char* tag;  // starts every message
    Dims (*dims)(const HP& hp, int block);
    std::vector<TensorGroup<W>> groups;
    // Entries whose tensors must all be stored in one type (ggml needs the
    // operands of some ops alike: the kernels of one convolution stack), each
    // set by name pattern ("%d": the entry in every block).
    std::vector<std::vector<const char*>> same_type = {};
};

// The extents of a shape for `dims` (n values).
std::vector<int64_t> extents(const std::array<Extent, 4>& shape, int n, const Dims& dims);
// `pattern` with its "%d" replaced by `block` (unchanged when block < 0).
std::string tensor_name(const char* pattern, int block);

// Calls fn(spec, name, extents, block) for every tensor of groups [first, last)
// in table order (tensors whose `when` dimension is 0 are left out).
template <class W, class HP, class Fn>
void for_each_tensor_in(const TensorTable<W, HP>& table, const HP& hp, size_t first, size_t last, Fn&& fn) {
    for (size_t gi = first; gi < last && gi < table.groups.size(); ++gi) {
        const TensorGroup<W>& g = table.groups[gi];
        const int n = g.count_sym < 0 ? 1 : static_cast<int>(table.dims(hp, -1)[static_cast<size_t>(g.count_sym)]);
        for (int b = 0; b < n; ++b) {
            const int block = g.count_sym < 0 ? -1 : b;
            const Dims d = table.dims(hp, block);
            for (const TensorSpec<W>& s : g.specs) {
                if (s.when >= 0 && d[static_cast<size_t>(s.when)] == 0) continue;
                const int number = block < 0          ? block
                                   : g.name_sym >= 0 ? static_cast<int>(d[static_cast<size_t>(g.name_sym)])
                                                     : block * s.index_mul + s.index_add;
                fn(s, tensor_name(s.name, number), extents(s.shape, s.n_dims, d), block);
            }
        }
    }
}

// Calls fn(spec, name, extents, block) for every tensor in table order.
template <class W, class HP, class Fn>
void for_each_tensor(const TensorTable<W, HP>& table, const HP& hp, Fn&& fn) {
    for_each_tensor_in(table, hp, 0, table.groups.size(), fn);
}

// The tensor `name` of `ctx` when one of `kinds` with exactly `ne`; null after
// a message naming what differs (or nothing for a missing optional tensor).
ggml_tensor* find_checked(ggml_context* ctx, const std::string& name, Kinds kinds, const std::vector<int64_t>& ne,
                          bool optional, const char* tag);
// `t` when its type is one of `kinds`; else null after "<tag>: tensor <name>
// has type <type>". The last check of a family's own lookup.
ggml_tensor* kinds_checked(ggml_tensor* t, Kinds kinds, const char* tag, const std::string& name);
// A family's lookup `F(ctx, name, ne, kinds)` as the `find` of table entries
// of kinds `K`.
template <ggml_tensor* (*F)(ggml_context*, const std::string&, const std::vector<int64_t>&, Kinds), Kinds K>
ggml_tensor* find_as(ggml_context* ctx, const std::string& name, const std::vector<int64_t>& ne, const char*) {
    return F(ctx, name, ne, K);
}
// The same for one table entry: a `lift` entry stored with another rank is
// checked as [1, ne...] of its `lift_kinds`.
ggml_tensor* find_spec(ggml_context* ctx, const std::string& name, Kinds kinds, const std::vector<int64_t>& ne,
                       bool optional, bool lift, Kinds lift_kinds, const char* tag);

// The bound matrices of the table's `batched` groups (from `w`, after binding).
template <class W, class HP>
std::vector<ggml_tensor*> batched_matrices(const TensorTable<W, HP>& table, const HP& hp, W& w) {
    std::vector<ggml_tensor*> out;
    for (size_t gi = 0; gi < table.groups.size(); ++gi) {
        if (!table.groups[gi].batched) continue;
        for_each_tensor_in(table, hp, gi, gi + 1,
                           [&](const TensorSpec<W>& s, const std::string&, const std::vector<int64_t>&, int block) {
                               if (s.kinds != Kinds::matrix) return;
                               if (ggml_tensor* t = s.slot(w, block)) out.push_back(t);
                           });
    }
    return out;
}

// Fills every slot of the table with make(spec, name, extents, block) (tests
// and benchmarks build their weights this way).
template <class W, class HP, class Make>
void make_tensors(const TensorTable<W, HP>& table, const HP& hp, W& w, Make&& make) {
    for (const TensorGroup<W>& g : table.groups)
        if (g.resize && g.count_sym >= 0)
            g.resize(w, static_cast<int>(table.dims(hp, -1)[static_cast<size_t>(g.count_sym)]));
    for_each_tensor(table, hp, [&](const TensorSpec<W>& s, const std::string& name, const std::vector<int64_t>& ne,
                                   int block) { s.slot(w, block) = make(s, name, ne, block); });
}

// The tensors `ctx` holds.
int64_t count_tensors(ggml_context* ctx);
// 0 when `blocks` blocks of `required` tensors each (the first named
// `pattern`) fit in the `held` tensors of the file; else 4, after a message
// starting with `tag` when `tag` is not null.
ravlin_status check_block_count(const char* tag, const char* pattern, int64_t blocks, int64_t required, int64_t held);

// False after "<tag>: tensor <name> has type <type>, but <other> has type <type>;
// they must be stored in one type" when the entry `pattern` belongs to a set of
// `sets` whose first tensor bound (kept in `first_of`, one per set) has
// another type than `t`; true otherwise.
bool same_type_checked(const char* tag, const std::vector<std::vector<const char*>>& sets, const char* pattern,
                       const ggml_tensor* t, std::vector<const ggml_tensor*>& first_of);

// Binds the tensors of groups [first, last) from `ctx` into `w`, each looked up
// as `prefix` + its name (no prefix when null); the groups' blocks are resized
// first, once their counts are known to fit in the tensors of `ctx`. 0, or 4
// after a message at the first tensor that is missing, of another type or of
// another shape, or at a block count the file cannot hold (after the tensors of
// the groups before it were found), or at a tensor of a `same_type` set stored
// in another type than the set's first tensor of these groups.
template <class W, class HP>
ravlin_status bind_groups(ggml_context* ctx, const TensorTable<W, HP>& table, const HP& hp, W& w, size_t first,
                          size_t last, const char* prefix = nullptr) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    const std::string pre = prefix ? prefix : "";
    auto lookup = [&](const TensorSpec<W>& s, const std::string& name, const std::vector<int64_t>& ne) {
        return s.find ? s.find(ctx, pre + name, ne, table.tag)
                      : find_spec(ctx, pre + name, s.kinds, ne, s.optional, s.lift, s.lift_kinds, table.tag);
    };
    const int64_t held = count_tensors(ctx);
    for (size_t gi = first; gi < last && gi < table.groups.size(); ++gi) {
        const TensorGroup<W>& g = table.groups[gi];
        if (g.count_sym < 0 || g.specs.empty()) continue;
        int64_t required = 0;
        for (const TensorSpec<W>& s : g.specs) required += !s.optional && s.when < 0;
        const int64_t n = table.dims(hp, -1)[static_cast<size_t>(g.count_sym)];
        if (check_block_count(nullptr, nullptr, n, required, held) == RAVLIN_OK) continue;
        // A file that lacks tensors of the groups before says so first, as a bind would.
        bool found = true;
        for_each_tensor_in(table, hp, first, gi,
                           [&](const TensorSpec<W>& s, const std::string& name, const std::vector<int64_t>& ne, int) {
                               if (found && !lookup(s, name, ne) && !s.optional) found = false;
                           });
        if (!found) return RAVLIN_ERR_GGUF_LOAD;
        return check_block_count(table.tag, g.specs.front().name, n, required, held);
    }
    for (size_t gi = first; gi < last && gi < table.groups.size(); ++gi) {
        const TensorGroup<W>& g = table.groups[gi];
        if (g.resize && g.count_sym >= 0)
            g.resize(w, static_cast<int>(table.dims(hp, -1)[static_cast<size_t>(g.count_sym)]));
    }
    bool ok = true;
    // Per set of table.same_type: the first tensor bound of it.
    std::vector<const ggml_tensor*> first_of(table.same_type.size(), nullptr);
    for_each_tensor_in(table, hp, first, last,
                       [&](const TensorSpec<W>& s, const std::string& name, const std::vector<int64_t>& ne, int block) {
                           if (!ok) return;
                           ggml_tensor* t = lookup(s, name, ne);
                           if (!t && !s.optional) ok = false;
                           s.slot(w, block) = t;
                           if (t && ok) ok = same_type_checked(table.tag, table.same_type, s.name, t, first_of);
                       });
    return ok ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD;
}

// Binds every tensor of the table from `ctx` into `w` (see bind_groups).
template <class W, class HP>
ravlin_status bind_tensors(ggml_context* ctx, const TensorTable<W, HP>& table, const HP& hp, W& w,
                           const char* prefix = nullptr) {
    return bind_groups(ctx, table, hp, w, 0, table.groups.size(), prefix);
}

// bind_tensors into a cleared `w`: 1 without a context.
template <class W, class HP>
ravlin_status bind_cleared(ggml_context* ctx, const TensorTable<W, HP>& table, const HP& hp, W& w) {
    if (!ctx) return RAVLIN_ERR_INVALID_ARGUMENT;
    w = W{};
    return bind_tensors(ctx, table, hp, w);
}

}  // namespace ravlin::weights

// A slot of a table entry: `member` of the weights record (an expression that
// may use `block`, the block index), e.g. RAVLIN_SLOT(WhisperWeights, dec_blocks[block].self_attn.q_w).
#define RAVLIN_SLOT(W, member) [](W & w, [[maybe_unused]] int block) -> ggml_tensor*& { return w.member; }
