// The encoder-decoder graphs of both families against the double-precision
// host implementation (encdec_reference.h), on tiny random weights built over
// each family's tensor table: the encoder, the cross-KV fill with the prompt
// pass and the steps (one stream and many), and the uncached decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "arch/canary/canary.h"
#include "arch/cohere/cohere.h"
#include "core/seams/test_files.h"
#include "encdec/encdec_graph.h"
#include "encdec/encdec_reference.h"
#include "ggml-cpu.h"

namespace ravlin::encdec {
namespace {

using block_test::Tensors;
using block_test::Vec;

// The encoder values are filled by position, so they depend on the field order of that struct. The
// decoder stays 16 wide with 2 heads whatever enc_width is, so an encoder of another width, such
// as 24, needs the bridge to reach it.
Geometry geometry(Style style, int enc_layers, int dec_layers, int enc_width, bool bridge) {
    Geometry g;
    g.encoder = {enc_layers, enc_width, 2, 32, 5, 8, 4, 5000, true};
    g.decoder.n_layers = dec_layers;
    g.decoder.d_model = 16;
    g.decoder.n_heads = 2;
    g.decoder.d_ff = 24;
    g.decoder.max_positions = 32;
    g.decoder.activation = style == Style::cohere ? "relu" : "silu";
    g.num_mels = 128;
    g.vocab = 40;
    g.bridge = bridge;
    g.log_softmax = true;
    return g;
}

const Family& family_of(Style s) { return s == Style::cohere ? cohere::family() : canary::family(); }
const TensorTable& table_of(Style s) { return s == Style::cohere ? cohere::tensor_table() : canary::tensor_table(); }

// A context whose tensors get memory: graphs are computed in place with the
// CPU graph runner, so every named intermediate can be read after the compute.
class Graphs {
public:
    // The third field turns no_alloc off, so each tensor gets its own data inside this 96 MiB
    // arena. Inputs set once therefore keep their values over repeated computes. The runner takes
    // its work buffer from the same arena on every compute, so a graph run in a loop needs
    // headroom.
    Graphs() {
        ggml_init_params p{size_t{96} << 20, nullptr, false};
        ctx = ggml_init(p);
    }
    ~Graphs() { ggml_free(ctx); }
    // ASSERT_EQ returns from the enclosing function, which is why this one returns void. A failure
    // leaves compute but not the calling test.
    void compute(ggml_cgraph* gf) { ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS); }
    // Copies as many bytes as the tensor holds, so the source must match its element type and
    // length. The F16 step mask over 16 rows takes 32 bytes, and one I64 row index takes 8.
    static void set(ggml_tensor* t, const void* data) { std::memcpy(t->data, data, ggml_nbytes(t)); }
    // Reads the data as contiguous F32. I32 results such as the argmax must be copied out
    // separately.
    static std::vector<float> get(const ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        std::memcpy(v.data(), t->data, v.size() * sizeof(float));
        return v;
    }
    ggml_context* ctx = nullptr;
};

// A fixed seed gives the same values on every run, and the graph and the reference are fed from
// the same vector.
std::vector<float> random_values(size_t n, unsigned seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Rows [from, to) of a [rows x width] matrix.
std::vector<float> rows_of(const Vec& m, int width, int from, int to) {
    return std::vector<float>(m.begin() + int64_t{from} * width, m.begin() + int64_t{to} * width);
}

// Subtracting the row maximum first keeps every exponent at or below zero, so exp cannot overflow.
// A row {0, 0} has maximum 0 and sum 2, and both entries become -log 2, about -0.693.
Vec log_softmax_rows(Vec x, int width) {
    for (size_t r = 0; r < x.size() / width; ++r) {
        double mx = -INFINITY, sum = 0;
        for (int i = 0; i < width; ++i) mx = std::max(mx, x[r * width + i]);
        for (int i = 0; i < width; ++i) sum += std::exp(x[r * width + i] - mx);
        for (int i = 0; i < width; ++i) x[r * width + i] -= mx + std::log(sum);
    }
    return x;
}

// The index is relative to from, and the first of several equal maxima wins.
int argmax(const std::vector<float>& v, size_t from, size_t n) {
    return static_cast<int>(std::max_element(v.begin() + from, v.begin() + from + n) - (v.begin() + from));
}

// A mask added to attention scores: 0 leaves a slot visible and minus infinity removes it.
// visible_mask(16, 5) opens slots 0 to 4 and closes 5 to 15. The values are half floats because
// the step graphs take F16 masks, and a visible count above width is capped.
std::vector<ggml_fp16_t> visible_mask(int width, int visible) {
    std::vector<ggml_fp16_t> m(static_cast<size_t>(width), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(m.begin(), std::min(visible, width), ggml_fp32_to_fp16(0.0f));
    return m;
}

struct EncoderCase {
    const char* name;
    Style style;
    int width;
    bool bridge;
    bool flash;
    // Largest accepted difference, ten times wider for the flash cases than for the others.
    double tol;
    int mid;  // the middle block named
};

}  // namespace

// Both families run with and without flash attention, and Canary with and without a bridge.
// Besides the values, the test pins the tensor names and which blocks are exposed as dump points.
TEST(EncdecGraph, EncoderMatchesTheReference) {
    const EncoderCase cases[] = {
        {"cohere", Style::cohere, 16, true, false, 2e-3, 1},
        {"cohere flash", Style::cohere, 16, true, true, 2e-2, 1},
        {"canary without bridge", Style::canary, 16, false, false, 2e-3, 2},
        {"canary bridge flash", Style::canary, 24, true, true, 2e-2, 2},
    };
    // The factor of 8 is three halvings that round up: 17, 9, 5, 3.
    const int n = 17;  // 3 encoder frames
    for (const EncoderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors t;
        // Four encoder blocks keep the first, middle and last apart: the middle is 4/2 - 1 = 1 for
        // Cohere and 4/2 = 2 for Canary.
        const Geometry geo = geometry(c.style, 4, 1, c.width, c.bridge);
        const Weights w = reference::make_weights(t, table_of(c.style), geo);
        const std::vector<float> mel = random_values(size_t{128} * n, 3);
        Graphs g;
        const EncoderBuild e =
            build_encoder_graph(g.ctx, family_of(c.style), w, geo, n, GGML_TYPE_F32, c.flash, "CPU");
        ASSERT_TRUE(e.usable());
        ASSERT_NE(e.pos_in, nullptr);
        // Relative offsets for 3 frames run from -2 to 2, hence 2 * 3 - 1 = 5 columns.
        ASSERT_EQ(e.pos_in->ne[1], 5);
        Graphs::set(e.mel_in, mel.data());
        std::vector<float> table, inv;
        // The position table is a graph input and not a weight, so it has to be filled and copied
        // in before the compute, just like the mel frames.
        fill_positions(e, geo.encoder.d_model, table, inv);
        Graphs::set(e.pos_in, table.data());
        g.compute(e.graph);
        const reference::EncoderOut want = reference::encoder(t, w, geo, mel, n);
        ASSERT_EQ(want.T, 3);
        block_test::expect_close(Graphs::get(e.output), want.out, c.tol);
        // Checking the encoder output before the bridge as well tells an error in the blocks from
        // one in the projection.
        block_test::expect_close(Graphs::get(e.dump_native), want.native, c.tol);
        // Names and dump points.
        EXPECT_EQ(e.mid_block, c.mid);
        // The last block's output is the encoder output and carries that name.
        EXPECT_EQ(e.dump_block_last, e.dump_native);
        for (int l : {0, c.mid}) {
            const std::string name = "enc.block." + std::to_string(l) + ".out";
            EXPECT_NE(ggml_graph_get_tensor(e.graph, name.c_str()), nullptr) << name;
        }
        // With four blocks, block 2 for Cohere and block 1 for Canary is neither first, middle nor
        // last, so it must not carry a dump name.
        const std::string other = "enc.block." + std::to_string(c.style == Style::cohere ? 2 : 1) + ".out";
        EXPECT_EQ(ggml_graph_get_tensor(e.graph, other.c_str()), nullptr);
        // The final tensor is named after the projection for Cohere but stays "enc.final" for
        // Canary. A bridged Canary encoder therefore calls its unprojected output "enc.native",
        // which keeps the two names distinct.
        EXPECT_STREQ(ggml_get_name(e.output), c.style == Style::cohere ? "enc_dec_proj.out" : "enc.final");
        EXPECT_STREQ(ggml_get_name(e.dump_native), c.style == Style::cohere ? "enc.final"
                                                   : c.bridge                ? "enc.native"
                                                                             : "enc.final");
        EXPECT_STREQ(ggml_get_name(e.dump_pre_encode), "enc.pre_encode.out");
    }
}

TEST(EncdecGraph, EncoderRefusesWhatItCannotBuild) {
    struct Case {
        const char* name;
        int factor, mels;
        std::string line;
    };
    const Case cases[] = {
        {"factor 4", 4, 128,
         "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
        {"80 mel bins", 8, 80,
         "cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tensors t;
        Geometry geo = geometry(Style::cohere, 1, 1, 16, true);
        const Weights w = reference::make_weights(t, table_of(Style::cohere), geo);
        // The weights were made from the supported geometry, and only then is the geometry
        // changed. The refusal thus comes from the factor or mel count and not from a badly shaped
        // tensor.
        geo.encoder.subsampling_factor = c.factor;
        geo.num_mels = c.mels;
        Graphs g;
        test_seams::LogCapture log;
        EXPECT_FALSE(build_encoder_graph(g.ctx, cohere::family(), w, geo, 17, 0, false, "CPU").usable());
        EXPECT_TRUE(log.contains(c.line));
    }
    // A malformed block is refused before any node: a load error, never a ggml abort.
    Tensors t;
    const Geometry geo = geometry(Style::canary, 1, 1, 16, false);
    Weights w = reference::make_weights(t, table_of(Style::canary), geo);
    // Width 16 over 2 heads needs 8 bias values per head, and this tensor has 4.
    w.enc[0].pos_bias_u = t.rand({4, 2});
    Graphs g;
    EXPECT_FALSE(build_encoder_graph(g.ctx, canary::family(), w, geo, 17, 0, false, "CPU").usable());
}

namespace {

// The four cases pair each cache type once with flash and once without, spread over the two
// families.
struct DecoderCase {
    const char* name;
    Style style;
    ggml_type cache;
    bool flash;
    double tol;
};

// The prompt of four tokens, then three steps.
const std::vector<int32_t> k_tokens = {5, 17, 2, 33, 8, 8, 21};
// The prompt fills cache rows 0 to 3 and the steps rows 4 to 6. A context of 16 leaves rows beyond
// the sequence that the step mask has to hide.
constexpr int k_prompt = 4, k_enc = 5, k_ctx = 16;

}  // namespace

// The graphs share one cache and must run in this order: the cross-KV fill, the prompt pass, then
// the steps. Each reads what earlier ones stored, so a wrong write also shows up in later logits.
TEST(EncdecGraph, PromptAndStepsMatchTheReference) {
    const DecoderCase cases[] = {
        {"cohere F32", Style::cohere, GGML_TYPE_F32, false, 2e-3},
        {"cohere F16 flash", Style::cohere, GGML_TYPE_F16, true, 3e-2},
        {"canary F32 flash", Style::canary, GGML_TYPE_F32, true, 1e-2},
        {"canary F16", Style::canary, GGML_TYPE_F16, false, 3e-2},
    };
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (const DecoderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Family& fam = family_of(c.style);
        Tensors t;
        const Geometry geo = geometry(c.style, 1, 2, 16, true);
        const Weights w = reference::make_weights(t, table_of(c.style), geo);
        const std::vector<float> enc = random_values(size_t{16} * k_enc, 9);
        // One reference pass over all seven tokens yields raw logits for every position. Row p is
        // what the cached decoder must give after token p, since causal attention hides the tokens
        // that follow.
        const Vec want = reference::decoder_logits(t, w, geo, Vec(enc.begin(), enc.end()), k_enc, k_tokens);
        const int V = geo.vocab;

        graph::KvCache kv;
        ASSERT_TRUE(kv_cache_init(kv, fam, cpu, k_ctx, k_enc, 16, 2, c.cache));
        {
            // Each phase has its own arena, released at the end of its scope. The keys and values
            // survive because they live in the cache's backend buffer.
            Graphs g;
            const DecoderBuild x = build_cross_kv_graph(g.ctx, fam, w, geo, kv, k_enc);
            ASSERT_NE(x.graph, nullptr);
            Graphs::set(x.encoder_out, enc.data());
            g.compute(x.graph);
        }
        {
            Graphs g;
            // Nothing is cached yet, so n_past is 0 and the mask is 4 by 4. With argmax off the
            // graph returns logits for all four prompt positions.
            const DecoderBuild p = build_decoder_graph_kv(g.ctx, fam, w, geo, kv, k_prompt, 0, k_enc, false, c.flash);
            ASSERT_NE(p.graph, nullptr);
            ASSERT_NE(p.causal_mask, nullptr);
            EXPECT_EQ(p.causal_mask->ne[0], k_prompt);
            std::vector<int32_t> pos = {0, 1, 2, 3};
            // Row j belongs to the querying token and column i to the one it looks at, so row 1
            // opens columns 0 and 1 and closes 2 and 3. This mask is F32, where -1e9 fits; a half
            // float ends at 65504, which is why the step masks use minus infinity.
            std::vector<float> mask(size_t{k_prompt} * k_prompt, 0.0f);
            for (int j = 0; j < k_prompt; ++j)
                for (int i = j + 1; i < k_prompt; ++i) mask[size_t(j) * k_prompt + i] = -1e9f;
            Graphs::set(p.token_ids, k_tokens.data());
            Graphs::set(p.pos_ids, pos.data());
            Graphs::set(p.causal_mask, mask.data());
            g.compute(p.graph);
            // log_softmax is on in this geometry, so the normalized output is compared with a
            // normalized reference and logits_raw with the plain one.
            block_test::expect_close(Graphs::get(p.logits),
                                     log_softmax_rows(Vec(want.begin(), want.begin() + k_prompt * V), V), c.tol);
            block_test::expect_close(Graphs::get(p.logits_raw), rows_of(want, V, 0, k_prompt), c.tol);
        }
        // The fixed step graph, built once over the whole cache, for every step.
        Graphs g;
        const StepBuild s = build_step_graph(g.ctx, fam, w, geo, kv, k_ctx, k_enc, c.flash);
        ASSERT_NE(s.graph, nullptr);
        // StepBuild has no field for the logits, so they are found by name. They are raw, as the
        // comparison below applies no log-softmax to the reference.
        ggml_tensor* logits = ggml_graph_get_tensor(s.graph, "step.logits");
        ASSERT_NE(logits, nullptr);
        for (int p = k_prompt; p < static_cast<int>(k_tokens.size()); ++p) {
            SCOPED_TRACE(p);
            // The row index tensor is I64, so set copies 8 bytes; the 4-byte loop variable would
            // be too short a source.
            const int64_t row = p;
            // The token's own row is written in this step and attended too, hence p + 1. At p = 4,
            // rows 0 to 4 are visible.
            const std::vector<ggml_fp16_t> mask = visible_mask(k_ctx, p + 1);
            Graphs::set(s.token_id, &k_tokens[size_t(p)]);
            Graphs::set(s.pos_id, &p);
            Graphs::set(s.kv_idx, &row);
            Graphs::set(s.mask, mask.data());
            g.compute(s.graph);
            const std::vector<float> got = Graphs::get(logits);
            block_test::expect_close(got, rows_of(want, V, p, p + 1), c.tol);
            int32_t chosen = -1;
            std::memcpy(&chosen, s.argmax->data, sizeof chosen);
            // The choice is held against the graph's own logits, so a near tie that rounds
            // differently in the reference cannot fail the test.
            EXPECT_EQ(chosen, argmax(got, 0, size_t(V)));
        }
        // One token after the cached positions through the prompt graph (the per-step path), argmax mode.
        Graphs one;
        // The last token, index 6, is decoded again: six positions count as cached, and row 6 is
        // written anew with the same token.
        const int p = static_cast<int>(k_tokens.size()) - 1;
        const DecoderBuild d = build_decoder_graph_kv(one.ctx, fam, w, geo, kv, 1, p, k_enc, true, c.flash);
        ASSERT_NE(d.argmax, nullptr);
        // A single token may see every earlier row and itself, so there is nothing to mask.
        EXPECT_EQ(d.causal_mask, nullptr);
        Graphs::set(d.token_ids, &k_tokens[size_t(p)]);
        Graphs::set(d.pos_ids, &p);
        one.compute(d.graph);
        // In argmax mode the logits stay raw, unlike those of the prompt pass above.
        block_test::expect_close(Graphs::get(d.logits), rows_of(want, V, p, p + 1), c.tol);
    }
    ggml_backend_free(cpu);
}

// The uncached decoder equals the prompt pass plus the steps: all positions at once.
TEST(EncdecGraph, UncachedDecoderMatchesTheReference) {
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        Tensors t;
        Geometry geo = geometry(Style::cohere, 1, 2, 16, true);
        const Weights w = reference::make_weights(t, table_of(Style::cohere), geo);
        const std::vector<float> enc = random_values(size_t{16} * k_enc, 9);
        const Vec want = reference::decoder_logits(t, w, geo, Vec(enc.begin(), enc.end()), k_enc, k_tokens);
        const int n = static_cast<int>(k_tokens.size());
        Graphs g;
        const DecoderBuild d = build_decoder_graph(g.ctx, cohere::family(), w, geo, n, k_enc, flash);
        ASSERT_NE(d.graph, nullptr);
        std::vector<int32_t> pos(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) pos[size_t(i)] = i;
        std::vector<float> mask(size_t(n) * n, 0.0f);
        for (int j = 0; j < n; ++j)
            for (int i = j + 1; i < n; ++i) mask[size_t(j) * n + i] = -1e9f;
        Graphs::set(d.token_ids, k_tokens.data());
        Graphs::set(d.pos_ids, pos.data());
        // Without a cache there is no separate cross-KV fill, so the encoder output goes straight
        // into this graph.
        Graphs::set(d.encoder_out, enc.data());
        Graphs::set(d.causal_mask, mask.data());
        g.compute(d.graph);
        block_test::expect_close(Graphs::get(d.logits), log_softmax_rows(want, geo.vocab), flash ? 1e-2 : 2e-3);
    }
}

// Streams of different encoder lengths in one batched step graph: each
// stream's logits equal its own single-stream decode.
TEST(EncdecGraph, BatchedStepsMatchEachStream) {
    const std::vector<std::vector<int32_t>> tokens = {{5, 17, 2, 33, 8, 8}, {1, 1, 39, 12, 3, 30}};
    // The second stream is shorter than the batch length T = 5, so its last two frames are
    // padding.
    const std::vector<int> frames = {5, 3};
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (const Style style : {Style::cohere, Style::canary}) {
        for (const ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            SCOPED_TRACE(ggml_type_name(cache));
            const Family& fam = family_of(style);
            Tensors t;
            const Geometry geo = geometry(style, 1, 2, 16, true);
            const Weights w = reference::make_weights(t, table_of(style), geo);
            const int V = geo.vocab, B = 2, T = 5;
            std::vector<std::vector<float>> enc = {random_values(16 * 5, 9), random_values(16 * 3, 10)};
            graph::KvCache kv;
            ASSERT_TRUE(kv_cache_init_batched(kv, fam, cpu, k_ctx, T, 16, 2, B, cache));
            EXPECT_EQ(kv.n_rows, B);
            {
                Graphs g;
                const DecoderBuild x = build_cross_kv_graph_batched(g.ctx, fam, w, geo, kv, T, B);
                ASSERT_NE(x.graph, nullptr);
                std::vector<float> packed(size_t{16} * T * B, 0.0f);
                // Stream b starts at value b * 80. The second one fills 48 of its 80 values and
                // leaves zeros for frames 3 and 4.
                for (int b = 0; b < B; ++b) std::copy(enc[b].begin(), enc[b].end(), packed.begin() + b * 16 * T);
                Graphs::set(x.encoder_out, packed.data());
                g.compute(x.graph);
            }
            Graphs g;
            // The graph looks at the first 8 rows of a 16-row cache, enough for six tokens, so the
            // self masks are 8 wide.
            const StepBuildBatched s = build_step_graph_batched(g.ctx, fam, w, geo, kv, 8, T, B, true);
            ASSERT_NE(s.graph, nullptr);
            ggml_tensor* logits = ggml_graph_get_tensor(s.graph, "step.logits");
            // The cross mask closes the padded frames; without it the second stream would attend
            // to zeros its reference never sees. It does not change between steps and is set once.
            std::vector<ggml_fp16_t> cross(size_t(T) * B, ggml_fp32_to_fp16(-INFINITY));
            for (int b = 0; b < B; ++b) std::fill_n(cross.begin() + b * T, frames[b], ggml_fp32_to_fp16(0.0f));
            Graphs::set(s.cross_mask, cross.data());
            std::vector<Vec> want;
            // Each reference runs over the stream's true frame count, not the padded length.
            for (int b = 0; b < B; ++b)
                want.push_back(reference::decoder_logits(t, w, geo, Vec(enc[b].begin(), enc[b].end()), frames[b],
                                                         tokens[b]));
            // There is no prompt pass here: decoding starts from an empty cache, and the first
            // step sees just the row it writes itself.
            for (int p = 0; p < 6; ++p) {
                SCOPED_TRACE(p);
                std::vector<int32_t> tok = {tokens[0][p], tokens[1][p]}, pos = {p, p};
                std::vector<int64_t> idx = {p, p};
                std::vector<ggml_fp16_t> mask;
                // The masks lie one after the other in stream order, matching the batch as the
                // last dimension of the tensor.
                for (int b = 0; b < B; ++b) {
                    const auto m = visible_mask(8, p + 1);
                    mask.insert(mask.end(), m.begin(), m.end());
                }
                Graphs::set(s.token_ids, tok.data());
                Graphs::set(s.pos_ids, pos.data());
                Graphs::set(s.kv_idx, idx.data());
                Graphs::set(s.self_mask, mask.data());
                g.compute(s.graph);
                const std::vector<float> got = Graphs::get(logits);
                // Stream b owns the logits from b * 40 up to (b + 1) * 40.
                for (int b = 0; b < B; ++b)
                    block_test::expect_close(std::vector<float>(got.begin() + b * V, got.begin() + (b + 1) * V),
                                             rows_of(want[b], V, p, p + 1), cache == GGML_TYPE_F16 ? 3e-2 : 1e-2);
            }
        }
    }
    ggml_backend_free(cpu);
}

TEST(EncdecGraph, BuildersRefuseWhatDoesNotFit) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    Tensors t;
    const Geometry geo = geometry(Style::canary, 1, 6, 16, true);
    const Weights w = reference::make_weights(t, table_of(Style::canary), geo);
    const Family& fam = canary::family();
    graph::KvCache kv;
    {
        test_seams::LogCapture log;
        // The refused type must leave no buffer behind, since the same cache object is initialized
        // with F16 further down.
        EXPECT_FALSE(kv_cache_init(kv, fam, cpu, 8, 4, 16, 6, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.contains("canary kv_cache: unsupported kv_type=8"));
        EXPECT_EQ(kv.buffer, nullptr);
        EXPECT_FALSE(kv_cache_init_batched(kv, fam, cpu, 8, 4, 16, 6, 3, GGML_TYPE_Q8_0));
        EXPECT_TRUE(log.contains("canary kv_cache(batched): unsupported kv_type"));
    }
    ASSERT_TRUE(kv_cache_init(kv, fam, cpu, 8, 4, 16, 6, GGML_TYPE_F16));
    Graphs g;
    test_seams::LogCapture log;
    // A step as wide as the cache is the largest allowed: 8 of 8 rows builds and 9 does not.
    EXPECT_NE(build_step_graph(g.ctx, fam, w, geo, kv, 8, 4, true).graph, nullptr);
    EXPECT_EQ(build_step_graph(g.ctx, fam, w, geo, kv, 9, 4, true).graph, nullptr);
    EXPECT_TRUE(log.contains("canary step: max_n_kv=9 exceeds kv_cache.n_ctx=8"));
    EXPECT_EQ(build_step_graph_batched(g.ctx, fam, w, geo, kv, 8, 4, 1, false).graph, nullptr);
    EXPECT_TRUE(log.contains("canary step(batched): requires flash path"));
    // Two tokens after five cached positions need a [7, 2] mask; six layers record 0, 3 and 5.
    const DecoderBuild d = build_decoder_graph_kv(g.ctx, fam, w, geo, kv, 2, 5, 4, false, false);
    ASSERT_NE(d.causal_mask, nullptr);
    // The mask spans cached and new positions, 5 + 2 = 7, which still fits the 8 rows.
    EXPECT_EQ(d.causal_mask->ne[0], 7);
    EXPECT_EQ(d.causal_mask->ne[1], 2);
    for (int l = 0; l < 6; ++l) EXPECT_EQ(d.self_out[size_t(l)] != nullptr, l == 0 || l == 3 || l == 5) << l;
    // Past the cache: refused with a message instead of a write beyond it.
    EXPECT_EQ(build_decoder_graph_kv(g.ctx, fam, w, geo, kv, 4, 5, 4, false, false).graph, nullptr);
    // A Cohere head without log-softmax names the raw logits "dec.logits".
    Geometry raw = geometry(Style::cohere, 1, 1, 16, true);
    // With log-softmax off there is one logits tensor, so both fields must point to it.
    raw.log_softmax = false;
    Tensors tc;
    const Weights wc = reference::make_weights(tc, table_of(Style::cohere), raw);
    graph::KvCache kc;
    ASSERT_TRUE(kv_cache_init(kc, cohere::family(), cpu, 8, 4, 16, 1, GGML_TYPE_F32));
    const DecoderBuild c = build_decoder_graph_kv(g.ctx, cohere::family(), wc, raw, kc, 1, 0, 4, false, false);
    EXPECT_EQ(c.logits, c.logits_raw);
    EXPECT_STREQ(ggml_get_name(c.logits), "dec.logits");
    // Both caches are still in scope here, so their buffers are released by hand before the
    // backend they were allocated from.
    kv.free();
    kc.free();
    EXPECT_EQ(kv.n_rows, 0);
    ggml_backend_free(cpu);
}

}  // namespace ravlin::encdec
