// Geometry checks of weights and graph inputs, made before any graph node is
// added, so that malformed tensors give an error message instead of a ggml abort.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ravlin.h"

struct ggml_tensor;

namespace ravlin::graph {

// Tensor types a check accepts.
enum class TypeRule {
    f32,     // F32 only (norm weights, biases, masks)
    kernel,  // F32 or F16 (convolution kernels)
    matrix,  // any type whose block size divides the rows (matrix-product weights)
};

// Keeps the first error of a series of checks.
class ShapeCheck {
public:
    explicit ShapeCheck(const char* tag);

    // `t` must be present with extents `ne` (missing trailing extents are 1).
    ShapeCheck& need(const ggml_tensor* t, const char* name, std::initializer_list<int64_t> ne, TypeRule rule);
    // The same when `t` is set; a null tensor passes.
    ShapeCheck& opt(const ggml_tensor* t, const char* name, std::initializer_list<int64_t> ne, TypeRule rule);
    // `t` must be present with extents `a` or `b`.
    ShapeCheck& need_either(const ggml_tensor* t, const char* name, std::initializer_list<int64_t> a,
                            std::initializer_list<int64_t> b, TypeRule rule);
    // `t` must be present, of one of the rule's types, with `ne0` values per row (other extents free).
    ShapeCheck& need_rows(const ggml_tensor* t, const char* name, int64_t ne0, TypeRule rule);
    // Fails with the formatted text unless `cond` holds.
    ShapeCheck& require(bool cond, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    bool ok() const { return message_.empty(); }
    const std::string& message() const { return message_; }
    // 0 when every check passed; otherwise the message is logged at error
    // level and the result is 4 (the weights cannot be used).
    ravlin_status status() const;
    // True when every check passed; otherwise the message is logged at error level.
    bool report() const { return status() == RAVLIN_OK; }

private:
    bool type_ok(const ggml_tensor* t, const char* name, TypeRule rule);

    std::string tag_;
    std::string message_;
};

// "[a, b, c]" with trailing extents of 1 left out (at least one extent).
std::string extents_text(const ggml_tensor* t);

// True when `b` broadcasts onto extents `a` (each extent of b divides the one of a).
bool broadcasts(const ggml_tensor* b, std::initializer_list<int64_t> a);

}  // namespace ravlin::graph
