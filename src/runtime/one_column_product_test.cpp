// One-column products of quantized weights on the CPU backend, as a decoder
// step computes them: ggml's one-column path multiplies groups of rows in one
// call and cuts the rows into chunks by the thread count. Each row must give
// its dequantized weights' float64 dot product with the column (within the
// rounding of the column to the weights' 8-bit dot type), the same value bit
// for bit at every thread count, and the value that row gives alone (a
// one-row matrix takes the one-row kernel).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/gguf_writer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace fx = ravlin::fixtures;

namespace {

// W [k, n] of `type` (quantized from `wv`) times x [k, 1] on `threads`;
// behind_node: x passes through a small node first (times 1), so that the
// thread that ran it converts the column for the product's threads.
std::vector<float> product(ggml_type type, int64_t k, int64_t n, const std::vector<char>& wq,
                           const std::vector<float>& x, int threads, bool behind_node = false) {
    ggml_init_params p{5 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, k, n);
    ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, 1);
    ggml_tensor* y = ggml_mul_mat(ctx, w, behind_node ? ggml_scale(ctx, xt, 1.0f) : xt);
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_backend_tensor_set(w, wq.data(), 0, ggml_nbytes(w));
    ggml_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(n));
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    ggml_gallocr_free(alloc);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

struct Case {
    ggml_type type;
    int64_t k, n;
};

void PrintTo(const Case& c, std::ostream* os) { *os << ggml_type_name(c.type) << " " << c.k << "x" << c.n; }

class OneColumnProduct : public ::testing::TestWithParam<Case> {};

TEST_P(OneColumnProduct, RowsGiveTheirDequantizedDotProductAtEveryThreadCount) {
    const Case c = GetParam();
    // rows of uneven sizes, so that scales differ from block to block
    std::vector<float> wv = fx::random_floats(static_cast<size_t>(c.k * c.n), 7, 1.0f);
    for (size_t i = 0; i < wv.size(); ++i) wv[i] *= 1.0f + static_cast<float>((i / 32) % 5);
    const std::vector<float> x = fx::random_floats(static_cast<size_t>(c.k), 8, 2.0f);
    const size_t row_bytes = ggml_row_size(c.type, c.k);
    std::vector<char> wq(row_bytes * static_cast<size_t>(c.n));
    ggml_quantize_chunk(c.type, wv.data(), wq.data(), 0, c.n, c.k, nullptr);
    std::vector<float> deq(static_cast<size_t>(c.k * c.n));
    ggml_get_type_traits(c.type)->to_float(wq.data(), deq.data(), c.k * c.n);

    const std::vector<float> one = product(c.type, c.k, c.n, wq, x, 1);
    double x_max = 0;
    for (float v : x) x_max = std::max(x_max, static_cast<double>(std::fabs(v)));
    for (int64_t r = 0; r < c.n; ++r) {
        double ref = 0, abs_sum = 0;
        for (int64_t i = 0; i < c.k; ++i) {
            const double w = deq[static_cast<size_t>(r * c.k + i)];
            ref += w * x[static_cast<size_t>(i)];
            abs_sum += std::fabs(w);
        }
        // the column is rounded to 8 bits per block: at most half a step of x_max / 127 each
        const double tol = abs_sum * x_max / 127.0 * 0.5 + 1e-4 * std::fabs(ref) + 1e-5;
        ASSERT_NEAR(one[static_cast<size_t>(r)], ref, tol) << "row " << r;
    }
    for (int threads : {2, 3, 8})
        for (bool behind_node : {false, true}) {
            const std::vector<float> t = product(c.type, c.k, c.n, wq, x, threads, behind_node);
            ASSERT_EQ(0, std::memcmp(t.data(), one.data(), one.size() * sizeof(float)))
                << threads << " threads" << (behind_node ? ", column from a node before" : "");
        }
    // rows at the group and chunk edges, each alone in a one-row matrix
    for (int64_t r : {int64_t{0}, c.n / 2, c.n - 1}) {
        const std::vector<char> row(wq.begin() + static_cast<std::ptrdiff_t>(row_bytes * r),
                                    wq.begin() + static_cast<std::ptrdiff_t>(row_bytes * (r + 1)));
        const std::vector<float> alone = product(c.type, c.k, 1, row, x, 1);
        EXPECT_EQ(0, std::memcmp(&alone[0], &one[static_cast<size_t>(r)], sizeof(float))) << "row " << r;
    }
}

