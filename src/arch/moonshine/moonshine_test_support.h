// Test builds only: key files of both Moonshine families written, edited and
// opened as a model load opens them, and the error lines a read logs; models
// of both families loaded through the C interface; the decoder both share as
// a double-precision host reference.
#pragma once

#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "core/model.h"
#include "core/seams/test_files.h"
#include "fixtures/gguf_writer.h"
#include "graph/block_test_support.h"

namespace ravlin::moonshine::test {

using Edit = std::function<void(fixtures::GgufWriter&)>;
using Write = std::function<void(fixtures::GgufWriter&)>;

class KeyFile {
public:
    KeyFile(const Write& write, const Edit& edit) {
        fixtures::GgufWriter w;
        write(w);
        if (edit) edit(w);
        w.write(dir_.file("model.gguf"));
        EXPECT_EQ(loader.open(dir_.file("model.gguf").c_str()), RAVLIN_OK);
    }
    Loader loader;

private:
    test_seams::TempDir dir_;
};

struct Outcome {
    ravlin_status status = RAVLIN_OK;
    std::vector<std::string> errors;  // error-level lines, in order
};

// Runs `read` on the opened file, capturing the error lines it logs.
inline Outcome read_file(const Write& write, const Edit& edit, const std::function<ravlin_status(const Loader&)>& read) {
    KeyFile f(write, edit);
    test_seams::LogCapture log;
    Outcome out;
    out.status = read(f.loader);
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) out.errors.push_back(text);
    return out;
}

// A file each of whose edits the reader accepts, with what it must read.
template <typename HP>
struct Accepted {
    const char* what;
    Edit edit;
    std::function<void(const HP&)> check;
};
// A file the reader refuses with status 4 and exactly this one error line.
struct Refusal {
    Edit edit;
    std::string message;
};

