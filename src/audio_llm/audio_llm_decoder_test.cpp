// The skeleton's decoder graphs and drivers on a small in-memory decoder:
// the prefill forms against each other and against single steps, greedy
// decoding on the successor decoder, batches against single rows.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "audio_llm/session.h"
#include "base/log.h"
#include "core/seams/key_file.h"
#include "core/seams/test_files.h"
#include "fixtures/audio_llm_fixture.h"
#include "graph/block_test_support.h"

namespace al = ravlin::audio_llm;
namespace fx = ravlin::fixtures;
namespace ref = ravlin::block_test;
using ravlin::causal_lm::KvCache;

namespace {

// Small enough to run on the CPU in a moment, yet with a real split between query and key/value
// heads: 4 x 4 = 16 query channels against 2 x 4 = 8 key/value channels, so a mix-up of the two
// widths changes a tensor's extents. Token ids used with the default shape have to stay below 12.
struct Shape {
    int32_t layers = 2, hidden = 16, inter = 24, heads = 4, kv_heads = 2, head_dim = 4, vocab = 12;
};

// Each message has its own wording, so a test that compares the whole text also proves which check
// refused. The number and type of the placeholders must match what the builders pass, since these
// are printf formats.
al::DecoderTable test_table() {
    al::DecoderTable t{};
    al::DecoderMessages& m = t.msg;
    m.prefill_invalid = "lm decoder: invalid arg (T_prompt=%d, T_audio=%d)";
    m.prefill_lengths = "lm decoder: %d + %d + %d != %d";
    m.prefill_no_cache = "lm decoder: no cache";
    m.prefill_exceeds = "lm decoder: T_prompt=%d exceeds %d";
    m.prefill_graph = "lm decoder: graph";
    m.chunk_invalid = "lm chunk: invalid (T_chunk=%d max_n_kv=%d)";
    m.chunk_lengths = "lm chunk: %d + %d + %d != %d";
    m.chunk_no_cache = "lm chunk: no cache";
    m.chunk_exceeds = "lm chunk: max_n_kv=%d exceeds %d";
    m.chunk_graph = "lm chunk: graph";
    m.step_invalid = "lm step: invalid (max_n_kv=%d)";
    m.step_no_cache = "lm step: no cache";
    m.step_exceeds = "lm step: max_n_kv=%d exceeds %d";
    m.step_graph = "lm step: graph";
    m.bprefill_invalid = "lm prefill(batched): invalid (%d, %d, %d)";
    m.bprefill_cache = "lm prefill(batched): cache mismatch";
    m.bprefill_flash = "lm prefill(batched): flash only";
    m.bprefill_exceeds = "lm prefill(batched): %d > %d";
    m.bprefill_graph = "lm prefill(batched): graph";
    m.bprefill_block = "lm prefill(batched): block %d";
    m.bstep_invalid = "lm step(batched): invalid (%d, %d)";
    m.bstep_no_cache = "lm step(batched): no cache";
    m.bstep_rows = "lm step(batched): rows %d != %d";
    m.bstep_exceeds = "lm step(batched): %d exceeds %d";
    m.bstep_flash = "lm step(batched): flash only";
    m.bstep_graph = "lm step(batched): graph";
    m.bstep_block = "lm step(batched): block %d";
    // Lets a prefill run on text alone, as the greedy tests do. The refusal test copies the table
    // and turns this off to reach the check for missing audio.
    t.audio_optional = true;
    return t;
}

// The "lm run" prefix and the truncation text reach the log word for word, and the greedy cases
// compare whole warning lines, so a change here needs the same change in their expected strings.
al::RunTable test_run_table() {
    al::RunTable r;
    r.tag = "lm";
    r.run = "lm run";
    r.prefill_mib = 4;
    r.step_mib = 4;
    r.bprefill_mib = 4;
    r.bstep_mib = 4;
    r.kv_failed = "lm run: cache (n_ctx=%d, %d x %d x %d)";
    r.prefill_alloc = "lm run: prefill alloc (T_prompt=%d)";
    r.prefill_compute = "lm run: prefill compute (%d)";
    r.step_context = "lm step: context";
    r.step_alloc = "lm step: alloc";
    r.step_compute = "lm step: compute (%d)";
    r.truncated = "lm run: output truncated at %d tokens";
    r.bkv_failed = "lm run_batch: cache (n_ctx=%d x %d)";
    return r;
}

// A decoder in CPU memory with its model and session: random weights, or the
// values of a fixture writer by name.
class TinyLm {
public:
    // With `norm_table`, the FFN norms also go into the override table [hidden, layers].
    explicit TinyLm(const Shape& sh, const std::map<std::string, std::vector<float>>* given = nullptr,
                    int32_t kv_type = 1, int32_t n_ctx = 256, bool norm_table = false)
        : sh_(sh) {
        // The keys repeat the extents the weights below are created with. Both come from the same
        // Shape, which keeps the graph's reshapes in step with the tensors.
        keys.n_layers = sh.layers;
        keys.hidden_size = sh.hidden;
        keys.intermediate_size = sh.inter;
        keys.n_heads = sh.heads;
        keys.n_kv_heads = sh.kv_heads;
        keys.head_dim = sh.head_dim;
        keys.rms_norm_eps = 1e-6f;
        keys.rope_theta = 10000.0f;
        keys.max_position_embeddings = 4096;
        keys.vocab_size = sh.vocab;
        // Q and KV are the total widths of the query and key/value projections. They need not
        // equal H: the successor shape has H = 48 but Q = 2 x 8 = 16 and KV = 1 x 8 = 8, which is
        // why the output projection is declared {Q, H}.
        const int64_t H = sh.hidden, I = sh.inter, Q = int64_t{sh.heads} * sh.head_dim,
                      KV = int64_t{sh.kv_heads} * sh.head_dim;
        // With given values a missing name throws from at(), so a wrong fixture stops the test at
        // once. Without them the values come from one generator in call order: adding, removing or
        // moving a call changes the weights of each tensor created after it. Norm weights use
        // offset 1 and scale 0.2, so they lie around 0.8 to 1.2 and never near zero.
        auto tensor = [&](const std::string& name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
            if (given) return t.input(ne, given->at(name));
            // Counts elements for one or two extents only; a third extent would be left out of the
            // product.
            std::vector<float> v(static_cast<size_t>(ne[0] * (ne.size() > 1 ? ne[1] : 1)));
            std::uniform_real_distribution<float> u(-scale, scale);
            for (float& x : v) x = offset + u(rng_);
            return t.input(ne, v);
        };
        w.token_embd = tensor("dec.token_embd.weight", {H, sh.vocab}, 1.0f);
        w.output_norm = tensor("dec.output_norm.weight", {H}, 0.2f, 1.0f);
        for (int l = 0; l < sh.layers; ++l) {
            const std::string b = "dec.blocks." + std::to_string(l) + ".";
            al::DecoderBlock d;
            d.norm_attn = tensor(b + "norm_attn.weight", {H}, 0.2f, 1.0f);
            d.norm_ffn = tensor(b + "norm_ffn.weight", {H}, 0.2f, 1.0f);
            d.q = tensor(b + "attn.q.weight", {H, Q}, 0.5f);
            d.k = tensor(b + "attn.k.weight", {H, KV}, 0.5f);
            d.v = tensor(b + "attn.v.weight", {H, KV}, 0.5f);
            d.o = tensor(b + "attn.o.weight", {Q, H}, 0.5f);
            d.q_norm = tensor(b + "attn.q_norm.weight", {sh.head_dim}, 0.2f, 1.0f);
            d.k_norm = tensor(b + "attn.k_norm.weight", {sh.head_dim}, 0.2f, 1.0f);
            ggml_tensor* gate = tensor(b + "ffn.gate.weight", {H, I}, 0.5f);
            ggml_tensor* up = tensor(b + "ffn.up.weight", {H, I}, 0.5f);
            std::vector<float> packed = t.host(gate);
            packed.insert(packed.end(), t.host(up).begin(), t.host(up).end());
            d.gate_up = t.input({H, 2 * I}, packed);
            d.down = tensor(b + "ffn.down.weight", {I, H}, 0.5f);
            w.blocks.push_back(d);
        }
        // One row of H values per layer, in layer order, copied from the norms the blocks already
        // hold. No random numbers are drawn here, so a decoder with the table has the same weights
        // as one without it.
        if (norm_table) {
            std::vector<float> norms;
            for (const al::DecoderBlock& b : w.blocks)
                norms.insert(norms.end(), t.host(b.norm_ffn).begin(), t.host(b.norm_ffn).end());
            ffn_norms = t.input({H, sh.layers}, norms);
        }
        // Every tensor has to be declared before this point, the optional norm table included.
        t.upload();
        ggml_backend_t cpu = ggml_backend_cpu_init();
        model.plan.backends = {cpu};
        model.plan.primary = cpu;
        ravlin_session_params p;
        ravlin_session_params_init(&p);
        p.n_threads = 2;
        p.kv_type = kv_type;
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and gtest
        // does not allow that in a constructor. A failure is recorded, but the object is still
        // handed to the test.
        EXPECT_EQ(al::init_session(s, &model, p, keys, n_ctx, "lm init: cache"), RAVLIN_OK);
        EXPECT_EQ(al::ensure_scheduler(s, "lm run"), RAVLIN_OK);
    }

