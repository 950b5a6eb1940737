/*
 * Turns table entries into concrete tensor names and extents, and checks the tensors a ggml
 * context holds against them. The table walk calls tensor_name and extents, and the binder hands
 * the results to find_spec, which goes on to find_tensor directly or by way of find_checked. Apart
 * from the constant type lists nothing is kept between calls: the record of first tensors that
 * same_type_checked fills belongs to its caller.
 */
#include "runtime/tensor_table.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "runtime/weights.h"

namespace ravlin::weights {

// The lists are function-local statics, so the returned reference stays valid after the call and
// callers may hold on to it.
const std::vector<ggml_type>& types_of(Kinds kinds) {
    static const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    static const std::vector<ggml_type> kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    static const std::vector<ggml_type> matrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                  GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                  GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
    switch (kinds) {
        case Kinds::f32: return f32;
        case Kinds::kernel: return kernel;
        case Kinds::matrix: return matrix;
    }
    return f32;
}

std::vector<int64_t> extents(const std::array<Extent, 4>& shape, int n, const Dims& dims) {
    std::vector<int64_t> ne;
    for (int i = 0; i < n && i < 4; ++i) {
        const Extent& e = shape[static_cast<size_t>(i)];
        // Multiplying before dividing loses less to integer division: 10 * 3 / 4 gives 7, while 10
        // / 4 * 3 would give 6. A div of 0 counts as 1.
        const int64_t base = e.sym < 0 ? 0 : dims[static_cast<size_t>(e.sym)] * e.mul / (e.div ? e.div : 1);
        ne.push_back(base + e.add);
    }
    return ne;
}

std::string tensor_name(const char* pattern, int block) {
    if (block < 0) return pattern;
    char buf[GGML_MAX_NAME * 2];
    std::snprintf(buf, sizeof buf, pattern, block);
    return buf;
}

ggml_tensor* find_checked(ggml_context* ctx, const std::string& name, Kinds kinds, const std::vector<int64_t>& ne,
                          bool optional, const char* tag) {
    // The probe comes first because find_tensor logs a missing tensor as an error. An optional
    // tensor that is present still gets the full type and shape check.
    if (optional && (!ctx || !ggml_get_tensor(ctx, name.c_str()))) return nullptr;
    return find_tensor(ctx, name.c_str(), types_of(kinds), ne, tag);
}

ggml_tensor* kinds_checked(ggml_tensor* t, Kinds kinds, const char* tag, const std::string& name) {
    const std::vector<ggml_type>& types = types_of(kinds);
    if (std::find(types.begin(), types.end(), t->type) != types.end()) return t;
    log_msg(RAVLIN_LOG_ERROR, "%s: tensor %s has type %s", tag, name.c_str(), ggml_type_name(t->type));
    return nullptr;
}

ggml_tensor* find_spec(ggml_context* ctx, const std::string& name, Kinds kinds, const std::vector<int64_t>& ne,
                       bool optional, bool lift, Kinds lift_kinds, const char* tag) {
    if (lift && ctx) {
        const ggml_tensor* t = ggml_get_tensor(ctx, name.c_str());
        // With ne {4, 3}, a tensor stored as {1, 4, 3} has rank 3 and is checked against {1, 4,
        // 3}. A required tensor that is missing also goes this way, so find_tensor reports it.
        if (!t || ggml_n_dims(t) != static_cast<int>(ne.size())) {
            if (!t && optional) return nullptr;
            std::vector<int64_t> lifted = ne;
            lifted.insert(lifted.begin(), 1);
            return find_tensor(ctx, name.c_str(), types_of(lift_kinds), lifted, tag);
        }
    }
    return find_checked(ctx, name, kinds, ne, optional, tag);
}

bool same_type_checked(const char* tag, const std::vector<std::vector<const char*>>& sets, const char* pattern,
                       const ggml_tensor* t, std::vector<const ggml_tensor*>& first_of) {
    for (size_t i = 0; i < sets.size() && i < first_of.size(); ++i) {
        const auto& set = sets[i];
        // Sets hold name patterns, not final names, so one "blk.%d.conv" covers that entry in
        // every block.
        if (std::none_of(set.begin(), set.end(), [&](const char* p) { return std::strcmp(p, pattern) == 0; })) continue;
        if (!first_of[i]) {
            first_of[i] = t;
        } else if (first_of[i]->type != t->type) {
            log_msg(RAVLIN_LOG_ERROR, "%s: tensor %s has type %s, but %s has type %s; they must be stored in one type",
                    tag, t->name, ggml_type_name(t->type), first_of[i]->name, ggml_type_name(first_of[i]->type));
            return false;
        }
    }
    return true;
}

int64_t count_tensors(ggml_context* ctx) {
    int64_t n = 0;
    for (ggml_tensor* t = ctx ? ggml_get_first_tensor(ctx) : nullptr; t; t = ggml_get_next_tensor(ctx, t)) ++n;
    return n;
}

ravlin_status check_block_count(const char* tag, const char* pattern, int64_t blocks, int64_t required, int64_t held) {
    // Blocks whose tensors are all optional are bounded only by the int range they are counted in.
    const int64_t limit = required > 0 ? held / required : INT32_MAX;
    // With 3 tensors held and 1 required per block the limit is 3, so 4 blocks are refused. A null
    // tag makes this a silent probe.
    if (blocks >= 0 && blocks <= limit) return RAVLIN_OK;
    if (!tag) return RAVLIN_ERR_GGUF_LOAD;
    return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                            "%s: %lld blocks of \"%s\" cannot be in the file: %lld tensors at %lld per block allow "
                            "at most %lld",
                            tag, static_cast<long long>(blocks), pattern, static_cast<long long>(held),
                            static_cast<long long>(required), static_cast<long long>(limit));
}

}  // namespace ravlin::weights
