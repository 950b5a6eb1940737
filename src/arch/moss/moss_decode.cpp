// The run of one utterance: encoding, the time-marked prompt with its
// hotwords, the prefill (chunked for long prompts), greedy decoding and the
// transcript; and the operator profile a run can log.
#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>

#include "arch/moss/moss.h"
#include "base/env.h"
#include "base/log.h"
#include "causal_lm/causal_lm.h"
#include "prompting/prompting.h"
#include "runtime/debug_dump.h"
#include "runtime/stage_clock.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::moss {

// ---- Operator profile --------------------------------------------------------------------

bool op_prof_eval_cb(ggml_tensor* node, bool ask, void* user_data) {
    // The scheduler calls this with `ask` set before it computes a node, to learn whether the node
    // is to be observed, and again without it once the node is done. Answering true for each node
    // makes the scheduler compute them one by one, so the difference of the two times belongs to a
    // single operator.
    auto* prof = static_cast<OpProf*>(user_data);
    if (!prof) return true;
    if (ask) {
        prof->start_us = ggml_time_us();
        return true;
    }
    // A missing node is mapped to k_prof_ops, one past the last slot, and so falls out at the
    // range check.
    const int op = node ? static_cast<int>(node->op) : k_prof_ops;
    if (op >= 0 && op < k_prof_ops) {
        prof->total_us[op] += ggml_time_us() - prof->start_us;
        prof->count[op] += 1;
    }
    // False at this point would make the scheduler stop computing the graph.
    return true;
}

void op_prof_report(const char* name, const OpProf& prof) {
    // Operator numbers are sorted instead of the times, so each time stays tied to its name; equal
    // times keep the order of the numbers.
    std::vector<int> order(k_prof_ops);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return prof.total_us[a] > prof.total_us[b]; });
    const int64_t total = std::accumulate(std::begin(prof.total_us), std::end(prof.total_us), int64_t{0});
    log_msg(RAVLIN_LOG_DEBUG, "[profile] %s per-op wall (node-by-node) total=%.2f ms:", name,
            static_cast<double>(total) / 1000.0);
    for (int op : order) {
        // The times descend, so the first one below 1 us ends the list. It also keeps a total of 0
        // away from the division: 300, 100 and 0 us print 75.0% and 25.0% and stop.
        if (prof.total_us[op] < 1) break;
        log_msg(RAVLIN_LOG_DEBUG, "[profile]   %-20s %8.2f ms  %5.1f%%  x%lld", ggml_op_name(static_cast<ggml_op>(op)),
                static_cast<double>(prof.total_us[op]) / 1000.0,
                100.0 * static_cast<double>(prof.total_us[op]) / static_cast<double>(total),
                static_cast<long long>(prof.count[op]));
    }
}

namespace {

// The profiler's callback on the session scheduler for the life of a run:
// installed with a record, switched, and removed on every return.
class ProfileScope {
public:
    explicit ProfileScope(MossSession& s) : s_(s) {}
    ~ProfileScope() { remove(); }
    ProfileScope(const ProfileScope&) = delete;
    ProfileScope& operator=(const ProfileScope&) = delete;
    // Does nothing while the session has no scheduler, so one must exist before the call. The
    // scheduler keeps the bare pointer, and the record must therefore outlive its use here.
    void use(OpProf* prof) {
        if (!s_.runner.sched) return;
        ggml_backend_sched_set_eval_callback(s_.runner.sched, op_prof_eval_cb, prof);
        s_.profile = prof;
    }
    void remove() {
        // `profile` doubles as the mark that a callback is installed, so the destructor has
        // nothing left to do after an explicit call.
        if (s_.profile && s_.runner.sched) ggml_backend_sched_set_eval_callback(s_.runner.sched, nullptr, nullptr);
        s_.profile = nullptr;
    }

private:
    MossSession& s_;
};

double ms(int64_t us) { return static_cast<double>(us) / 1e3; }

// Element min(n - 1, floor(q (n - 1))) of the sorted values.
double quantile(const std::vector<double>& sorted, double q) {
    // The list must not be empty, or n - 1 would wrap around. Ten values give index 4 for q = 0.5
    // and index 8 for q = 0.9.
    const size_t n = sorted.size();
    return sorted[std::min(n - 1, static_cast<size_t>(q * static_cast<double>(n - 1)))];
}

void profile_log(const MossSession& s, double prefill_ms, const std::vector<double>& step_ms, int32_t T_prompt,
                 int32_t T_audio, const OpProf& enc, const OpProf& dec) {
    log_msg(RAVLIN_LOG_DEBUG,
            "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
            "encoder_use_flash=%d)",
            ms(s.mel_us), ms(s.encode_us), ms(s.decode_us), s.dec_use_flash ? 1 : 0, s.enc_use_flash ? 1 : 0);
    log_msg(RAVLIN_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d", prefill_ms,
            static_cast<int>(step_ms.size()), T_prompt, T_audio);
    // A run that ended with the prefill's token may have no steps; the quantiles and the means per
    // step need at least one.
    if (!step_ms.empty()) {
        std::vector<double> sorted = step_ms;
        std::sort(sorted.begin(), sorted.end());
        const double total = std::accumulate(sorted.begin(), sorted.end(), 0.0);
        const double n = static_cast<double>(sorted.size());
        log_msg(RAVLIN_LOG_DEBUG,
                "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms", total,
                total / n, quantile(sorted, 0.5), quantile(sorted, 0.9), quantile(sorted, 0.99), sorted.back());
        const StageClock& c = s.runner.clock;
        const double in = c.at(Stage::step, Phase::alloc).ms(), out = c.at(Stage::step, Phase::read).ms();
        log_msg(RAVLIN_LOG_DEBUG,
                "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms (%.3f/step)", in,
                in / n, out, out / n);
    }
    op_prof_report("ENCODE", enc);
    op_prof_report("DECODE", dec);
}

}  // namespace