    // The returned Decoder only points into this object, so it must not outlive it. In return, a
    // later change to the table or keys is seen without building anything again.
    al::Decoder dec() const {
        al::Decoder d;
        d.table = &table;
        d.keys = &keys;
        d.w = &w;
        d.ffn_norms = ffn_norms;
        return d;
    }
    // The token embedding rows of `ids` (hidden floats each).
    std::vector<float> embedding(const std::vector<int32_t>& ids) const {
        // Ids are not checked: each must lie in [0, vocab). Id 3 with hidden 16 copies the floats
        // from 48 up to 64.
        const std::vector<float>& e = t.host(w.token_embd);
        std::vector<float> out;
        for (int32_t id : ids)
            out.insert(out.end(), e.begin() + int64_t{id} * sh_.hidden, e.begin() + int64_t{id + 1} * sh_.hidden);
        return out;
    }

    ref::Tensors t{64, true};
    al::DecoderKeys keys;
    al::DecoderWeights w;
    al::DecoderTable table = test_table();
    al::RunTable run = test_run_table();
    // Stays null unless the constructor was asked for the norm table; dec() passes it on either
    // way.
    ggml_tensor* ffn_norms = nullptr;
    al::Model model;
    al::Session s;

private:
    Shape sh_;
    // The fixed seed gives two objects of the same shape identical weights. The FFN-norm override
    // check compares the logits of two such objects and depends on this.
    std::mt19937 rng_{5};
};

// The same seed gives the same frames within one build; the standard does not fix the
// distribution's exact output, so expected numbers should not be written down from it. With n = 0
// the result is empty, which the text-only batch rows use.
std::vector<float> random_frames(int n, int hidden, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n) * hidden);
    for (float& x : v) x = u(rng);
    return v;
}

