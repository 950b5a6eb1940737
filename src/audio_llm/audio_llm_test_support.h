// Test builds only: model-file keys of the audio-language-model families
// written by their fixture writers, edited, opened as a model load opens them
// (the encoder-decoder families' key files), and read with every error line
// captured.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio_llm/session.h"
#include "core/seams/key_file.h"
#include "core/seams/test_files.h"
#include "fixtures/audio_llm_fixture.h"
#include "fixtures/gguf_writer.h"
#include "encdec/encdec_test_support.h"
#include "runtime/tensor_table.h"

namespace ravlin::audio_llm::test {

using encdec::test::drop;
using encdec::test::Edit;
using encdec::test::KeyFile;
using encdec::test::retype;
using encdec::test::shorten;

using test_seams::set_bool;
using test_seams::set_i32;
using test_seams::set_str;
using test_seams::set_u32;

// A call's status and every line it logged at error level.
struct Logged {
    ravlin_status status = RAVLIN_OK;
    std::vector<std::string> errors;
};

template <typename Call>
Logged logged(Call&& call) {
    Logged out;
    out.status = test_seams::logged(call, out.errors);
    return out;
}

struct LoadOptions {
    std::function<void(fixtures::GgufWriter&)> keys{};  // after the fixture's keys: values set here win
    bool metadata_only = false;
    bool session = true;  // open a session once the model loaded
    int32_t n_ctx = 0;
    int32_t threads = 2;
    int32_t kv_type = 0;
};

// The shared options of a family's own load options `o`: session, n_ctx and
// threads, and `keys`, `metadata_only` and `kv_type` where `o` has them.
template <class O>
LoadOptions shared_options(const O& o) {
    LoadOptions s;
    if constexpr (requires { o.keys; }) s.keys = o.keys;
    if constexpr (requires { o.metadata_only; }) s.metadata_only = o.metadata_only;
    if constexpr (requires { o.kv_type; }) s.kv_type = o.kv_type;
    s.session = o.session;
    s.n_ctx = o.n_ctx;
    s.threads = o.threads;
    return s;
}

// A model file written by `write` (then `o.keys`), loaded through the C
// interface (its error lines kept), and one session.
template <class M, class S>
class LoadedModel {
public:
    LoadedModel(const std::function<void(fixtures::GgufWriter&)>& write, const char* file, const LoadOptions& o) {
        fixtures::GgufWriter w;
        write(w);
        if (o.keys) o.keys(w);
        path = dir.file(file);
        w.write(path);
        ravlin_model_load_params lp;
        ravlin_model_load_params_init(&lp);
        lp.metadata_only = o.metadata_only ? 1 : 0;
        {
            test_seams::LogCapture log;
            status = ravlin_model_load_file(path.c_str(), &lp, &model);
            lines = log.lines();
        }
        for (const auto& [level, text] : lines)
            if (level == RAVLIN_LOG_ERROR) errors.push_back(text);
        if (status != RAVLIN_OK || !o.session || o.metadata_only) return;
        ravlin_session_params sp;
        ravlin_session_params_init(&sp);
        sp.n_threads = o.threads;
        sp.kv_type = o.kv_type;
        sp.n_ctx = o.n_ctx;
        status = ravlin_session_init(model, &sp, &session);
    }
    ~LoadedModel() {
        if (session) ravlin_session_free(session);
        if (model) ravlin_model_free(model);
    }
    LoadedModel(const LoadedModel&) = delete;
    LoadedModel& operator=(const LoadedModel&) = delete;

    M& m() const { return *dynamic_cast<M*>(model); }
    S& s() const { return *dynamic_cast<S*>(session); }
    // Whether the load logged `text` at `level`.
    bool logged(int level, const std::string& text) const {
        for (const auto& [l, t] : lines)
            if (l == level && t == text) return true;
        return false;
    }

