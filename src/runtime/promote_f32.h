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
    const char* alloc_failed = nullptr;  // error, status 7
    const char* no_trait = nullptr;      // warning: the type has no to-float conversion, weights unchanged
    const char* done = nullptr;          // info, with the count (%zu)
};

// The handles among `slots` whose tensor has type `from`, in order, get F32
// twins of the same extents and names on `backend` (usage weights). 0 also
// when nothing matches or there is no backend; 7 when the context, a tensor or
// the buffer cannot be made (the buffer after `alloc_failed`). `promoted`
// receives the count. The caller owns *out_ctx and *out_buffer.
ravlin_status promote_to_f32(ggml_backend_t backend, ggml_type from, const std::vector<ggml_tensor**>& slots,
                             const PromoteMessages& msg, ggml_context** out_ctx, ggml_backend_buffer_t* out_buffer,
                             size_t* promoted = nullptr);

}  // namespace ravlin::load_common