// The last position's logits of a prefill of `ids` with `frames` at [at, at + n_audio).
std::vector<float> prefill_logits(TinyLm& lm, const std::vector<int32_t>& ids, const std::vector<float>& frames,
                                  int at, int n_audio, al::Audio audio, bool flash, bool last_only) {
    // The suffix is what remains after the prefix and the audio. For nine ids with audio at 2 and
    // three frames it is 9 - 2 - 3 = 4, so the three segments add up to T as the builder demands.
    const int T = static_cast<int>(ids.size()), H = lm.keys.hidden_size;
    al::PrefillInput in;
    in.prompt = &ids;
    in.args.T_prompt = T;
    in.args.T_audio = n_audio;
    in.args.prefix_len = at;
    in.args.suffix_len = T - at - n_audio;
    in.args.audio = audio;
    in.args.flash = flash;
    in.args.last_only = last_only;
    // Declared outside the branches because the input struct keeps bare pointers to them: they
    // have to live, unresized, until prefill has run.
    std::vector<float> rows, keep;
    std::vector<int64_t> positions;
    for (int i = 0; i < n_audio; ++i) positions.push_back(at + i);
    // Three ways to hand over the same audio. Here the frames are spread over a buffer with a row
    // for every position, along with a mask that tells which positions keep their token embedding;
    // the last branch passes just the n_audio frames, packed together.
    if (audio == al::Audio::keep) {
        al::build_injection(H, T, frames, positions, rows, keep);
        in.audio = rows.data();
        in.keep = &keep;
    } else if (audio == al::Audio::add) {
        // The frame minus the placeholder's embedding: the sum is the frame.
        const std::vector<float> e = lm.embedding(ids);
        // Positions without audio stay zero, so the addition leaves their embeddings unchanged.
        rows.assign(e.size(), 0.0f);
        for (int i = 0; i < n_audio; ++i)
            for (int c = 0; c < H; ++c)
                rows[size_t(at + i) * H + c] = frames[size_t(i) * H + c] - e[size_t(at + i) * H + c];
        in.audio = rows.data();
    } else {
        in.audio = frames.data();
    }
    std::vector<float> logits;
    // The helper returns a value, so it cannot use ASSERT. The cache is ensured before each
    // prefill, and the prefill leaves its keys and values in lm.s, where the step test picks them
    // up.
    EXPECT_EQ(al::ensure_cache(lm.s, lm.dec(), lm.run, lm.model.plan.primary, 64), RAVLIN_OK);
    EXPECT_EQ(al::prefill(lm.s, lm.dec(), lm.run, in, logits), RAVLIN_OK);
    return logits;
}

// Computes one graph of the session's context on its scheduler.
void run_graph(TinyLm& lm, ggml_cgraph* gf, const std::function<void()>& inputs) {
    // Inputs are written through a callback because their tensors have no memory until the graph
    // is allocated, and the values must be there before it is computed. A failed ASSERT leaves
    // only this function; the calling test carries on with the failure recorded.
    ASSERT_TRUE(al::alloc_graph(lm.s, gf, "lm", 0));
    inputs();
    ASSERT_EQ(al::compute_graph(lm.s, gf), GGML_STATUS_SUCCESS);
}

