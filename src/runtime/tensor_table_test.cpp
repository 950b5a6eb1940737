// Tensor tables: lifted and switched entries, block names, prefixed binding,
// block numbers spread over several tensors per block, and entries that must
// share a type.
#include "runtime/tensor_table.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/seams/test_files.h"

namespace ravlin::weights {
namespace {

// The weights record that the toy table binds into: two single slots and one slot per block. The
// vector must be resized before a block slot is taken, because a slot is a reference to one of its
// elements.
struct Toy {
    ggml_tensor* proj = nullptr;
    ggml_tensor* extra = nullptr;
    std::vector<ggml_tensor*> blocks;
};
struct ToyHp {
    int width = 4;
    bool extra = false;
    std::vector<int> ids;  // the blocks' names
};

// Indices into the Dims array. The table's extents, its `when` switch, its block count and its
// block names all refer to dimensions by these numbers.
enum : int { kW, kExtra, kBlocks, kId };

Dims toy_dims(const ToyHp& hp, int block) {
    Dims d{};
    d[kW] = hp.width, d[kExtra] = hp.extra, d[kBlocks] = static_cast<int64_t>(hp.ids.size());
    // The block count is ids.size(), so every block index the table walk passes is a valid index
    // here. For index -1 the entry stays 0.
    if (block >= 0) d[kId] = hp.ids[static_cast<size_t>(block)];
    return d;
}

// Builds two groups: one bound once, holding a liftable matrix and a switched bias, and one
// repeated per entry of ids.
TensorTable<Toy, ToyHp> toy_table() {
    using Spec = TensorSpec<Toy>;
    TensorTable<Toy, ToyHp> t{"toy", toy_dims, {}};
    Spec proj{"proj.weight", {dim(kW), fixed(3)}, 2, Kinds::matrix, Fill::matrix, RAVLIN_SLOT(Toy, proj)};
    proj.lift = true;  // a matrix, or the same values as a [1, in, out] kernel
    Spec extra{"extra.bias", {fixed(3)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(Toy, extra)};
    // The entry exists only where dims[kExtra] is not 0, that is when hp.extra is true. Otherwise
    // the walk skips it before any lookup.
    extra.when = kExtra;
    t.groups.push_back({-1, {proj, extra}});
    TensorGroup<Toy> blocks{kBlocks,
                            {Spec{"blk.%d.norm", {dim(kW)}, 1, Kinds::f32, Fill::ones,
                                  RAVLIN_SLOT(Toy, blocks[static_cast<size_t>(block)])}},
                            [](Toy& w, int n) { w.blocks.assign(static_cast<size_t>(n), nullptr); }};
    // The name takes its number from ids while the slot keeps the block index: with ids {7, 9},
    // block 0 is looked up as "blk.7.norm" and stored in blocks[0].
    blocks.name_sym = kId;
    t.groups.push_back(blocks);
    return t;
}

struct Stored {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
};

struct Bound {
    ravlin_status status;
    std::string error;
    Toy w;
};

// Plays the part of a weight file: it creates the stored tensors in a fresh context, binds the toy
// table from it and returns the status, the last error logged and the bound record.
Bound bind(const std::vector<Stored>& stored, const ToyHp& hp, const char* prefix = nullptr) {
    // The last field is no_alloc, so the context holds tensor metadata only. Binding looks at
    // names, types and extents and needs no data.
    ggml_init_params ip{64 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    for (const Stored& s : stored) {
        std::vector<int64_t> ne = s.ne;
        ggml_tensor* t = ggml_new_tensor(ctx, s.type, static_cast<int>(ne.size()), ne.data());
        ggml_set_name(t, s.name.c_str());
    }
    test_seams::LogCapture log;
    Bound b;
    b.status = bind_tensors(ctx, toy_table(), hp, b.w, prefix);
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) b.error = text;
    // The block slots are compared with the context here because ggml_free below releases the
    // tensors. After that the returned pointers may only be tested against null.
    for (ggml_tensor*& t : b.w.blocks) {
        if (t) {
            EXPECT_EQ(ggml_get_tensor(ctx, ggml_get_name(t)), t);
        }
    }
    ggml_free(ctx);
    return b;
}

TEST(TensorTable, PresenceLiftedRanksBlockNamesAndPrefixes) {
    const ToyHp two{4, false, {7, 9}};
    ToyHp with_extra = two;
    with_extra.extra = true;
    const std::vector<Stored> plain = {
        {"proj.weight", GGML_TYPE_F16, {4, 3}}, {"blk.7.norm", GGML_TYPE_F32, {4}}, {"blk.9.norm", GGML_TYPE_F32, {4}}};
    auto with = [&](std::vector<Stored> s, const Stored& more) {
        s.push_back(more);
        return s;
    };
    // Swaps the first entry of `plain`, which is proj.weight, so that entry has to stay in front.
    auto replaced = [&](const Stored& proj) {
        std::vector<Stored> s = plain;
        s[0] = proj;
        return s;
    };
    struct Case {
        const char* name;
        std::vector<Stored> stored;
        ToyHp hp;
        const char* prefix;
        std::string error;  // empty: binds
    };
    // The BF16 case fails because a lifted tensor is checked against the kernel types (F32, F16)
    // instead of the matrix types. The Q8_0 case uses a width of 32 since a row must fill whole
    // blocks of 32 values. In the last case 3 blocks exceed the 2 tensors held, yet the missing
    // proj.weight of the earlier group is reported first.
    const Case cases[] = {
        {"a 2-D matrix", plain, two, nullptr, ""},
        {"the same values as a 3-D kernel", replaced({"proj.weight", GGML_TYPE_F16, {1, 4, 3}}), two, nullptr, ""},
        {"a 2-D quantized matrix", replaced({"proj.weight", GGML_TYPE_Q8_0, {32, 3}}), ToyHp{32, false, {}}, nullptr,
         ""},
        {"a 3-D kernel of a matrix-only type", replaced({"proj.weight", GGML_TYPE_BF16, {1, 4, 3}}), two, nullptr,
         "toy: tensor \"proj.weight\" type mismatch"},
        {"a 3-D kernel of another width", replaced({"proj.weight", GGML_TYPE_F16, {1, 5, 3}}), two, nullptr,
         "toy: tensor \"proj.weight\" shape mismatch"},
        {"a tensor whose dimension is 0 is not looked up", with(plain, {"extra.bias", GGML_TYPE_F16, {9}}), two,
         nullptr, ""},
        {"and is required otherwise", plain, with_extra, nullptr, "toy: missing tensor \"extra.bias\""},
        {"blocks are named by their dimension", with(plain, {"blk.0.norm", GGML_TYPE_F32, {4}}), ToyHp{4, false, {0, 8}},
         nullptr, "toy: missing tensor \"blk.8.norm\""},
        {"names behind a prefix",
         {{"x.proj.weight", GGML_TYPE_F16, {4, 3}}, {"x.blk.7.norm", GGML_TYPE_F32, {4}},
          {"x.blk.9.norm", GGML_TYPE_F32, {4}}},
         two, "x.", ""},
        {"a prefix is not optional", plain, two, "x.", "toy: missing tensor \"x.proj.weight\""},
        {"more blocks than the file holds tensors", plain, ToyHp{4, false, {1, 2, 3, 4}}, nullptr,
         "toy: 4 blocks of \"blk.%d.norm\" cannot be in the file: 3 tensors at 1 per block allow at most 3"},
        {"a tensor missing before such blocks is named first",
         {{"blk.7.norm", GGML_TYPE_F32, {4}}, {"blk.9.norm", GGML_TYPE_F32, {4}}}, ToyHp{4, false, {7, 9, 11}},
         nullptr, "toy: missing tensor \"proj.weight\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bound b = bind(c.stored, c.hp, c.prefix);
        if (c.error.empty()) {
            EXPECT_EQ(b.status, RAVLIN_OK) << b.error;
            EXPECT_NE(b.w.proj, nullptr);
            // Each case that binds has hp.extra false, so the slot stays null even where the file
            // holds an extra.bias of the wrong type and shape.
            EXPECT_EQ(b.w.extra, nullptr);
            EXPECT_EQ(b.w.blocks.size(), c.hp.ids.size());
        } else {
            EXPECT_EQ(b.status, RAVLIN_ERR_GGUF_LOAD);
            // Only the start is compared, since the type and shape messages go on with the
            // expected and actual values.
            EXPECT_EQ(b.error.substr(0, c.error.size()), c.error) << b.error;
        }
    }
    // Writers walk the same names.
    std::vector<std::string> names;
    // The walk needs only the table and the hyper-parameters, no ggml context, so a writer gets
    // exactly the names the binder looks up.
    for_each_tensor(toy_table(), with_extra,
                    [&](const TensorSpec<Toy>&, const std::string& name, const std::vector<int64_t>&, int) {
                        names.push_back(name);
                    });
    EXPECT_EQ(names, (std::vector<std::string>{"proj.weight", "extra.bias", "blk.7.norm", "blk.9.norm"}));
}

// Entries under a switch and block numbers spread over several tensors per block.
namespace spread {

struct W {
    std::vector<ggml_tensor*> a, b;
};
struct HP {
    int blocks = 0;
    int with_b = 0;
};

enum : int { kBlocks, kWithB, kWidth };

Dims dims_of(const HP& hp, int) {
    Dims d{};
    d[kBlocks] = hp.blocks;
    d[kWithB] = hp.with_b;
    d[kWidth] = 4;
    return d;
}

TensorTable<W, HP> table() {
    TensorSpec<W> a{"t.%d.weight", {dim(kWidth)}, 1, Kinds::f32, Fill::ones, RAVLIN_SLOT(W, a[size_t(block)])};
    // Block 0 becomes number 0 * 3 + 2 = 2 and block 1 becomes 1 * 3 + 2 = 5. The bias entry keeps
    // the defaults 1 and 0 and is numbered 0 and 1.
    a.index_mul = 3;
    a.index_add = 2;
    TensorSpec<W> b{"t.%d.bias", {dim(kWidth)}, 1, Kinds::f32, Fill::bias, RAVLIN_SLOT(W, b[size_t(block)])};
    b.when = kWithB;
    return {"test", dims_of, {{kBlocks, {a, b}, [](W& w, int n) { w.a.assign(size_t(n), nullptr), w.b.assign(size_t(n), nullptr); }}}};
}

TEST(TensorTable, SwitchedEntriesAndSpreadBlockNumbers) {
    // Names come out block by block, with both entries of a block before the next block. With 0
    // blocks the callback never runs, even though the switch is on.
    const struct {
        HP hp;
        std::vector<std::string> names;
    } cases[] = {
        {{2, 1}, {"t.2.weight", "t.0.bias", "t.5.weight", "t.1.bias"}},
        {{2, 0}, {"t.2.weight", "t.5.weight"}},
        {{0, 1}, {}},
    };
    const TensorTable<W, HP> t = table();
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for_each_tensor(t, c.hp, [&](const TensorSpec<W>&, const std::string& name, const std::vector<int64_t>& ne,
                                     int) {
            EXPECT_EQ(ne, std::vector<int64_t>{4});
            names.push_back(name);
        });
        EXPECT_EQ(names, c.names) << c.hp.blocks << " " << c.hp.with_b;
    }
}

}  // namespace spread

// Convolution kernels that must share one type: a stem and one per block.
namespace shared {

// Single slots for the stem and the head and one slot per block. The table puts the first two in
// group 0 and the blocks in group 1, which lets a test bind the blocks alone.
struct W {
    ggml_tensor* stem = nullptr;
    ggml_tensor* head = nullptr;
    std::vector<ggml_tensor*> blocks;
};
struct HP {
    int blocks = 2;
};
enum : int { kBlocks, kWidth };

Dims dims_of(const HP& hp, int) {
    Dims d{};
    d[kBlocks] = hp.blocks;
    d[kWidth] = 4;
    return d;
}

TensorTable<W, HP> table() {
    using Spec = TensorSpec<W>;
    TensorTable<W, HP> t{"kernels", dims_of, {}};
    // Evaluates to the extents {3, 4}, the shape the test gives its four tensors.
    const std::array<Extent, 4> kernel = {fixed(3), dim(kWidth)};
    t.groups.push_back({-1,
                        {Spec{"stem.conv", kernel, 2, Kinds::kernel, Fill::kernel, RAVLIN_SLOT(W, stem)},
                         Spec{"head.conv", kernel, 2, Kinds::kernel, Fill::kernel, RAVLIN_SLOT(W, head)}}});
    t.groups.push_back({kBlocks,
                        {Spec{"blk.%d.conv", kernel, 2, Kinds::kernel, Fill::kernel,
                              RAVLIN_SLOT(W, blocks[size_t(block)])}},
                        [](W& w, int n) { w.blocks.assign(size_t(n), nullptr); }});
    // The set lists patterns as the entries spell them, so the stem and all blocks are compared
    // with whichever of them is bound first.
    t.same_type = {{"stem.conv", "blk.%d.conv"}};  // head.conv may differ
    return t;
}

TEST(TensorTable, KernelsOfOneSetShareATypeAtBind) {
    struct Case {
        const char* name;
        std::vector<ggml_type> types;  // stem, head, blk.0, blk.1
        size_t first;                  // the groups bound: [first, 2)
        std::string error;             // empty: binds
    };
    const ggml_type f32 = GGML_TYPE_F32, f16 = GGML_TYPE_F16;
    // Starting at group 1 leaves the stem unbound, so blk.0.conv becomes the reference. That is
    // why an F16 stem passes in the sixth case and the last message names blk.0.conv.
    const Case cases[] = {
        {"all F32", {f32, f32, f32, f32}, 0, ""},
        {"all F16", {f16, f16, f16, f16}, 0, ""},
        {"an entry outside the set differs", {f32, f16, f32, f32}, 0, ""},
        {"one block kernel differs", {f32, f32, f32, f16}, 0,
         "kernels: tensor blk.1.conv has type f16, but stem.conv has type f32; they must be stored in one type"},
        {"the blocks differ from the stem", {f16, f32, f32, f32}, 0,
         "kernels: tensor blk.0.conv has type f32, but stem.conv has type f16; they must be stored in one type"},
        {"the groups bound alone are compared among themselves", {f16, f32, f32, f32}, 1, ""},
        {"and refused when they differ", {f32, f32, f16, f32}, 1,
         "kernels: tensor blk.1.conv has type f32, but blk.0.conv has type f16; they must be stored in one type"},
    };
    const TensorTable<W, HP> t = table();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        const char* names[] = {"stem.conv", "head.conv", "blk.0.conv", "blk.1.conv"};
        for (size_t i = 0; i < 4; ++i) ggml_set_name(ggml_new_tensor_2d(ctx, c.types[i], 3, 4), names[i]);
        test_seams::LogCapture log;
        W w;
        // The record goes in empty: bind_groups resizes `blocks` from HP{}, which has 2 blocks,
        // before it writes any slot.
        const ravlin_status st = bind_groups(ctx, t, HP{}, w, c.first, 2);
        std::string error;
        for (const auto& [level, text] : log.lines())
            if (level == RAVLIN_LOG_ERROR) error = text;
        EXPECT_EQ(st, c.error.empty() ? RAVLIN_OK : RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(error, c.error);
        ggml_free(ctx);
    }
}

}  // namespace shared

}  // namespace
}  // namespace ravlin::weights