    test_seams::TempDir dir;
    std::string path;
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<std::pair<int, std::string>> lines;  // every line of the load
    std::vector<std::string> errors;                 // of the load
    ravlin_model* model = nullptr;
    ravlin_session* session = nullptr;
};

// `seconds` of a tone at 16 kHz.
inline std::vector<float> tone(double seconds, double hz = 440.0, float amplitude = 0.3f) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000.0));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 16000.0));
    return x;
}

// The run parameters a test hands a run: `given`, else the defaults.
inline ravlin_run_params run_params(const ravlin_run_params* given) {
    ravlin_run_params p;
    ravlin_run_params_init(&p);
    if (given) p = *given;
    return p;
}

// A batch's sample pointers and counts; a null utterance has none.
struct BatchInput {
    std::vector<const float*> pcm;
    std::vector<int> n_samples;
    int n() const { return static_cast<int>(pcm.size()); }
};
inline BatchInput batch_input(const std::vector<const std::vector<float>*>& utterances) {
    BatchInput b;
    for (const auto* x : utterances) {
        b.pcm.push_back(x ? x->data() : nullptr);
        b.n_samples.push_back(x ? static_cast<int>(x->size()) : 0);
    }
    return b;
}

// Load options of type O whose decoder walks `chain` greedily from the
// prompt's last token (closed into a loop with `cycle`) over `vocab` pieces.
template <class O>
O chain_options(int32_t vocab, const std::vector<int32_t>& chain, bool cycle, int32_t n_ctx) {
    O o;
    o.tensors.successors = fixtures::successor_chain(vocab, chain, cycle);
    o.n_ctx = n_ctx;
    return o;
}

// From `first` through every plain piece of `v` but the NUL byte in order:
// greedy decoding along it meets no end token and no repeat.
inline std::vector<int32_t> plain_chain(const fixtures::LmVocab& v, int32_t first) {
    std::vector<int32_t> chain = {first};
    for (int32_t t = 1; t < v.size(); ++t)
        if (t != first && v.types[static_cast<size_t>(t)] == fixtures::k_piece_normal) chain.push_back(t);
    return chain;
}

// What a run, or one utterance of a batch, gave back: status, texts, the
// detected language and the lines the run logged (a batch row keeps none).
struct RunOutcome {
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::string text, raw, language;
    std::vector<std::string> warnings, errors;
};
using Outcome = RunOutcome;

// `ravlin_run` of `pcm` on `session` with `given` (else default) parameters.
inline RunOutcome run_outcome(ravlin_session* session, const std::vector<float>& pcm,
                              const ravlin_run_params* given = nullptr) {
    const ravlin_run_params p = run_params(given);
    RunOutcome o;
    test_seams::LogCapture log;
    o.status = ravlin_run(session, pcm.data(), static_cast<int>(pcm.size()), &p);
    for (const auto& [level, text] : log.lines()) {
        if (level == RAVLIN_LOG_WARN) o.warnings.push_back(text);
        if (level == RAVLIN_LOG_ERROR) o.errors.push_back(text);
    }
    o.text = ravlin_full_text(session);
    o.raw = ravlin_raw_text(session);
    o.language = ravlin_detected_language(session);
    return o;
}

inline Outcome run_logged(ravlin_session* session, const std::vector<float>& pcm, const ravlin_run_params& p) {
    return run_outcome(session, pcm, &p);
}

// Every printable ASCII character in order: as a loop through one more token,
// 96 tokens a turn, which meets no end and no repeat the guard sees within 256.
inline std::vector<std::string> printable_chain() {
    std::vector<std::string> chain;
    for (char c = ' '; c <= '~'; ++c) chain.emplace_back(1, c);
    return chain;
}

// The text of the first n tokens of that loop through `turn` (a tokenizer's
// find and decode).
template <class Tokenizer>
std::string printable_loop_text(const Tokenizer& tok, size_t n, const std::string& turn) {
    std::vector<int32_t> ids;
    const std::vector<std::string> chain = printable_chain();
    while (ids.size() < n) {
        for (const std::string& c : chain)
            if (ids.size() < n) ids.push_back(tok.find(c));
        if (ids.size() < n) ids.push_back(tok.find(turn));
    }
    return tok.decode(ids.data(), static_cast<int>(ids.size()));
}