// For F32 tensors only: the buffer is sized by element count, while the copy is sized by the
// tensor's bytes.
std::vector<float> read(ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// Copies as many bytes as the tensor holds, so the source must have that many elements of exactly
// the tensor's type; neither is checked.
void set(ggml_tensor* t, const void* data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

}  // namespace

TEST(AudioLlmDecoder, PrefillFormsAgreeWithEachOtherAndWithSteps) {
    const std::vector<int32_t> ids = {3, 7, 0, 0, 0, 5, 9, 2, 11};  // audio at 2 ... 4
    const int at = 2, n_audio = 3, T = static_cast<int>(ids.size());
    // The F16 cache gets a wider tolerance because keys and values are rounded to half precision
    // when stored, and that error carries into the logits.
    const struct {
        const char* name;
        bool flash;
        int32_t kv_type;
        double tol;
    } cases[] = {
        {"F32 cache", false, 1, 1e-4},
        {"F32 cache, flash", true, 1, 1e-4},
        {"F16 cache, flash", true, 2, 3e-3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyLm lm(Shape{}, nullptr, c.kv_type);
        const int H = lm.keys.hidden_size;
        const std::vector<float> frames = random_frames(n_audio, H, 3);
        // The reference for the whole loop: audio joined in as a segment, with only the last
        // position going through the head. Every other path below has to reach these logits within
        // the tolerance.
        const std::vector<float> want =
            prefill_logits(lm, ids, frames, at, n_audio, al::Audio::concat, c.flash, /*last_only=*/true);
        ASSERT_EQ(want.size(), static_cast<size_t>(lm.keys.vocab_size));
        const ref::Vec wv = ref::to_vec(want);
        EXPECT_LT(ref::relative_error(prefill_logits(lm, ids, frames, at, n_audio, al::Audio::concat, c.flash, false),
                                      wv),
                  c.tol)
            << "every position through the head";
        EXPECT_LT(ref::relative_error(prefill_logits(lm, ids, frames, at, n_audio, al::Audio::keep, c.flash, true), wv),
                  c.tol)
            << "keep mask";
        EXPECT_LT(ref::relative_error(prefill_logits(lm, ids, frames, at, n_audio, al::Audio::add, c.flash, true), wv),
                  c.tol)
            << "per-position addition";

        // The same weights with each block's FFN norm taken from the override table.
        {
            // A second decoder with the same seed, hence the same weights, and with a session and
            // cache of its own. Its table holds the blocks' own norms, so the logits must not
            // move.
            TinyLm with(Shape{}, nullptr, c.kv_type, 256, true);
            EXPECT_LT(ref::relative_error(
                          prefill_logits(with, ids, frames, at, n_audio, al::Audio::concat, c.flash, true), wv),
                      c.tol)
                << "FFN-norm override";
        }

        // Prefill of the first six positions, then the last three one step each.
        const std::vector<int32_t> head(ids.begin(), ids.begin() + 6);
        prefill_logits(lm, head, frames, at, n_audio, al::Audio::concat, c.flash, true);
        std::vector<float> logits;
        // Position p is written to slot p of a 16-slot window. At p = 6 the causal mask shows
        // slots 0 to 6 and hides 7 to 15, which hold nothing that belongs before this token.
        for (int p = 6; p < T; ++p) {
            // The reset replaces the context in the runner, so it has to come before the graph is
            // built, and tensors of the previous step must not be touched afterwards. The logits
            // survive because they are copied into a host vector.
            ASSERT_EQ(ravlin::moss::reset_compute_ctx(&lm.s, 4), RAVLIN_OK);
            const al::StepGraph g = al::build_step_graph(lm.s.runner.ctx, lm.dec(), lm.s.kv, 16, c.flash);
            ASSERT_NE(g.graph, nullptr);
            const std::vector<ggml_fp16_t> mask = al::causal_mask(16, 1, p);
            // A 64-bit copy of p: the cache index tensor takes int64 while the position tensor
            // takes int32, and the raw byte copy would not convert between them.
            const int64_t slot = p;
            run_graph(lm, g.graph, [&] {
                set(g.ids, &ids[p]);
                set(g.positions, &p);
                set(g.kv_idx, &slot);
                set(g.mask, mask.data());
            });
            logits = read(g.logits);
        }
        EXPECT_LT(ref::relative_error(logits, wv), c.tol) << "prefill then steps";

        // Chunks of four with the keep mask.
        std::vector<float> rows, keep;
        // The buffers cover the full prompt once; each chunk then reads its own slice.
        al::build_injection(H, T, frames, std::vector<int64_t>{2, 3, 4}, rows, keep);
        ASSERT_EQ(al::ensure_cache(lm.s, lm.dec(), lm.run, lm.model.plan.primary, 64), RAVLIN_OK);
        // With T = 9 the chunks start at 0, 4 and 8 and hold 4, 4 and 1 positions. The audio at 2
        // to 4 crosses the first boundary, so one run of frames is split over two graphs.
        for (int from = 0; from < T; from += 4) {
            const int n = std::min(4, T - from);
            ASSERT_EQ(ravlin::moss::reset_compute_ctx(&lm.s, 4), RAVLIN_OK);
            al::ChunkArgs a;
            a.T_chunk = n;
            // The window ends with the chunk itself, so it grows from 4 to 8 to 9 slots and takes
            // in everything earlier chunks stored.
            a.max_n_kv = from + n;
            a.audio = al::Audio::keep;
            a.flash = c.flash;
            a.is_last = from + n == T;
            const al::ChunkGraph g = al::build_prefill_chunk_graph(lm.s.runner.ctx, lm.dec(), lm.s.kv, a);
            ASSERT_NE(g.graph, nullptr);
            std::vector<int32_t> pos(static_cast<size_t>(n));
            std::vector<int64_t> slots(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) pos[size_t(i)] = from + i, slots[size_t(i)] = from + i;
            // One mask row for each of the n positions, over from + n slots. In the second chunk
            // that is 4 rows of 8: its first row sees slots 0 to 4, its last sees all 8.
            const std::vector<ggml_fp16_t> mask = al::causal_mask(from + n, n, from);
            run_graph(lm, g.graph, [&] {
                set(g.ids, ids.data() + from);
                set(g.audio, rows.data() + size_t(from) * H);
                set(g.keep, keep.data() + from);
                set(g.positions, pos.data());
                set(g.kv_idx, slots.data());
                set(g.mask, mask.data());
            });
            // Only the last chunk is built with is_last, and its final position is the one the
            // reference logits belong to.
            if (a.is_last) logits = read(g.logits);
        }
        EXPECT_LT(ref::relative_error(logits, wv), c.tol) << "chunked prefill";
    }
}

TEST(AudioLlmDecoder, BuildersRefuseWithTheFamilysMessage) {
    TinyLm lm(Shape{});
    // Left as constructed, it stands for a cache that was never set up.
    KvCache none;
    // Two rows of 32 positions. The batched cases use it with a matching row count when another
    // check is meant to refuse, and with 3 rows when the count itself is the fault.
    KvCache rows2;
    ASSERT_TRUE(ravlin::causal_lm::kv_init_batched(rows2, lm.model.plan.primary, 32, lm.keys.n_kv_heads,
                                                   lm.keys.head_dim, lm.keys.n_layers, 2, GGML_TYPE_F16));
    // A copy, so the shared table keeps its optional audio. The first case stores a pointer to it,
    // so it must live until the loop has run.
    al::DecoderTable strict = test_table();
    strict.audio_optional = false;
    const struct {
        const char* name;
        std::function<bool(ggml_context*, const al::Decoder&)> build;  // true: a graph came out
        std::string message;
    } cases[] = {
        {"no audio where it is required",
         [&](ggml_context* ctx, const al::Decoder& d) {
             al::Decoder s = d;
             s.table = &strict;
             al::PrefillArgs a;
             a.T_prompt = 4;
             return al::build_prefill_graph(ctx, s, lm.s.kv, a).graph != nullptr;
         },
         "lm decoder: invalid arg (T_prompt=4, T_audio=0)"},
        {"segments that do not add up",
         [&](ggml_context* ctx, const al::Decoder& d) {
             al::PrefillArgs a;
             a.T_prompt = 6, a.T_audio = 2, a.prefix_len = 1, a.suffix_len = 2;
             return al::build_prefill_graph(ctx, d, lm.s.kv, a).graph != nullptr;
         },
         "lm decoder: 1 + 2 + 2 != 6"},
        {"a prefill without cache",
         [&](ggml_context* ctx, const al::Decoder& d) {
             al::PrefillArgs a;
             // With no audio asked for, the segment lengths may stay at zero, and the builder gets
             // as far as the cache check.
             a.T_prompt = 4, a.audio = al::Audio::none;
             return al::build_prefill_graph(ctx, d, none, a).graph != nullptr;
         },
         "lm decoder: no cache"},
        {"a prompt longer than the cache",
         [&](ggml_context* ctx, const al::Decoder& d) {
             al::PrefillArgs a;
             // The limit of 256 in the expected message is the default n_ctx of TinyLm.
             a.T_prompt = 300, a.audio = al::Audio::none;
             return al::build_prefill_graph(ctx, d, lm.s.kv, a).graph != nullptr;
         },
         "lm decoder: T_prompt=300 exceeds 256"},
        {"a chunk wider than its window",
         [&](ggml_context* ctx, const al::Decoder& d) {
             al::ChunkArgs a;
             a.T_chunk = 8, a.max_n_kv = 4;
             return al::build_prefill_chunk_graph(ctx, d, lm.s.kv, a).graph != nullptr;
         },
         "lm chunk: invalid (T_chunk=8 max_n_kv=4)"},
        {"a step window past the cache",
         [&](ggml_context* ctx, const al::Decoder& d) {
             return al::build_step_graph(ctx, d, lm.s.kv, 512, true).graph != nullptr;
         },
         "lm step: max_n_kv=512 exceeds 256"},
        {"batched steps over another row count",
         [&](ggml_context* ctx, const al::Decoder& d) {
             return al::build_step_graph_batched(ctx, d, rows2, 16, 3, true).graph != nullptr;
         },
         "lm step(batched): rows 2 != 3"},
        {"batched steps without flash attention",
         [&](ggml_context* ctx, const al::Decoder& d) {
             // The row count agrees with the cache here, which leaves the missing flash attention
             // as the only reason to refuse.
             return al::build_step_graph_batched(ctx, d, rows2, 16, 2, false).graph != nullptr;
         },
         "lm step(batched): flash only"},
        {"a batched prefill without flash attention",
         [&](ggml_context* ctx, const al::Decoder& d) {
             return al::build_prefill_graph_batched(ctx, d, rows2, 8, 2, 2, al::Audio::keep, false).graph != nullptr;
         },
         "lm prefill(batched): flash only"},
        {"a batched prefill on a one-row cache",
         [&](ggml_context* ctx, const al::Decoder& d) {
             return al::build_prefill_graph_batched(ctx, d, lm.s.kv, 8, 2, 2, al::Audio::keep, true).graph != nullptr;
         },
         "lm prefill(batched): cache mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ravlin::moss::reset_compute_ctx(&lm.s, 4), RAVLIN_OK);
        std::vector<std::string> errors;
        // Starts as true so that the test also fails if the builder is never called.
        bool built = true;
        ravlin::test_seams::logged(
            [&] {
                built = c.build(lm.s.runner.ctx, lm.dec());
                return RAVLIN_OK;
            },
            errors);
        EXPECT_FALSE(built);
        // Compares the whole list: a builder that logs a second line after its refusal fails as
        // well.
        EXPECT_EQ(errors, std::vector<std::string>{c.message});
    }
}

namespace {

// A successor decoder (greedy decoding goes from t to next[t]) in memory.
constexpr int32_t k_vocab = 40, k_eos = 39;
const Shape k_successor_shape{1, 48, 48, 2, 1, 8, k_vocab};

// The dimensions repeat k_successor_shape and must be changed together with it: TinyLm looks these
// values up by tensor name and gives them the extents of its Shape.
std::map<std::string, std::vector<float>> successor(const std::vector<int32_t>& next) {
    fx::LmDecoderTensors g;
    g.n_layers = 1, g.hidden = 48, g.intermediate = 48, g.n_heads = 2, g.n_kv_heads = 1, g.head_dim = 8;
    g.vocab = k_vocab;
    return fx::successor_decoder_values(g, next);
}

struct Decoded {
    ravlin_status status = RAVLIN_OK;
    al::GreedyResult r;
    std::vector<std::string> warnings;
};

// Prefill of `prompt`, then greedy decoding.
Decoded decode(TinyLm& lm, const std::vector<int32_t>& prompt, int32_t budget, int32_t max_n_kv,
               int32_t first_window = 0) {
    Decoded d;
    const int T = static_cast<int>(prompt.size());
    // RAVLIN_TRY returns from the lambda, not from decode, so an error of any stage ends up in
    // d.status. Capture is at warning level, because the truncation and repetition notices are
    // warnings.
    d.status = ravlin::test_seams::logged(
        [&] {
            al::PrefillInput in;
            in.prompt = &prompt;
            in.args.T_prompt = T;
            in.args.audio = al::Audio::none;
            std::vector<float> logits;
            RAVLIN_TRY(al::ensure_cache(lm.s, lm.dec(), lm.run, lm.model.plan.primary, max_n_kv));
            RAVLIN_TRY(al::prefill(lm.s, lm.dec(), lm.run, in, logits));
            al::GreedyArgs a;
            a.T_prompt = T;
            // The first output token comes from the prefill's logits, not from a step, and it
            // counts towards the budget: a budget of 6 yields tokens 10 to 15, with 10 chosen
            // here.
            a.first = al::argmax_first(logits);
            a.eos = k_eos;
            a.budget = budget;
            a.max_n_kv = max_n_kv;
            a.first_window = first_window;
            return al::greedy_decode(lm.s, lm.dec(), lm.run, a, d.r);
        },
        d.warnings, RAVLIN_LOG_WARN);
    return d;
}

// Half open: range(10, 15) gives 10 to 14, and the result is empty when from is not below to.
std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> v;
    for (int32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

}  // namespace

// The tied token embedding is any matrix type of exactly [hidden, vocab]: a
// third extent would reach the row lookup and the head with a shape they do
// not take.
TEST(AudioLlmDecoder, TiedTokenEmbeddingTakesMatricesOfTheTwoExtents) {
    ravlin::test_seams::LogCapture log;
    // Room for eight tensor headers and no data (no_alloc), which is enough because the lookup is
    // tested on names, types and extents alone.
    ggml_init_params p{8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* c = ggml_init(p);
    const auto add = [c](const char* name, ggml_type type, std::vector<int64_t> ne) {
        // ggml takes four extents, and unused ones must be 1. This makes {256, 10} a plain matrix
        // and leaves {256, 10, 2} with a real third extent.
        ne.resize(4, 1);
        ggml_set_name(ggml_new_tensor_4d(c, type, ne[0], ne[1], ne[2], ne[3]), name);
    };
    // 256 is the block size of Q4_K, and a quantized row must be a whole number of blocks. That is
    // why the 255-wide case below uses F16.
    add("q4k", GGML_TYPE_Q4_K, {256, 10});
    add("f16", GGML_TYPE_F16, {256, 10});
    add("wide", GGML_TYPE_F16, {255, 10});
    add("deep", GGML_TYPE_F16, {256, 10, 2});
    add("deeper", GGML_TYPE_F16, {256, 10, 1, 3});
    add("ints", GGML_TYPE_I32, {256, 10});
    const std::vector<int64_t> ne = {256, 10};
    EXPECT_NE(al::find_tied_token_embd(c, "q4k", ne, "fam"), nullptr);
    EXPECT_NE(al::find_tied_token_embd(c, "f16", ne, "fam"), nullptr);
    const struct {
        const char* name;
        const char* message;
    } bad[] = {
        {"none", "fam: missing tensor \"none\""},
        {"wide", "fam: wide ne[0]=255, expected 256"},
        {"deep", "fam: deep ne[2]=2, expected 1"},
        {"deeper", "fam: deeper ne[3]=3, expected 1"},
        {"ints", "fam: tensor ints has type i32"},
    };
    for (const auto& b : bad) {
        // Without the clear, a message from an earlier case could satisfy a later one.
        log.clear();
        EXPECT_EQ(al::find_tied_token_embd(c, b.name, ne, "fam"), nullptr) << b.name;
        EXPECT_TRUE(log.contains(b.message)) << b.message;
    }
    EXPECT_EQ(al::find_tied_token_embd(nullptr, "q4k", ne, "fam"), nullptr);
    ggml_free(c);
}

TEST(AudioLlmGreedy, FollowsTheSuccessorChain) {
    // The chain runs 5, 10, 11 and on to 29, longer than any of the cases using it decodes, so the
    // budget or the cache stops them and not the chain's end.
    std::vector<int32_t> long_chain = {5};
    for (int32_t t = 10; t < 30; ++t) long_chain.push_back(t);
    const struct {
        const char* name;
        std::vector<int32_t> chain;
        bool cycle;
        std::vector<int32_t> prompt;
        int32_t budget, max_n_kv, first_window;
        std::vector<int32_t> tokens;
        bool truncated, repetition;
        std::vector<std::string> warnings;
    } cases[] = {
        {"to the end token", {5, 8, 2, k_eos}, false, {1, 3, 5}, 20, 64, 0, {8, 2, k_eos}, false, false, {}},
        {"to the end token over a growing window", {5, 8, 2, k_eos}, false, {1, 3, 5}, 20, 256, 16, {8, 2, k_eos},
         false, false, {}},
        {"the end token first", {5, k_eos}, false, {2, 5}, 20, 64, 0, {k_eos}, false, false, {}},
        {"past the budget", long_chain, false, {5}, 6, 64, 0, range(10, 16), true, false,
         {"lm run: output truncated at 6 tokens"}},
        // Positions 4 ... 7 take the prefill's token and three chosen ones; the fourth fills the cache.
        {"at the cache's end", long_chain, false, {1, 2, 3, 5}, 100, 8, 0, range(10, 15), true, false,
         {"lm run: output truncated at 5 tokens"}},
        {"round a cycle", {5, 6, 7}, true, {5}, 200, 256, 0, {6, 7, 5}, true, true,
         {"lm run: output began repeating a 3-token block; decode stopped with the repeats dropped (3 tokens kept). "
          "The transcript may be incomplete."}},
        {"repeating up to the budget", {6}, true, {6}, 40, 64, 0, {6}, true, false,
         {"lm run: output truncated at 40 tokens", "lm run: dropped 39 tokens of a repeating 1-token block at the budget stop"}},
    };
    // Only the last prompt token decides the start: after {1, 3, 5} comes the successor of 5. In
    // the cycle case the output 6, 7, 5, 6, 7, 5 ... is cut to one round long before 200 tokens,
    // and both flags are set. In the case of 6 following itself the budget of 40 stops decoding
    // first; 39 repeats are then dropped and one stays, with repetition left false.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto values = successor(fx::successor_chain(k_vocab, c.chain, c.cycle));
        TinyLm lm(k_successor_shape, &values);
        const Decoded d = decode(lm, c.prompt, c.budget, c.max_n_kv, c.first_window);
        ASSERT_EQ(d.status, RAVLIN_OK);
        EXPECT_EQ(d.r.tokens, c.tokens);
        EXPECT_EQ(d.r.truncated, c.truncated);
        EXPECT_EQ(d.r.repetition, c.repetition);
        // The comparison is exact, so the cases that reach the end token also prove that no
        // warning was logged.
        EXPECT_EQ(d.warnings, c.warnings);
    }
}

TEST(AudioLlmGreedy, PollsTheAbortCallbackOnlyWhenTheTableAsks) {
    const auto values = successor(fx::successor_chain(k_vocab, range(0, 30), false));
    struct Counter {
        int calls = 0, stop_at = 0;
    };
    // The callback is installed in both rounds and only the table's flag differs, so a call count
    // of 0 shows that the flag alone turns polling on.
    for (bool poll : {false, true}) {
        SCOPED_TRACE(poll ? "polled" : "not polled");
        TinyLm lm(k_successor_shape, &values);
        lm.run.poll_abort = poll;
        // Asks for an abort on the third call. A budget of 20 leaves decoding far from done by
        // then, and a final count of exactly 3 shows that polling ends with the first yes.
        Counter counter{0, 3};
        // Without captures the lambda converts to a plain function pointer, so the counter has to
        // travel through the user data pointer set next.
        lm.s.abort_cb = [](void* ud) {
            auto* c = static_cast<Counter*>(ud);
            return ++c->calls >= c->stop_at;
        };
        lm.s.abort_ud = &counter;
        const Decoded d = decode(lm, {0}, 20, 64);
        EXPECT_EQ(d.status, poll ? RAVLIN_ERR_ABORTED : RAVLIN_OK);
        EXPECT_EQ(lm.s.aborted, poll);
        EXPECT_EQ(counter.calls, poll ? 3 : 0);
    }
}

TEST(AudioLlmBatch, RowsMatchTheirSingleRuns) {
    TinyLm lm(Shape{});
    const int H = lm.keys.hidden_size;
    const int32_t eos = 11, budget = 10, N = 64;
    struct Row {
        std::vector<int32_t> prompt;
        std::vector<int64_t> audio_at;
        bool valid;
    };
    // The rows differ in length (6, 2, 9 and 4) so that padding and per-row positions matter. One
    // is invalid and sits between valid ones, and the last has no audio at all, with an empty
    // frame list.
    const std::vector<Row> rows = {
        {{3, 7, 0, 0, 5, 9}, {2, 3}, true},
        {{1, 2}, {}, false},
        {{4, 0, 0, 0, 0, 8, 6, 2, 1}, {1, 2, 3, 4}, true},
        {{9, 5, 3, 10}, {}, true},
    };
    std::vector<std::vector<float>> frames;
    frames.reserve(rows.size());  // the rows point into it
    std::vector<al::BatchRow> batch;
    for (size_t i = 0; i < rows.size(); ++i) {
        frames.push_back(random_frames(static_cast<int>(rows[i].audio_at.size()), H, 40 + static_cast<unsigned>(i)));
        al::BatchRow b;
        b.valid = rows[i].valid;
        b.prompt = rows[i].prompt;
        // Holds the address of an element, so the frames vector must not reallocate while the
        // batch is in use.
        b.frames = &frames[i];
        b.audio_positions = rows[i].audio_at;
        batch.push_back(b);
    }
    al::BatchDecode out;
    ASSERT_EQ(al::batch_decode(lm.s, lm.dec(), lm.run, lm.model.plan.primary, batch, budget, N, eos, out), RAVLIN_OK);
    // The invalid row still counts: it keeps its place in the batch and in the output, with an
    // empty token list.
    EXPECT_EQ(lm.s.batched_rows, 4);
    EXPECT_EQ(lm.s.batched_n_ctx, N);
    ASSERT_EQ(out.tokens.size(), rows.size());
    EXPECT_TRUE(out.tokens[1].empty());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid) continue;
        SCOPED_TRACE("row " + std::to_string(i));
        const int T = static_cast<int>(rows[i].prompt.size());
        std::vector<float> audio, keep, logits;
        al::build_injection(H, T, frames[i], rows[i].audio_at, audio, keep);
        al::PrefillInput in;
        in.prompt = &rows[i].prompt;
        in.args.T_prompt = T;
        // The single run uses the keep mask for the text-only row too, with no positions to
        // inject. The segment lengths are left alone, as this form carries the audio places in its
        // mask.
        in.args.audio = al::Audio::keep;
        in.audio = audio.data();
        in.keep = &keep;
        ASSERT_EQ(al::ensure_cache(lm.s, lm.dec(), lm.run, lm.model.plan.primary, N), RAVLIN_OK);
        ASSERT_EQ(al::prefill(lm.s, lm.dec(), lm.run, in, logits), RAVLIN_OK);
        al::GreedyArgs a;
        a.T_prompt = T;
        a.first = al::argmax_first(logits);
        a.eos = eos;
        a.budget = budget;
        a.max_n_kv = N;
        al::GreedyResult r;
        ASSERT_EQ(al::greedy_decode(lm.s, lm.dec(), lm.run, a, r), RAVLIN_OK);
        EXPECT_EQ(out.tokens[i], r.tokens);
        // Repetition is asked first because a repetition stop also sets truncated, as the cycle
        // case of the greedy test shows. The other order would report 1 where the batch reports 2.
        EXPECT_EQ(out.reasons[i], r.repetition ? 2 : r.truncated ? 1 : 0);
    }
    // A second batch of the same rows and positions keeps the cache; another row count replaces it.
    ggml_tensor* kept = lm.s.kv_batched.k;
    ASSERT_EQ(al::batch_decode(lm.s, lm.dec(), lm.run, lm.model.plan.primary, batch, budget, N, eos, out), RAVLIN_OK);
    EXPECT_EQ(lm.s.kv_batched.k, kept);
    // Removes the text-only row. Three rows are left, the invalid one among them, which matches
    // the count expected below.
    batch.pop_back();
    ASSERT_EQ(al::batch_decode(lm.s, lm.dec(), lm.run, lm.model.plan.primary, batch, budget, N, eos, out), RAVLIN_OK);
    EXPECT_EQ(lm.s.batched_rows, 3);
}

TEST(AudioLlmBatch, OneResultPerUtterance) {
    ravlin_session s;
    al::BatchDecode decoded;
    // Reasons 0, 1 and 2 mean a normal end, truncation and repetition. Row 1 has no tokens because
    // it is marked invalid in the call and brings its own status, 17.
    decoded.tokens = {{1, 2}, {}, {3}, {4, 4}};
    decoded.reasons = {0, 0, 1, 2};
    al::BatchTotals totals;
    // Totals for the whole batch, shared equally among the three valid rows: 900 / 3 = 300, 300 /
    // 3 = 100 and 600 / 3 = 200. The invalid row is charged nothing.
    totals.mel_us = 900, totals.encode_us = 300, totals.decode_us = 600;
    al::push_batch_results(s, {1, 0, 1, 1}, {0, 17, 0, 0}, decoded, totals,
                           [](ravlin_session::ResultSet& out, int row, std::vector<int32_t> tokens) {
                               // Writes the row index and token count into the text, so "3:2"
                               // proves that row 3 received its own two tokens. Row 1 keeps an
                               // empty text because this is not run for it.
                               out.text = std::to_string(row) + ":" + std::to_string(tokens.size());
                               out.has_result = true;
                           });
    ASSERT_EQ(s.batch_results.size(), 4u);
    const int32_t statuses[] = {RAVLIN_OK, RAVLIN_ERR_AUDIO_TOO_LONG, RAVLIN_ERR_OUTPUT_TRUNCATED,
                                RAVLIN_ERR_OUTPUT_REPETITION};
    const char* texts[] = {"0:2", "", "2:1", "3:2"};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const ravlin_session::ResultSet& r = s.batch_results[i];
        EXPECT_EQ(r.status, statuses[i]);
        EXPECT_EQ(r.text, texts[i]);
        // Truncated and repeating rows still deliver their text along with the error status; only
        // the invalid row has no result.
        EXPECT_EQ(r.has_result, i != 1);
        EXPECT_EQ(r.mel_us, i == 1 ? 0 : 300);
        EXPECT_EQ(r.encode_us, i == 1 ? 0 : 100);
        EXPECT_EQ(r.decode_us, i == 1 ? 0 : 200);
    }
    EXPECT_TRUE(s.truncated);
}

TEST(AudioLlmScratch, ComputeContextOfTheAskedSize) {
    ravlin_session s;
    ASSERT_EQ(ravlin::moss::reset_compute_ctx(&s, 16), RAVLIN_OK);
    ASSERT_NE(s.runner.ctx, nullptr);
    // The size is given in MiB: 16 << 20 is 16777216 bytes.
    EXPECT_EQ(ggml_get_mem_size(s.runner.ctx), size_t{16} << 20);
    // A second call replaces the context even when a smaller one is asked for, so the old size
    // does not linger.
    ASSERT_EQ(ravlin::moss::reset_compute_ctx(&s, 8), RAVLIN_OK);
    EXPECT_EQ(ggml_get_mem_size(s.runner.ctx), size_t{8} << 20);
    // A failed reset leaves the pointer null rather than pointing at the context it has just given
    // up, and the next call with a usable size succeeds.
    EXPECT_EQ(ravlin::moss::reset_compute_ctx(&s, 0), RAVLIN_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(s.runner.ctx, nullptr);
    EXPECT_EQ(ravlin::moss::reset_compute_ctx(&s, 1), RAVLIN_OK);
    EXPECT_NE(s.runner.ctx, nullptr);
}