// K of one block and of several superblocks; N below, at and past the row
// groups (4 rows for Q8_0 and Q4_K), not a multiple of them, and large enough for the
// one-column chunking (32-row chunks at 8 threads from 512 rows).
INSTANTIATE_TEST_SUITE_P(
    Types, OneColumnProduct,
    ::testing::Values(Case{GGML_TYPE_Q8_0, 32, 1}, Case{GGML_TYPE_Q8_0, 32, 7}, Case{GGML_TYPE_Q8_0, 96, 19},
                      Case{GGML_TYPE_Q8_0, 1024, 517}, Case{GGML_TYPE_Q8_0, 64, 1030}, Case{GGML_TYPE_Q4_K, 256, 3},
                      Case{GGML_TYPE_Q4_K, 768, 33}, Case{GGML_TYPE_Q4_K, 1024, 530}, Case{GGML_TYPE_F16, 64, 515},
                      Case{GGML_TYPE_Q5_0, 64, 100}),
    [](const ::testing::TestParamInfo<Case>& i) {
        return std::string(ggml_type_name(i.param.type)) + "_K" + std::to_string(i.param.k) + "_N" +
               std::to_string(i.param.n);
    });

// How the addition after the product is written.
enum class AddForm { ProductFirst, OtherFirst, IntoColumn, ProductKept };

struct SumRun {
    std::vector<float> sum, product;  // the addition's result; the product's own (NaN where never written)
};

// W [k, n] times x, plus r (n values), as one graph on `threads`: every tensor
// has memory of its own, and the product's starts as NaN. IntoColumn adds
// in place into x itself (k == n); ProductKept also makes the product an output.
SumRun product_add(ggml_type type, int64_t k, int64_t n, const std::vector<char>& wq, const std::vector<float>& x,
                   const std::vector<float>& r, int threads, AddForm form) {
    ggml_init_params p{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, type, k, n);
    ggml_tensor* xt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, 1);
    ggml_tensor* rt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 1);
    ggml_tensor* y = ggml_mul_mat(ctx, w, xt);
    ggml_tensor* sum = form == AddForm::OtherFirst   ? ggml_add(ctx, rt, y)
                       : form == AddForm::IntoColumn ? ggml_add_inplace(ctx, xt, y)
                                                     : ggml_add(ctx, y, rt);
    if (form == AddForm::ProductKept) ggml_set_output(y);
    ggml_cgraph* g = ggml_new_graph(ctx);
    if (form == AddForm::ProductKept) ggml_build_forward_expand(g, y);
    ggml_build_forward_expand(g, sum);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_backend_tensor_set(w, wq.data(), 0, ggml_nbytes(w));
    ggml_backend_tensor_set(xt, x.data(), 0, x.size() * sizeof(float));
    ggml_backend_tensor_set(rt, r.data(), 0, r.size() * sizeof(float));
    const std::vector<float> nan(static_cast<size_t>(n), std::nanf(""));
    ggml_backend_tensor_set(y, nan.data(), 0, nan.size() * sizeof(float));
    ggml_backend_cpu_set_n_threads(cpu, threads);
    EXPECT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    SumRun out{std::vector<float>(static_cast<size_t>(n)), std::vector<float>(static_cast<size_t>(n))};
    ggml_backend_tensor_get(sum, out.sum.data(), 0, out.sum.size() * sizeof(float));
    ggml_backend_tensor_get(y, out.product.data(), 0, out.product.size() * sizeof(float));
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
    return out;
}

bool all_nan(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float f) { return std::isnan(f); });
}

// A one-column product followed by the addition of a column (a residual, a
// bias) runs as one node that writes the sum only: it must give the two nodes'
// sum bit for bit, in either operand order and at every thread count. Where the
// product's result is read elsewhere, or the sum overwrites the product's
// column, the two stay apart.
TEST_P(OneColumnProduct, AdditionAfterTheProductGivesTheTwoNodesSum) {
    const Case c = GetParam();
    const int64_t k = c.k, n = c.n;
    const std::vector<float> wv = fx::random_floats(static_cast<size_t>(k * n), 17, 1.0f);
    std::vector<char> wq(ggml_row_size(c.type, k) * static_cast<size_t>(n));
    ggml_quantize_chunk(c.type, wv.data(), wq.data(), 0, n, k, nullptr);
    const std::vector<float> x = fx::random_floats(static_cast<size_t>(k), 18, 2.0f);
    const std::vector<float> r = fx::random_floats(static_cast<size_t>(n), 19, 3.0f);

    const SumRun kept = product_add(c.type, k, n, wq, x, r, 1, AddForm::ProductKept);
    ASSERT_FALSE(std::any_of(kept.product.begin(), kept.product.end(), [](float f) { return std::isnan(f); }));
    for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(kept.sum[i], kept.product[i] + r[i]) << "row " << i;
    for (int threads : {1, 2, 8}) {
        for (AddForm form : {AddForm::ProductFirst, AddForm::OtherFirst}) {
            const SumRun fused = product_add(c.type, k, n, wq, x, r, threads, form);
            EXPECT_TRUE(all_nan(fused.product)) << threads << " threads: the product ran as a node of its own";
            ASSERT_EQ(0, std::memcmp(fused.sum.data(), kept.sum.data(), kept.sum.size() * sizeof(float)))
                << threads << " threads, form " << static_cast<int>(form);
        }
        const SumRun both = product_add(c.type, k, n, wq, x, r, threads, AddForm::ProductKept);
        ASSERT_EQ(0, std::memcmp(both.sum.data(), kept.sum.data(), kept.sum.size() * sizeof(float)));
    }
}

