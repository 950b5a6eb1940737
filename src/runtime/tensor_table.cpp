#include "runtime/tensor_table.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "runtime/weights.h"

namespace ravlin::weights {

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
        if (!t || ggml_n_dims(t) != static_cast<int>(ne.size())) {
            if (!t && optional) return nullptr;
            std::vector<int64_t> lifted = ne;
            lifted.insert(lifted.begin(), 1);
            return find_tensor(ctx, name.c_str(), types_of(lift_kinds), lifted, tag);
        }
    }
    return find_checked(ctx, name, kinds, ne, optional, tag);
}

}  // namespace ravlin::weights
