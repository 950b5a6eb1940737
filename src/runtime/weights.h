// Weight placement (memory-mapped or copied), side-tensor reads and weight lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "ravlin.h"

namespace ravlin {

struct BackendPlan;

// A read-only mapping of one whole file.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() { reset(); }

    bool open(const char* path, std::string* error);
    void reset() noexcept;
    static bool supported() { return true; }

    void* data = nullptr;
    uint64_t size = 0;
};

namespace load_common {

struct WeightStorage {
    WeightStorage() = default;
    WeightStorage(const WeightStorage&) = delete;
    WeightStorage& operator=(const WeightStorage&) = delete;
    ~WeightStorage() { reset(); }

    // Frees the mapped buffer, then the copied buffer, then unmaps the file.
    void reset() noexcept;
    bool is_mapped(const ggml_tensor* t) const;

    MappedFile file;
    ggml_backend_buffer_t mapped_buffer = nullptr;
    ggml_backend_buffer_t copied_buffer = nullptr;
};

struct ConvPwF32Slot {
    ggml_tensor** target;
    ggml_tensor* source;
};

ravlin_status load_weights(const char* path, const gguf_context* gguf, ggml_context* weights,
                           const BackendPlan& plan, const ravlin_model_load_params* params, const char* tag,
                           WeightStorage& storage);
ravlin_status allocate_weights(const char* path, const gguf_context* gguf, ggml_context* weights,
                               const BackendPlan& plan, const ravlin_model_load_params* params, const char* tag,
                               WeightStorage& storage);
ravlin_status allocate_copied_weights(ggml_context* weights, const BackendPlan& plan, const char* tag,
                                      WeightStorage& storage);
// Converts n elements stored as `src_type` into `dst_type` (F32, F16, BF16
// from any type with a dequantization; Q4_0 and Q5_0 into Q8_0 exactly);
// false for another pair. `scratch` is reused from call to call.
bool convert_elements(ggml_type src_type, const void* src, ggml_type dst_type, void* dst, int64_t n,
                      std::vector<float>& scratch);

// The type a matrix of `type` is widened to for products over many rows at
// once on the CPU: Q8_0 for Q4_0 and Q5_0 (the same values, with faster
// kernels for those products); `type` itself otherwise.
ggml_type batched_product_type(ggml_type type);

// Retypes the not yet placed `matrices` to batched_product_type on a CPU
// primary backend, before the weights are allocated: the read then converts
// them. Logs what grew; does nothing on other backends.
void widen_batched_matrices(const BackendPlan& plan, const std::vector<ggml_tensor*>& matrices, const char* tag);

// Converts n elements of `from` at src into `to` at dst; false when it does
// not handle that pair (the built-in conversion is used then).
using ElementConverter = std::function<bool(ggml_type from, const void* src, ggml_type to, void* dst, int64_t n)>;

// Reads every placed tensor that is not mapped from the file; a tensor bound
// with another type than the file's is converted (`convert` first, when given).
ravlin_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                 const char* tag, const WeightStorage* storage, const ElementConverter& convert = {});
ravlin_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                                const char* tag, ggml_context** out_ctx,
                                                ggml_backend_buffer_t* out_buffer);
// The values of a loaded F32 tensor (on its backend); empty for null or another type.
std::vector<float> loaded_f32_values(const ggml_tensor* t);

// 0 read, 1 absent, 2 wrong type, 3 wrong size, 4 read failure.
int read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name, size_t expected,
                            const char* tag, std::vector<float>& out);

}  // namespace load_common

namespace weights {
// The tensor `name` when its type is one of `types` and its extents are
// exactly `ne` (1 to 4 values, the rest 1); null after an error message.
ggml_tensor* find_tensor(ggml_context* ctx, const char* name, const std::vector<ggml_type>& types,
                         const std::vector<int64_t>& ne, const char* tag);
}  // namespace weights

}  // namespace ravlin