// A square product whose sum goes into its own column: every thread reads the
// whole column, so the product must finish before the column is overwritten.
TEST(OneColumnProductAdd, SumIntoTheProductsColumnWaitsForTheProduct) {
    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
        const int64_t k = 1024;
        const std::vector<float> wv = fx::random_floats(static_cast<size_t>(k * k), 21, 1.0f);
        std::vector<char> wq(ggml_row_size(type, k) * static_cast<size_t>(k));
        ggml_quantize_chunk(type, wv.data(), wq.data(), 0, k, k, nullptr);
        const std::vector<float> x = fx::random_floats(static_cast<size_t>(k), 22, 2.0f);
        const std::vector<float> unused(static_cast<size_t>(k), 0.0f);
        const SumRun kept = product_add(type, k, k, wq, x, unused, 1, AddForm::ProductKept);
        for (int threads : {1, 8}) {
            const SumRun into = product_add(type, k, k, wq, x, unused, threads, AddForm::IntoColumn);
            EXPECT_FALSE(all_nan(into.product)) << ggml_type_name(type);
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_EQ(into.sum[i], x[i] + kept.product[i]) << ggml_type_name(type) << " row " << i;
        }
    }
}

// Q8_K as ggml defines it, one value at a time: the first value of the largest
// magnitude m maps to -127 (scale -127 / m), every value is rounded to nearest
// even and capped at 127, and each 16 values keep their sum.
struct Q8KBlock {
    float d;
    int8_t qs[256];
    int16_t bsums[16];
};
static_assert(sizeof(Q8KBlock) == 292);

void q8k_reference(const float* x, Q8KBlock* y, int64_t k) {
    for (int64_t i = 0; i < k / 256; ++i, x += 256) {
        float max = 0, amax = 0;
        for (int j = 0; j < 256; ++j)
            if (std::fabs(x[j]) > amax) amax = std::fabs(x[j]), max = x[j];
        y[i] = Q8KBlock{};
        if (amax == 0) continue;
        const float iscale = -127.f / max;
        for (int j = 0; j < 256; ++j)
            y[i].qs[j] = static_cast<int8_t>(std::min(127L, std::lrint(iscale * x[j])));
        for (int g = 0; g < 16; ++g) {
            int sum = 0;
            for (int j = 0; j < 16; ++j) sum += y[i].qs[g * 16 + j];
            y[i].bsums[g] = static_cast<int16_t>(sum);
        }
        y[i].d = 1 / iscale;
    }
}

// A K-quant product's column is converted to Q8_K on every call: the vector
// conversion must give the reference blocks byte for byte.
TEST(ColumnConversion, Q8KBlocksEqualTheReference) {
    const int64_t k = 256 * 6;
    std::vector<float> x = fx::random_floats(static_cast<size_t>(k), 11, 3.0f);
    // block 1: all zero; block 2: the largest magnitude twice, negative first
    std::fill(x.begin() + 256, x.begin() + 512, 0.0f);
    x[512 + 9] = -7.5f;
    x[512 + 14] = 7.5f;
    x[512 + 200] = 7.5f;
    // block 3: ties to even; block 4:
    // a positive maximum at the last lane; block 5: tiny values
    for (int j = 0; j < 256; ++j) x[static_cast<size_t>(768 + j)] = static_cast<float>((j % 121) - 60) * 0.5f + 0.25f;
    x[768 + 3] = -63.5f;  // scale 2: every other value lands on a half step
    x[1024 + 255] = 9.0f;
    for (int j = 0; j < 256; ++j) x[static_cast<size_t>(1280 + j)] *= 1e-30f;
    ASSERT_EQ(ggml_row_size(GGML_TYPE_Q8_K, k), 6 * sizeof(Q8KBlock));
    std::vector<Q8KBlock> fast(6), ref(6);
    ggml_get_type_traits_cpu(GGML_TYPE_Q8_K)->from_float(x.data(), fast.data(), k);
    q8k_reference(x.data(), ref.data(), k);
    for (size_t b = 0; b < 6; ++b) EXPECT_EQ(0, std::memcmp(&fast[b], &ref[b], sizeof(Q8KBlock))) << "block " << b;
}

}  // namespace
