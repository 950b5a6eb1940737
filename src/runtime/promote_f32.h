// F32 copies of loaded weights of one type (F16 or BF16), made once at load
// for backends or kernels that are faster on F32: every copy in one context
// and one buffer, the weight handles re-pointed to the copies.
#pragma once

#include <cstddef>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "ravlin.h"

namespace ravlin::load_common {

struct PromoteMessages {
    const char* alloc_failed = nullptr;               // error before `failed`
    const char* no_trait = nullptr;                   // warning: the type has no to-float conversion, weights unchanged
    const char* cannot_convert = nullptr;             // error instead, with the tensor's name and type: status 4
    const char* done = nullptr;                       // info, with the count (%zu)
    ravlin_status failed = RAVLIN_ERR_OUT_OF_MEMORY;  // when the context, a tensor or the buffer cannot be made
};

// Every type but F32: promote whatever is not F32 yet.
inline constexpr ggml_type k_any_type = GGML_TYPE_COUNT;

// The handles among `slots` whose tensor has type `from` (or any type but F32
// with `k_any_type`), in order, get F32 twins of the same extents and names
// on `backend` (usage weights). 0 also when nothing matches or there is no
// backend; `msg.failed` when the context, a tensor or the buffer cannot be
// made (the buffer after `alloc_failed`). A type without a conversion leaves
// every weight unchanged: 0 after `no_trait`, or 4 after `cannot_convert`.
// `promoted` receives the count. The caller owns *out_ctx and *out_buffer.
ravlin_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<ggml_tensor**>& slots,
                             const PromoteMessages& msg, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer,
                             size_t* promoted = nullptr);

}  // namespace ravlin::load_common