// `read` (edit, hyper-parameters) -> Outcome.
template <typename HP, typename Read>
void expect_accepted(const std::vector<Accepted<HP>>& cases, Read read) {
    for (const auto& c : cases) {
        HP hp;
        const Outcome out = read(c.edit, hp);
        ASSERT_EQ(out.status, RAVLIN_OK) << c.what << ": " << (out.errors.empty() ? "" : out.errors.back());
        c.check(hp);
    }
}
template <typename HP, typename Read>
void expect_refusals(const std::vector<Refusal>& cases, Read read) {
    for (const auto& c : cases) {
        HP hp;
        const Outcome out = read(c.edit, hp);
        EXPECT_EQ(out.status, RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(out.errors, std::vector<std::string>{c.message});
    }
}

inline void remove_key(fixtures::GgufWriter& w, const char* key) { gguf_remove_key(w.gguf(), key); }

// A model record with every field a family's invariants may touch set to a
// marker, to see which ones they change.
inline void mark_capabilities(ravlin_model& m) {
    m.caps.sample_rate = 8000;
    m.caps.timestamp_granularity = RAVLIN_TIMESTAMPS_WORD;
    m.caps.supports_lang_detect = 1;
    m.caps.supports_translate = 1;
    m.caps.supports_streaming = 0;
    m.caps.max_audio_ms = 7;
    m.features = uint64_t{1} << RAVLIN_FEATURE_PNC;
}

// A model written by `write`, loaded on the CPU through the C interface, with
// one session of `threads` threads.
template <class Model, class Session>
class Loaded {
public:
    explicit Loaded(const Write& write, int threads = 2) {
        fixtures::GgufWriter w;
        write(w);
        path = dir_.file("model.gguf");
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.backend = RAVLIN_BACKEND_CPU;
        EXPECT_EQ(ravlin_model_load_file(path.c_str(), &lp, &model), RAVLIN_OK);
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = threads;
        if (model) {
            EXPECT_EQ(ravlin_session_init(model, &sp, &session), RAVLIN_OK);
        }
    }
    ~Loaded() {
        ravlin_session_free(session);
        ravlin_model_free(model);
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;

    Model& m() const { return *static_cast<Model*>(model); }
    Session& s() const { return *dynamic_cast<Session*>(session); }
    ravlin_status run(const std::vector<float>& samples) const {
        return ravlin_run(session, samples.data(), static_cast<int>(samples.size()), nullptr);
    }
    // The token ids of the session's result.
    std::vector<int32_t> token_ids() const {
        std::vector<int32_t> ids;
        for (const auto& t : s().tokens) ids.push_back(t.id);
        return ids;
    }

    std::string path;
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;

private:
    test_seams::TempDir dir_;
};

// n values uniform in [-scale, scale], the same for the same seed.
inline std::vector<float> noise(size_t n, unsigned seed, float scale = 0.5f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// The warning-level lines a capture holds, in order.
inline std::vector<std::string> warnings(test_seams::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_WARN) out.push_back(text);
    return out;
}

// `word` n times, separated by spaces: the text of a scripted decode.
inline std::string repeated(const std::string& word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + word;
    return s;
}

// The values of an F32 tensor of a loaded model.
inline std::vector<float> values(const ggml_tensor* t) {
    EXPECT_EQ(t->type, GGML_TYPE_F32);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// The decoder of both families in double precision, from the weights of `p`.
class DecoderReference {
public:
    explicit DecoderReference(const DecoderParts& p) : p_(p) {}

    // Raw logits [n][V] of each position of `ids` (positions from 0) over the
    // cross-attention source `enc` [T][D].
    block_test::Vec logits(const std::vector<int32_t>& ids, const block_test::Vec& enc) const {
        namespace bt = block_test;
        const int D = p_.d_model, H = p_.n_heads, dh = D / H, n = static_cast<int>(ids.size());
        const std::vector<float> embd = values(p_.token_embd);
        bt::Vec x(static_cast<size_t>(n) * D);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < D; ++c) x[static_cast<size_t>(i) * D + c] = embd[static_cast<size_t>(ids[i]) * D + c];
        std::vector<int> pos(static_cast<size_t>(n));
        std::iota(pos.begin(), pos.end(), 0);
        for (const MoonshineDecBlock& b : *p_.blocks) {
            bt::Vec h = bt::layer_norm(x, D, values(b.norm_self_w), nullptr, 1e-5);
            bt::Vec q = lin(h, b.self_attn.q_w), k = lin(h, b.self_attn.k_w), v = lin(h, b.self_attn.v_w);
            bt::rope_pairs(q, H, dh, p_.n_rot, p_.rope_base, pos);
            bt::rope_pairs(k, H, dh, p_.n_rot, p_.rope_base, pos);
            x = bt::add(x, lin(bt::attention(q, k, v, H, dh, [](int i, int j) { return j <= i; }), b.self_attn.out_w));
            h = bt::layer_norm(x, D, values(b.norm_cross_w), nullptr, 1e-5);
            x = bt::add(x, lin(bt::attention(lin(h, b.cross_attn.q_w), lin(enc, b.cross_attn.k_w),
                                             lin(enc, b.cross_attn.v_w), H, dh),
                               b.cross_attn.out_w));
            h = bt::layer_norm(x, D, values(b.norm_ffn_w), nullptr, 1e-5);
            x = bt::add(x, swiglu(h, b));
        }
        return lin(bt::layer_norm(x, D, values(p_.final_norm), nullptr, 1e-5), p_.head);
    }

    // w2 (silu(gate) * value) + b2 with value and gate the halves of w1 x + b1.
    block_test::Vec swiglu(const block_test::Vec& x, const MoonshineDecBlock& b, bool gate_second = true) const {
        const std::vector<float> b1 = values(b.fc1_b), b2 = values(b.fc2_b);
        const block_test::Vec u = lin(x, b.fc1_w, &b1);
        const size_t f = static_cast<size_t>(b.fc2_w->ne[0]), rows = u.size() / (2 * f);
        block_test::Vec h(rows * f);
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < f; ++c) {
                const double first = u[r * 2 * f + c], second = u[r * 2 * f + f + c];
                h[r * f + c] = gate_second ? block_test::silu(second) * first : block_test::silu(first) * second;
            }
        return lin(h, b.fc2_w, &b2);
    }

    // W x (+ b) for rows of x, W a [in, out] tensor of the model.
    static block_test::Vec lin(const block_test::Vec& x, const ggml_tensor* W, const std::vector<float>* b = nullptr) {
        return block_test::linear(x, static_cast<int>(W->ne[0]), values(W), static_cast<int>(W->ne[1]), b);
    }

private:
    DecoderParts p_;
};

// Index of the largest of each row of `rows` [n][width].
inline std::vector<int32_t> row_argmax(const block_test::Vec& rows, size_t width) {
    std::vector<int32_t> out;
    for (size_t r = 0; r < rows.size() / width; ++r)
        out.push_back(static_cast<int32_t>(std::max_element(rows.begin() + r * width, rows.begin() + (r + 1) * width) -
                                           (rows.begin() + r * width)));
    return out;
}

}  // namespace ravlin::moonshine::test
