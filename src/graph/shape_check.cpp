/*
 * Compares tensors with expected extents, types and layout, and keeps the first mismatch as text.
 * Failures go through require(), which fills message_ once; a non-empty message_ is itself the
 * failed state, and later checks then return without looking at their tensor. Nothing stops the
 * caller in the middle of a chain, so the result has to be read at the end through ok(), status()
 * or report().
 */
#include "graph/shape_check.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/log.h"
#include "ggml.h"

namespace ravlin::graph {

namespace {

// Fills the expected list up to ggml's four extents with 1, so {8, 24} matches [8, 24, 1, 1] but
// not [8, 24, 2, 1]. Reads `t` unchecked: callers rule out null first.
bool same_extents(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
    std::vector<int64_t> want(ne);
    want.resize(4, 1);
    for (int i = 0; i < 4; ++i)
        if (t->ne[i] != want[static_cast<size_t>(i)]) return false;
    return true;
}

// Unlike extents_text, keeps trailing ones: {1, 7, 1} prints as "[1, 7, 1]", a tensor of that
// shape as "[1, 7]".
std::string list_text(std::initializer_list<int64_t> ne) {
    std::string s = "[";
    size_t i = 0;
    for (int64_t v : ne) {
        if (i++) s += ", ";
        s += std::to_string(v);
    }
    return s + "]";
}

}  // namespace

std::string extents_text(const ggml_tensor* t) {
    if (!t) return "null";
    // Only trailing ones go: [5, 1, 8, 1] gives "[5, 1, 8]", and four ones give "[1]".
    int n = 4;
    while (n > 1 && t->ne[n - 1] == 1) --n;
    std::string s = "[";
    for (int i = 0; i < n; ++i) {
        if (i) s += ", ";
        s += std::to_string(t->ne[i]);
    }
    return s + "]";
}

// An extent of 2 fits onto 8, one of 3 does not, as 8 % 3 is 2. The test for values below 1 has to
// come first, or a zero extent would divide by zero.
bool broadcasts(const ggml_tensor* b, std::initializer_list<int64_t> a) {
    std::vector<int64_t> ext(a);
    ext.resize(4, 1);
    for (int i = 0; i < 4; ++i)
        if (b->ne[i] < 1 || ext[static_cast<size_t>(i)] % b->ne[i] != 0) return false;
    return true;
}

// A std::string cannot be built from a null pointer, hence the fallback tag.
ShapeCheck::ShapeCheck(const char* tag) : tag_(tag ? tag : "graph") {}

bool ShapeCheck::type_ok(const ggml_tensor* t, const char* name, TypeRule rule) {
    bool good = false;
    switch (rule) {
        case TypeRule::f32:
            good = t->type == GGML_TYPE_F32;
            break;
        case TypeRule::kernel:
            good = t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16;
            break;
        case TypeRule::matrix:
            // The order matters: the type must be in range before its block size is looked up, and
            // the block size positive before it divides. With blocks of 32, rows of 64 values pass
            // and rows of 48 fail.
            good = t->type < GGML_TYPE_COUNT && ggml_blck_size(t->type) > 0 && t->ne[0] % ggml_blck_size(t->type) == 0;
            break;
    }
    if (!good) {
        require(false, "%s has type %s, which this block cannot use here", name,
                t->type < GGML_TYPE_COUNT ? ggml_type_name(t->type) : "?");
        return false;
    }
    // Follows the type test because the expected strides depend on the type.
    if (!ggml_is_contiguous(t)) {
        require(false, "%s is not contiguous", name);
        return false;
    }
    return true;
}

ShapeCheck& ShapeCheck::need(const ggml_tensor* t, const char* name, std::initializer_list<int64_t> ne,
                             TypeRule rule) {
    if (!ok()) return *this;
    if (!t) return require(false, "%s is missing", name);
    // Null is ruled out above, since the comparison, the message and type_ok all read the tensor.
    if (!same_extents(t, ne))
        return require(false, "%s has extents %s, expected %s", name, extents_text(t).c_str(), list_text(ne).c_str());
    type_ok(t, name, rule);
    return *this;
}

ShapeCheck& ShapeCheck::opt(const ggml_tensor* t, const char* name, std::initializer_list<int64_t> ne,
                            TypeRule rule) {
    return t ? need(t, name, ne, rule) : *this;
}

ShapeCheck& ShapeCheck::need_either(const ggml_tensor* t, const char* name, std::initializer_list<int64_t> a,
                                    std::initializer_list<int64_t> b, TypeRule rule) {
    if (!ok()) return *this;
    if (!t) return require(false, "%s is missing", name);
    if (!same_extents(t, a) && !same_extents(t, b))
        return require(false, "%s has extents %s, expected %s or %s", name, extents_text(t).c_str(),
                       list_text(a).c_str(), list_text(b).c_str());
    type_ok(t, name, rule);
    return *this;
}

ShapeCheck& ShapeCheck::need_rows(const ggml_tensor* t, const char* name, int64_t ne0, TypeRule rule) {
    if (!ok()) return *this;
    if (!t) return require(false, "%s is missing", name);
    if (t->ne[0] != ne0)
        return require(false, "%s has extents %s, expected %lld values per row", name, extents_text(t).c_str(),
                       static_cast<long long>(ne0));
    type_ok(t, name, rule);
    return *this;
}

// The arguments are evaluated even when `cond` holds or an earlier check failed, so a caller must
// not read through a possibly null tensor in them.
ShapeCheck& ShapeCheck::require(bool cond, const char* fmt, ...) {
    if (cond || !ok()) return *this;
    // Longer texts are cut to 511 characters.
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    // The tag and colon keep the message non-empty even for an empty text, so ok() does turn
    // false.
    message_ = tag_ + ": " + buf;
    return *this;
}

// Logs on each call after a failure, so calling both status() and report() prints the message
// twice.
ravlin_status ShapeCheck::status() const {
    if (ok()) return RAVLIN_OK;
    log_msg(RAVLIN_LOG_ERROR, "%s", message_.c_str());
    return RAVLIN_ERR_GGUF_LOAD;
}

}  // namespace ravlin::graph
