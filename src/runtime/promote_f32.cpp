/*
 * Replaces selected weight tensors by F32 copies on a backend. Picking, checking and allocating
 * all finish before the first handle changes, so a return from those stages leaves every slot
 * pointing at its old tensor. The data then goes tensor by tensor through host memory: read,
 * converted, written, handle swapped. The old tensors are not freed here.
 */
#include "runtime/promote_f32.h"

#include "base/log.h"
#include "runtime/compute.h"
#include "runtime/huge_pages.h"

namespace ravlin::load_common {

ravlin_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<ggml_tensor**>& slots,
                             const PromoteMessages& msg, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer,
                             size_t* promoted) {
    // The context and buffer outputs are written only on the last path, so after a return with 0
    // promoted they still hold what the caller put there.
    if (promoted) *promoted = 0;
    if (!backend) return RAVLIN_OK;
    std::vector<ggml_tensor**> picked;
    for (ggml_tensor** s : slots)
        if (s && *s && (from == k_any_type ? (*s)->type != GGML_TYPE_F32 : (*s)->type == from)) picked.push_back(s);
    if (picked.empty()) return RAVLIN_OK;
    // Runs before anything is allocated, and one type without a conversion stops the whole
    // promotion. cannot_convert wins when both messages are set.
    for (ggml_tensor** s : picked) {
        const ggml_type_traits* tr = ggml_get_type_traits((*s)->type);
        if (tr && tr->to_float) continue;
        if (msg.cannot_convert)
            return log_error_status(RAVLIN_ERR_GGUF_LOAD, msg.cannot_convert, ggml_get_name(*s),
                                    ggml_type_name((*s)->type));
        if (msg.no_trait) log_msg(RAVLIN_LOG_WARN, "%s", msg.no_trait);
        return RAVLIN_OK;
    }
    // no_alloc is true, so the context holds only tensor headers; the data lives in the backend
    // buffer allocated below.
    ggml_init_params ip{picked.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    if (!ctx) return msg.failed;
    std::vector<ggml_tensor*> made;
    for (ggml_tensor** s : picked) {
        ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, (*s)->ne);
        if (!t) {
            ggml_free(ctx);
            return msg.failed;
        }
        ggml_set_name(t, ggml_get_name(*s));
        made.push_back(t);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buf) {
        if (msg.alloc_failed) log_msg(RAVLIN_LOG_ERROR, "%s", msg.alloc_failed);
        ggml_free(ctx);
        return msg.failed;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    huge_pages::advise_buffer(buf);
    std::vector<char> host;
    std::vector<float> f32;
    for (size_t i = 0; i < picked.size(); ++i) {
        ggml_tensor* src = *picked[i];
        const size_t nb = ggml_nbytes(src);
        const int64_t n = ggml_nelements(src);
        // Both vectors are reused across tensors: 1000 F16 values need 2000 bytes in host and 4000
        // in f32.
        host.resize(nb);
        f32.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(src, host.data(), 0, nb);
        ggml_get_type_traits(src->type)->to_float(host.data(), f32.data(), n);
        ggml_backend_tensor_set(made[i], f32.data(), 0, static_cast<size_t>(n) * sizeof(float));
        *picked[i] = made[i];
    }
    *out_ctx = ctx;
    *out_buffer = buf;
    if (promoted) *promoted = picked.size();
    if (msg.done) log_msg(RAVLIN_LOG_INFO, msg.done, picked.size());
    return RAVLIN_OK;
}

}  // namespace ravlin::load_common