// A batch's status, each utterance's result (status and texts) and what ran where.
struct BatchOutcome {
    ravlin_status status = RAVLIN_ERR_INVALID_ARGUMENT;
    std::vector<RunOutcome> rows;
    BatchStats stats;
};

// A family's `run_batch_with` over `utterances` (null: no samples) on a
// session whose earlier batch results are dropped first.
template <class F>
BatchOutcome batch_outcome(ravlin_session* session, F&& run_batch_with,
                           const std::vector<const std::vector<float>*>& utterances,
                           const ravlin_run_params* given = nullptr) {
    const ravlin_run_params p = run_params(given);
    const BatchInput in = batch_input(utterances);
    BatchOutcome b;
    session->batch_results.clear();
    b.status = run_batch_with(session, in.pcm.data(), in.n_samples.data(), in.n(), p, &b.stats);
    for (int32_t i = 0; i < ravlin_batch_n_results(session); ++i) {
        RunOutcome o;
        o.status = ravlin_batch_status(session, i);
        o.text = ravlin_batch_full_text(session, i);
        o.raw = ravlin_batch_raw_text(session, i);
        o.language = ravlin_batch_detected_language(session, i);
        b.rows.push_back(std::move(o));
    }
    return b;
}

// A family's batch slot that tells how the utterances ran.
using RunBatchWith = ravlin_status (*)(ravlin_session*, const float* const*, const int*, int,
                                       const ravlin_run_params&, BatchStats*);

inline BatchOutcome run_batch_logged(ravlin_session* session, RunBatchWith run_batch_with,
                                     const std::vector<const std::vector<float>*>& pcm, const ravlin_run_params& p) {
    return batch_outcome(session, run_batch_with, pcm, &p);
}

// Row i of a batch against the run of utterance i alone (`run` gives its
// outcome): the run's status is `status`, and the row has that status and the
// run's texts.
template <class Run>
void expect_rows_as_runs(const BatchOutcome& b, const std::vector<std::pair<size_t, const std::vector<float>*>>& rows,
                         ravlin_status status, Run&& run) {
    for (const auto& [i, pcm] : rows) {
        SCOPED_TRACE(i);
        const RunOutcome serial = run(*pcm);
        EXPECT_EQ(serial.status, status);
        ASSERT_LT(i, b.rows.size());
        EXPECT_EQ(b.rows[i].status, serial.status);
        EXPECT_EQ(b.rows[i].raw, serial.raw);
        EXPECT_EQ(b.rows[i].text, serial.text);
    }
}

// A family's own lookup of "dec.token_embd.weight" (extents [32, 40]): matrix
// types are taken, others refused with "<tag>: tensor dec.token_embd.weight has
// type <type>".
template <class W, class HP>
void expect_token_embedding_types(const weights::TensorTable<W, HP>& table, const char* tag) {
    const weights::TensorSpec<W>* spec = nullptr;
    for (const auto& g : table.groups)
        for (const auto& e : g.specs)
            if (std::string(e.name) == "dec.token_embd.weight") spec = &e;
    ASSERT_TRUE(spec && spec->find);
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_I32, GGML_TYPE_I8}) {
        SCOPED_TRACE(ggml_type_name(type));
        const bool matrix = type != GGML_TYPE_I32 && type != GGML_TYPE_I8;
        ggml_init_params p{ggml_tensor_overhead() * 4, nullptr, true};
        ggml_context* ctx = ggml_init(p);
        ggml_set_name(ggml_new_tensor_2d(ctx, type, 32, 40), "dec.token_embd.weight");
        test_seams::LogCapture log;
        EXPECT_EQ(spec->find(ctx, "dec.token_embd.weight", {32, 40}, tag) != nullptr, matrix);
        if (!matrix) {
            EXPECT_TRUE(log.contains(std::string(tag) + ": tensor dec.token_embd.weight has type " +
                                     ggml_type_name(type)));
        }
        ggml_free(ctx);
    }
}

}  // namespace ravlin::audio_llm::test