// ---- Run ---------------------------------------------------------------------------------------

int64_t MossModel::context_need(int64_t n_samples) const {
    if (n_samples < 1) return 0;
    // plan_chunks takes a 32-bit count, so a longer input is reported as a need no context can
    // meet.
    if (n_samples > INT32_MAX) return INT64_MAX;
    int32_t T_audio = 0;
    // Tokens are added up chunk by chunk because each chunk rounds up on its own: with 1000
    // samples per token and chunks of 2500, 5000 samples need 3 + 3 tokens, not 5.
    for (const ChunkPlan& c : plan_chunks(static_cast<int32_t>(n_samples), hparams)) T_audio += c.tokens;
    std::vector<int32_t> prompt, positions;
    // Counted without hotwords, which `run` fits into whatever room is left.
    build_prompt_tokens(hparams, T_audio, prompt, positions, nullptr);
    return static_cast<int64_t>(prompt.size()) + k_min_output_tokens;
}

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params) {
    auto* s = dynamic_cast<MossSession*>(session);
    // The cast yields null for a null session and for a session of another type, so one test
    // covers both.
    if (n_samples < 1 || !pcm || !s) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const MossModel*>(s->model);
    if (!m || m->plan.backends.empty() || !m->mel) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    const MossHParams& hp = m->hparams;
    debug::init();
    const bool dumping = debug::enabled();
    const bool profiling = env::flag("RAVLIN_PERF_DEBUG");
    // Declared before `profile`, so they are destroyed after it and the callback is gone before
    // its records are.
    OpProf enc_prof, dec_prof;
    ProfileScope profile(*s);
    if (profiling) {
        // encode_one would create the scheduler too, but that is too late for the callback to see
        // the encoder.
        RAVLIN_TRY(ensure_sched(*s, *m));
        profile.use(&enc_prof);
    }
    s->runner.clock.reset();
    // encode_one adds to the times it is given, so they have to start at zero.
    s->mel_us = s->encode_us = s->decode_us = 0;

    int32_t T_audio = 0;
    RAVLIN_TRY(encode_one(*s, *m, pcm, n_samples, true, s->enc_out, T_audio, s->mel_us, s->encode_us));

    const int64_t t_dec = ggml_time_us();
    if (profiling) profile.use(&dec_prof);
    std::vector<int32_t> prompt, positions;
    // The plain prompt comes first because its length decides how much the hotwords may take: with
    // v = 400 and a prompt of 300 tokens they get 100 less k_min_output_tokens. Then the prompt
    // and its positions are built again around the longer suffix.
    build_prompt_tokens(hp, T_audio, prompt, positions, nullptr);
    const int32_t v = audio_llm::session_context(*s, hp.decoder);
    if (!prompting::terms(&params).empty()) {
        std::vector<int32_t> suffix;
        size_t fitted = 0;
        RAVLIN_TRY(moss_prompt_suffix(m->tok, hp, &params,
                                      v - static_cast<int32_t>(prompt.size()) - k_min_output_tokens, suffix, fitted));
        build_prompt_tokens(hp, T_audio, prompt, positions, &suffix);
    }
    const int32_t T_prompt = static_cast<int32_t>(prompt.size());
    // Each embedding goes to the prompt position of the same index, so the two counts must agree
    // before the injection is built.
    if (static_cast<int32_t>(positions.size()) != T_audio)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(),
                                T_audio);
    if (int64_t{T_prompt} + k_min_output_tokens > v)
        return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                                "moss run: input too long \xE2\x80\x94 %d prompt + %d generation exceed the %d-token "
                                "context.",
                                T_prompt, k_min_output_tokens, v);
    const int32_t max_new = moss_generation_budget(T_audio, T_prompt, v);
    const int32_t need = T_prompt + max_new;
    const audio_llm::Decoder dec = decoder_of(*m);
    const audio_llm::RunTable& table = run_table();
    // The cache is requested once prompt and budget are known, as it has to hold both, and before
    // the prefill writes to it.
    RAVLIN_TRY(audio_llm::ensure_cache(*s, dec, table, m->plan.primary, causal_lm::pick_kv_cache_context(need, v)));
    std::vector<float> rows, keep;
    build_injection(hp.decoder.hidden_size, T_prompt, s->enc_out, positions, rows, keep);

    audio_llm::PrefillInput in;
    // The input holds pointers to `prompt`, `rows` and `keep`, which must stay alive and unchanged
    // until the prefill returns.
    in.prompt = &prompt;
    in.args.T_prompt = T_prompt;
    in.args.T_audio = T_audio;
    in.args.audio = audio_llm::Audio::keep;
    in.args.flash = s->dec_use_flash;
    // The first token needs the logits of the last position alone; a dump asks for the other
    // positions too.
    in.args.last_only = !dumping;
    in.audio = rows.data();
    in.keep = &keep;
    std::vector<float> logits;
    const int32_t chunk = causal_lm::prefill_chunk_size();
    const int64_t t_prefill = ggml_time_us();
    // A prompt of exactly `chunk` tokens still goes through in one piece.
    if (T_prompt > chunk) {
        if (dumping)
            log_msg(RAVLIN_LOG_WARN,
                    "moss run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is dumped "
                    "(per-chunk hidden states have no single-shot counterpart)",
                    T_prompt, chunk);
        RAVLIN_TRY(audio_llm::prefill_chunked(*s, dec, table, in, chunk, logits));
    } else {
        RAVLIN_TRY(audio_llm::prefill(*s, dec, table, in, logits));
    }
    const double prefill_ms = ms(ggml_time_us() - t_prefill);

    audio_llm::GreedyArgs ga;
    ga.T_prompt = T_prompt;
    // The prefill already yields the first new token; the loop starts from it.
    ga.first = audio_llm::argmax_first(logits);
    ga.eos = hp.eos_id;
    ga.budget = max_new;
    ga.max_n_kv = audio_llm::pow2_positions(need, s->kv.n_ctx);
    ga.flash = s->dec_use_flash;
    std::vector<double> step_ms;
    double compute_before = 0.0;
    audio_llm::GreedyHooks hooks;
    hooks.after_step = [&](const std::vector<int32_t>& tokens, const audio_llm::StepGraph& g) -> ravlin_status {
        if (dumping && tokens.size() == 8 && g.logits)
            debug::dump_tensor("dec.logits_raw.gen8", g.logits, "dec.logits_raw.gen");
        if (profiling) {
            // The clock holds a running total since the reset at the start of the run, so a step
            // is the difference of two readings: totals of 4, 7 and 11 ms give steps of 4, 3 and 4
            // ms.
            const double now = s->runner.clock.at(Stage::step, Phase::compute).ms();
            step_ms.push_back(now - compute_before);
            compute_before = now;
        }
        return RAVLIN_OK;
    };
    audio_llm::GreedyResult gr;
    RAVLIN_TRY(audio_llm::greedy_decode(*s, dec, table, ga, gr, hooks));

    std::vector<int32_t> tokens = std::move(gr.tokens);
    // The end token closes the answer and must not reach the text; an empty list is left alone.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    const std::string text = m->tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    // The time covers prompt building, cache, prefill, steps and detokenizing, so it exceeds the
    // prefill and steps of the profile taken together.
    s->decode_us = ggml_time_us() - t_dec;
    if (profiling) {
        profile.remove();
        profile_log(*s, prefill_ms, step_ms, T_prompt, T_audio, enc_prof, dec_prof);
    }
    // The earlier returns of this function come before this point and leave the session's previous
    // entries in place.
    s->clear_entries();
    install_transcript(*s, &params, text, audio_llm::duration_ms(n_samples, hp.frontend.sample_rate));
    s->has_result = true;
    s->truncated = gr.truncated;
    s->repetition = gr.repetition;
    // Truncated or repeating output has been installed as a transcript by now; the status and the
    // two flags tell the caller about it.
    return audio_llm::one_segment_status(gr.repetition, gr.truncated);
}

}  // namespace ravlin::moss
