// The chat prompt, the answer's post-processing, the encoder pipeline and
// the run of one utterance.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "base/env.h"
#include "base/log.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "prompting/prompting.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::qwen3_asr {

namespace {

// Separates the language line from the transcript. The prompt side appends it as a single token id
// after a forced language, and the answer side searches for it as text.
constexpr const char* k_asr_text = "<asr_text>";
// The trailing space is part of the lead: the prompt side joins the language name straight onto
// it, and the answer side starts reading the name right after it.
constexpr const char* k_language_lead = "language ";

}  // namespace

const std::vector<Language>& language_names() {
    // Read in both directions: encode_language_prefix looks up a name by code, postprocess_answer
    // a code by name. Both compare exactly, so a changed spelling alters the prompt and the
    // detection together.
    static const std::vector<Language> table = {
        {"zh", "Chinese"},    {"en", "English"},   {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
        {"fr", "French"},     {"es", "Spanish"},   {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
        {"ko", "Korean"},     {"ru", "Russian"},   {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
        {"tr", "Turkish"},    {"hi", "Hindi"},     {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
        {"da", "Danish"},     {"fi", "Finnish"},   {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
        {"fa", "Persian"},    {"el", "Greek"},     {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
    };
    return table;
}

ravlin_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
    // Cleared first, so the refusals below leave no tokens of an earlier call behind.
    out.clear();
    if (!code || !*code) return RAVLIN_ERR_INVALID_ARGUMENT;
    const std::vector<Language>& table = language_names();
    // The match is exact and case-sensitive: "en" is found, while "EN" and "en-US" end in the
    // unsupported-language error.
    const auto row = std::find_if(table.begin(), table.end(), [&](const Language& l) { return std::strcmp(l.code, code) == 0; });
    if (row == table.end())
        return log_error_status(RAVLIN_ERR_UNSUPPORTED_LANGUAGE,
                                "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    if (!tok.has_encoder())
        return log_error_status(RAVLIN_ERR_GGUF_LOAD,
                                "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    // The marker is looked up before anything is encoded, so a vocabulary without it fails while
    // out is still empty.
    const int32_t marker = tok.find(k_asr_text);
    if (marker < 0)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    // For "en" this encodes "language English" and then adds the marker's id. Placed at the end of
    // the prompt, it reads as an answer whose language is already written, so the model goes on
    // with the transcript.
    RAVLIN_TRY(tok.encode(std::string(k_language_lead) + row->name, out));
    out.push_back(marker);
    return RAVLIN_OK;
}

ravlin_status encode_system_context(const Tokenizer& tok, const ravlin_run_params* params, int32_t budget,
                                    std::vector<int32_t>& out) {
    out.clear();
    // Without parameters there is no system text; the empty result is valid and
    // build_prompt_tokens then writes an empty system turn.
    if (!params) return RAVLIN_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt ? params->prompt : "";
    // Terms and context are tokenized apart and joined later, so the space between them has to be
    // part of the context.
    if (!terms.empty() && !context.empty()) context = " " + context;
    prompting::FittedPrompt fitted;
    // plan_prompt gets the budget by subtraction, so it can be negative when the audio fills the
    // context; it counts as zero then.
    RAVLIN_TRY(prompting::fit_terms_and_context(tok, terms, {"", " ", ""}, context, std::max(budget, 0),
                                                "qwen3_asr run", fitted));
    // Terms come before the free context, in line with the space put in front of the context
    // above.
    out = std::move(fitted.term_tokens);
    out.insert(out.end(), fitted.context_tokens.begin(), fitted.context_tokens.end());
    return RAVLIN_OK;
}

void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& chat, int32_t T_enc,
                         const std::vector<int32_t>& system_tokens, const std::vector<int32_t>* language_tokens,
                         std::vector<int32_t>& prompt, std::vector<int64_t>& audio_positions) {
    // The order is system turn, user turn with the audio, then the opened assistant turn. With no
    // system tokens and T_enc = 3, the parts before the audio are 3 + 6 = 9 tokens, so the audio
    // positions are 9, 10 and 11, and 6 more tokens make a prompt of 18.
    prompt.clear();
    audio_positions.clear();
    const auto append = [&prompt](std::initializer_list<int32_t> ids) { prompt.insert(prompt.end(), ids); };
    append({chat.im_start, chat.system, chat.newline});
    prompt.insert(prompt.end(), system_tokens.begin(), system_tokens.end());
    append({chat.im_end, chat.newline, chat.im_start, chat.user, chat.newline, hp.audio_start_token_id});
    for (int32_t i = 0; i < T_enc; ++i) {
        // Taken before the push, so it is the index of the placeholder itself. The positions are
        // consecutive, which lets plan_prompt describe the audio by the first one and a length.
        audio_positions.push_back(static_cast<int64_t>(prompt.size()));
        prompt.push_back(hp.audio_token_id);
    }
    append({hp.audio_end_token_id, chat.im_end, chat.newline, chat.im_start, chat.assistant, chat.newline});
    // These follow the assistant header, so they stand as the start of the model's own answer. A
    // null pointer leaves the choice of language to the model.
    if (language_tokens) prompt.insert(prompt.end(), language_tokens->begin(), language_tokens->end());
}

std::string postprocess_answer(const std::string& answer, bool language_forced, std::string& detected_language) {
    const size_t m = answer.find(k_asr_text);
    // Without the marker nothing can be split off: the whole answer is the transcript and
    // detected_language stays as it was.
    if (m == std::string::npos) return answer;
    // A forced language was part of the prompt, so the answer is not searched for one.
    if (!language_forced) {
        const size_t lead = answer.find(k_language_lead);
        // find gives npos when the lead is absent, which is larger than m, so this one comparison
        // also covers that case. The lead contains no part of the marker, so start cannot pass m.
        if (lead < m) {
            size_t end = m;
            const size_t start = lead + std::strlen(k_language_lead);
            while (end > start && (answer[end - 1] == ' ' || answer[end - 1] == '\t' || answer[end - 1] == '\n')) --end;
            // For "language English\n<asr_text>Hello", start is 9 and m is 17; the newline is
            // trimmed to end = 16, the name is "English", the code "en" and the returned text
            // "Hello".
            const std::string name = answer.substr(start, end - start);
            // A name outside the table, such as two languages in one line, matches no row and
            // leaves detected_language unchanged.
            for (const Language& l : language_names())
                if (name == l.name) {
                    detected_language = l.code;
                    break;
                }
        }
    }
    return answer.substr(m + std::strlen(k_asr_text));
}

void finalize_utterance(RecognitionResult& out, const Tokenizer& tok, const QwenAsrHParams& hp,
                        std::vector<int32_t> tokens, bool language_forced, int64_t n_samples) {
    out.clear_entries();
    // Only one closing end token is removed, and only from the back, so that it does not show up
    // in the decoded text.
    if (!tokens.empty() && tokens.back() == hp.eos_id) tokens.pop_back();
    std::string raw = tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    // Runs before raw is moved into the segment, since the transcript is cut out of it. The
    // detected language goes straight into the result.
    std::string transcript = postprocess_answer(raw, language_forced, out.detected_language);
    audio_llm::write_one_segment(out, std::move(transcript), std::move(raw),
                                 audio_llm::duration_ms(n_samples, hp.frontend.sample_rate));
}

// ---- Encoder pipeline ------------------------------------------------------------------

namespace {

constexpr int k_site_subsample = 2093;
constexpr int k_site_encoder = 2126;
constexpr int k_site_encoder_batched = 2461;

ggml_status compute(QwenAsrSession& s, ggml_cgraph* gf, Stage stage) {
    // The timer lives until the return, so it covers the whole graph computation and books it
    // under the given stage.
    auto t = s.runner.clock.time(stage, Phase::compute);
    return audio_llm::compute_graph(s, gf);
}

void dump(const char* stage, ggml_tensor* t) {
    // Graph builders may leave a probe tensor null; it is skipped. The dump takes the tensor's own
    // ggml name, with stage as the label.
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

}  // namespace

ravlin_status run_subsample(QwenAsrSession& s, const QwenAsrModel& m, const float* packed, int32_t n_chunks,
                            std::vector<float>& out) {
    const QwenAsrHParams& hp = m.hparams;
    // Both sizes count floats for one chunk. With n_window = 50 and 128 mel bins, for example, a
    // chunk takes 100 * 128 = 12800 floats in. They turn a chunk index into an offset in packed
    // and out, so they must agree with the extents of the graph's tensors.
    const size_t chunk_in = static_cast<size_t>(2 * hp.encoder.n_window) * static_cast<size_t>(hp.encoder.num_mel_bins);
    const size_t chunk_out =
        static_cast<size_t>(aftercnn_len(2 * hp.encoder.n_window)) * static_cast<size_t>(hp.encoder.d_model);
    // Sized once for all chunks, so each group can write its part in place; a negative count is
    // treated as zero.
    out.assign(static_cast<size_t>(std::max(n_chunks, 0)) * chunk_out, 0.0f);
    SubsampleGraph g;
    int32_t built = 0;  // chunks of the graph in hand: one graph serves every full group
    for (const ChunkRange& r : subsample_groups(n_chunks)) {
        // A graph is rebuilt only when the group size changes. Groups of 8, 8 and 3 chunks would
        // build two graphs, the second group reusing the first one's.
        if (r.count != built) {
            {
                // The inner block ends this timer before allocation starts, so the two phases are
                // booked apart.
                auto t = s.runner.clock.time(Stage::encoder, Phase::build);
                g = build_subsample_graph(s.runner.ctx, m.weights, hp, r.count);
            }
            if (!g.graph || !g.output) return RAVLIN_ERR_GGUF_LOAD;
            auto t = s.runner.clock.time(Stage::encoder, Phase::alloc);
            if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_subsample)) {
                log_msg(RAVLIN_LOG_ERROR, "qwen3_asr run: subsample graph allocation failed \xE2\x80\x94 out of memory.");
                return RAVLIN_ERR_OUT_OF_MEMORY;
            }
            built = r.count;
        }
        // The byte count comes from the graph's input, which holds r.count chunks; the offset
        // picks the group's first chunk. A reused graph needs this upload again for its new data.
        graph::upload(g.input, packed + static_cast<size_t>(r.first) * chunk_in, 0, ggml_nbytes(g.input));
        if (const ggml_status gs = compute(s, g.graph, Stage::encoder); gs != GGML_STATUS_SUCCESS) {
            log_msg(RAVLIN_LOG_ERROR, "qwen3_asr run: subsample graph compute failed (%d)", static_cast<int>(gs));
            return RAVLIN_ERR_BACKEND;
        }
        auto t = s.runner.clock.time(Stage::encoder, Phase::read);
        // Each group lands at its own chunk offset, so out ends up in utterance order. This host
        // buffer is what carries the result over to the encoder graph.
        ggml_backend_tensor_get(g.output, out.data() + static_cast<size_t>(r.first) * chunk_out, 0,
                                ggml_nbytes(g.output));
    }
    return RAVLIN_OK;
}

ravlin_status encode_utterance(QwenAsrSession& s, const QwenAsrModel& m, const float* mel, int32_t n_mels,
                               int32_t n_frames, int32_t& T_enc) {
    // Works in two passes: the convolutions run over separate chunks, then one encoder graph takes
    // the joined result. The compute context and the scheduler must be ready, which run() sees to.
    // T_enc and s.enc_out are written only after a successful compute.
    const QwenAsrHParams& hp = m.hparams;
    const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
    // Too few frames for a single chunk end here, before any graph is built.
    if (timing.n_chunks < 1) return RAVLIN_ERR_GGUF_LOAD;
    std::vector<float> packed, sub;
    pack_mel_chunks(mel, n_mels, n_frames, timing, packed);
    RAVLIN_TRY(run_subsample(s, m, packed.data(), timing.n_chunks, sub));
    EncoderGraph g;
    {
        auto t = s.runner.clock.time(Stage::encoder, Phase::build);
        g = build_encoder_graph(s.runner.ctx, m.weights, hp, timing, s.enc_use_flash);
    }
    if (!g.graph || !g.output) return RAVLIN_ERR_GGUF_LOAD;
    {
        auto t = s.runner.clock.time(Stage::encoder, Phase::alloc);
        if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_encoder)) {
            log_msg(RAVLIN_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
        // Inputs are written only after allocation, because the graph's tensors have no storage
        // before it.
        graph::upload(g.input, sub.data(), 0, ggml_nbytes(g.input));
        // The table has as many positions as one chunk after the convolutions, not as many as the
        // utterance has frames.
        const std::vector<float> pe = build_sinusoid_pe(hp.encoder.d_model, timing.per_chunk_aftercnn, 10000.0);
        graph::upload(g.positions, pe.data(), 0, ggml_nbytes(g.positions));
    }
    if (const ggml_status gs = compute(s, g.graph, Stage::encoder); gs != GGML_STATUS_SUCCESS) {
        log_msg(RAVLIN_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(gs));
        return RAVLIN_ERR_BACKEND;
    }
    auto t = s.runner.clock.time(Stage::encoder, Phase::read);
    // The probes are read while the graph's results are still in place; a null one is passed over
    // by dump.
    if (debug::enabled()) {
        dump("enc.subsample", g.input);
        dump("enc.pos_add", g.pos_add);
        dump("enc.block.0", g.block_first);
        dump("enc.block.last", g.block_last);
        dump("enc.ln_post", g.ln_post);
        dump("enc.proj", g.output);
    }
    // The frame count is read from the graph's output, not from the timing. The prompt gets one
    // audio placeholder for each of these frames, so the two must agree.
    T_enc = static_cast<int32_t>(g.output->ne[1]);
    s.enc_out.resize(static_cast<size_t>(ggml_nelements(g.output)));
    // The frames stay in the session because run() hands the prefill a pointer to them, not a
    // copy.
    ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, ggml_nbytes(g.output));
    return RAVLIN_OK;
}

ravlin_status encode_batched(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<BatchMel>& rows,
                             std::vector<std::vector<float>>& frames) {
    const QwenAsrHParams& hp = m.hparams;
    const int32_t n = static_cast<int32_t>(rows.size());
    // The longest row sets the chunk count for all. Starting at 1 keeps the graph non-empty even
    // if no row has a mel. Rows of 2 and 5 chunks and one without a mel give C = 5 and n = 3, so
    // 15 chunks go through the convolutions.
    int32_t C = 1;
    for (const BatchMel& r : rows)
        if (r.mel) C = std::max(C, r.timing.n_chunks);
    std::vector<float> packed, sub;
    pack_mel_chunks_batched(rows, hp.encoder.num_mel_bins, C, packed);
    RAVLIN_TRY(run_subsample(s, m, packed.data(), C * n, sub));
    BatchedEncoderGraph g;
    {
        auto t = s.runner.clock.time(Stage::encoder, Phase::build);
        g = build_encoder_graph_batched(s.runner.ctx, m.weights, hp, C, n, s.enc_use_flash);
    }
    if (!g.graph || !g.output) return RAVLIN_ERR_GGUF_LOAD;
    // Encoder frames per row, padding included; the mask and the output are both indexed with it.
    const size_t L = static_cast<size_t>(g.per_row);
    {
        auto t = s.runner.clock.time(Stage::encoder, Phase::alloc);
        if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_encoder_batched)) return RAVLIN_ERR_OUT_OF_MEMORY;
        graph::upload(g.input, sub.data(), 0, ggml_nbytes(g.input));
        const std::vector<float> pe = build_sinusoid_pe(hp.encoder.d_model, g.per_chunk, 10000.0);
        graph::upload(g.positions, pe.data(), 0, ggml_nbytes(g.positions));
        // Every query of row i sees its first T_enc frames: the valid ones.
        std::vector<float> mask(L * L * rows.size(), -INFINITY);
        for (size_t i = 0; i < rows.size(); ++i) {
            // A row without a mel, or with no tokens, still sees one frame: a softmax over nothing
            // but -INFINITY would give NaN.
            const size_t K = rows[i].mel ? static_cast<size_t>(std::max(rows[i].timing.total_tokens, 1)) : 1;
            // The mask holds one L by L square per row. With L = 4 and 2 valid frames in row 1,
            // query 0 starts at (1 * 4 + 0) * 4 = 16, so entries 16 and 17 become 0 while 18 and
            // 19 stay at -INFINITY.
            for (size_t q = 0; q < L; ++q) std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((i * L + q) * L), K, 0.0f);
        }
        // The graph decides the mask's type, and the upload copies raw bytes, so the floats have
        // to be converted first when it is F16.
        if (g.mask->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> half(mask.size());
            ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
            graph::upload(g.mask, half.data(), 0, ggml_nbytes(g.mask));
        } else {
            graph::upload(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        }
    }
    if (compute(s, g.graph, Stage::encoder) != GGML_STATUS_SUCCESS) return RAVLIN_ERR_BACKEND;
    auto t = s.runner.clock.time(Stage::encoder, Phase::read);
    const size_t O = static_cast<size_t>(hp.encoder.output_dim);
    std::vector<float> all(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, all.data(), 0, ggml_nbytes(g.output));
    // One entry per input row, so indices match the caller's; rows without a mel keep an empty
    // vector.
    frames.assign(rows.size(), {});
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].mel) continue;
        const auto from = all.begin() + static_cast<std::ptrdiff_t>(i * L * O);
        // Only the valid frames are copied and the padding is dropped. With L = 4, O = 8 and 2
        // tokens, row 1 starts at float 32 and takes 16.
        frames[i].assign(from, from + static_cast<std::ptrdiff_t>(static_cast<size_t>(rows[i].timing.total_tokens) * O));
    }
    return RAVLIN_OK;
}

// ---- Run --------------------------------------------------------------------------------

namespace {

constexpr int32_t k_reserved = k_reserved_tokens;

// Shared by the check before encoding and the one on the finished prompt, so both report in the
// same words. need is the context that would have been enough, v the one at hand.
ravlin_status too_long(int64_t audio, int64_t prompt, int32_t v, int64_t need) {
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "qwen3_asr run: input too long \xE2\x80\x94 %lld audio + %lld prompt tokens leave no room for "
                            "output within the %d-token context (need %lld). Shorten the audio (see "
                            "ravlin_capabilities.max_audio_ms) or split it into segments.",
                            static_cast<long long>(audio), static_cast<long long>(prompt), v,
                            static_cast<long long>(need));
}

double ms(int64_t us) { return static_cast<double>(us) / 1e3; }

void perf_log(const QwenAsrSession& s, int steps) {
    if (!env::flag("RAVLIN_PERF_DEBUG")) return;
    const StageClock& c = s.runner.clock;
    // In the line below, the encoder and prefill build figures include allocation. The step's
    // upload figure is allocation alone, so its build time shows only in the step total.
    const auto at = [&](Stage st, Phase p) { return c.at(st, p).ms(); };
    const double enc = at(Stage::encoder, Phase::build) + at(Stage::encoder, Phase::alloc) +
                       at(Stage::encoder, Phase::compute) + at(Stage::encoder, Phase::read);
    const double pre = at(Stage::prompt, Phase::build) + at(Stage::prompt, Phase::alloc) +
                       at(Stage::prompt, Phase::compute) + at(Stage::prompt, Phase::read);
    const double step = at(Stage::step, Phase::build) + at(Stage::step, Phase::alloc) +
                        at(Stage::step, Phase::compute) + at(Stage::step, Phase::read);
    log_msg(RAVLIN_LOG_DEBUG,
            "qwen3_asr perf breakdown: mel=%.1fms encoder(build=%.1f compute=%.1f readback=%.1f)=%.1fms "
            "prefill(build=%.1f compute=%.1f logits=%.1f)=%.1fms steps=%d (upload=%.1f compute=%.1f readback=%.1f)"
            "=%.1fms sum=%.1fms",
            ms(s.mel_us), at(Stage::encoder, Phase::build) + at(Stage::encoder, Phase::alloc),
            at(Stage::encoder, Phase::compute), at(Stage::encoder, Phase::read), enc,
            at(Stage::prompt, Phase::build) + at(Stage::prompt, Phase::alloc), at(Stage::prompt, Phase::compute),
            at(Stage::prompt, Phase::read), pre, steps, at(Stage::step, Phase::alloc),
            at(Stage::step, Phase::compute), at(Stage::step, Phase::read), step, ms(s.mel_us) + enc + pre + step);
}

}  // namespace

int64_t QwenAsrModel::context_need(int64_t n_samples) const {
    // Three kinds of answer: -1 when the model has no mel front end and cannot tell, 0 when the
    // input is too short to give a chunk, and otherwise the encoder's tokens plus the reserve.
    if (!mel) return -1;
    if (n_samples < 1) return 0;
    // The frame count is predicted from the sample count, so no audio is needed to ask.
    const EncoderTiming t = compute_encoder_timing(mel->frames_out_for(static_cast<uint64_t>(n_samples)), hparams);
    return t.n_chunks < 1 ? 0 : int64_t{t.total_tokens} + k_reserved;
}

ravlin_status check_room(int32_t T, int32_t p, int32_t v) {
    // Widened to 64 bits before adding, so large counts cannot overflow. An exact fit passes. T is
    // the audio, p the tokens of a forced language.
    if (int64_t{T} + p + k_reserved <= v) return RAVLIN_OK;
    return too_long(T, int64_t{p} + k_fixed_prompt_tokens, v, int64_t{T} + p + k_reserved);
}

ravlin_status plan_prompt(const QwenAsrModel& m, const ravlin_run_params* params, int32_t v, int32_t T_enc,
                          const std::vector<int32_t>* language, PromptPlan& out) {
    out = PromptPlan{};
    const int32_t p = language ? static_cast<int32_t>(language->size()) : 0;
    // The system text gets what is left after the language, the audio and the reserve. It is
    // fitted first because its length shifts every audio position that follows.
    RAVLIN_TRY(encode_system_context(m.tok, params, v - p - T_enc - k_reserved, out.system));
    build_prompt_tokens(m.hparams, m.chat, T_enc, out.system, language, out.prompt, out.audio_positions);
    out.T_prompt = static_cast<int32_t>(out.prompt.size());
    // The first audio position equals the number of tokens before the audio. In a prompt of 18
    // with 3 audio frames starting at 9, the prefix is 9 and the suffix 6; language tokens would
    // lengthen the suffix.
    out.prefix_len = out.audio_positions.empty() ? 0 : static_cast<int32_t>(out.audio_positions.front());
    out.suffix_len = out.T_prompt - out.prefix_len - T_enc;
    // check_room worked with a reserve; this counts the finished prompt. Past this point v -
    // out.T_prompt is at least k_min_output_tokens, which the budget below relies on.
    if (int64_t{out.T_prompt} + k_min_output_tokens > v)
        return too_long(T_enc, out.T_prompt - T_enc, v, int64_t{out.T_prompt} + k_min_output_tokens);
    out.budget = audio_llm::audio_generation_budget(m.ms_per_context_token, T_enc, k_min_output_tokens,
                                                    v - out.T_prompt);
    // The cache is sized from the prompt plus the output budget, with the context v as its limit,
    // so a short utterance need not ask for the full context.
    out.n_cache = audio_llm::pow2_positions(int64_t{out.T_prompt} + out.budget, v);
    return RAVLIN_OK;
}

ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params) {
    auto* s = dynamic_cast<QwenAsrSession*>(session);
    // The cast yields null for a null session or one of another model family, and s->model is read
    // only after this check.
    if (n_samples < 1 || !pcm || !s) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const QwenAsrModel*>(s->model);
    if (!m || m->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;  // the only poll of a run
    const QwenAsrHParams& hp = m->hparams;
    std::vector<int32_t> language;
    // Null and the empty string both mean that the model finds the language itself;
    // finalize_utterance then reads it from the answer.
    const bool forced = params.language && *params.language;
    // Comes before the mel and the encoder, so an unsupported code is refused without that work.
    if (forced) RAVLIN_TRY(encode_language_prefix(m->tok, params.language, language));
    debug::init();
    if (!m->mel) return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
    // Clears the stage times, so the breakdown logged at the end covers this run alone.
    s->runner.clock.reset();

    using Clock = std::chrono::steady_clock;
    const auto t_mel = Clock::now();
    int mels = 0, frames = 0;
    if (const int st = m->mel->compute(pcm, static_cast<uint64_t>(n_samples), s->mel, mels, frames, s->threads, 0);
        st != 0) {
        return log_error_status(static_cast<ravlin_status>(st), "qwen3_asr run: MelFrontend::compute failed (%s)",
                                ravlin_status_string(st));
    }
    s->mel_us = us_since(t_mel);
    if (debug::enabled()) {
        const int64_t shape[2] = {mels, frames};
        debug::dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2,
                             "frontend.mel.norm");
    }
    const EncoderTiming timing = compute_encoder_timing(frames, hp);
    if (timing.n_chunks < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)",
                                frames);
    const int32_t v = audio_llm::session_context(*s, hp.decoder);
    const int32_t p = static_cast<int32_t>(language.size());
    // Uses the token count predicted from the timing, so audio that cannot fit is refused before
    // the costly encoder pass. plan_prompt checks again with the real lengths.
    RAVLIN_TRY(check_room(timing.total_tokens, p, v));
    // The graphs below are built in the session's compute context, so it is made anew before the
    // first of them.
    if (moss::reset_compute_ctx(s, 16) != RAVLIN_OK)
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY, "qwen3_asr run: ggml_init for compute_ctx failed");
    // Has to precede encode_utterance, which allocates and computes its graphs through the
    // session.
    RAVLIN_TRY(audio_llm::ensure_scheduler(*s, "qwen3_asr run"));

    const auto t_enc = Clock::now();
    int32_t T_enc = 0;
    RAVLIN_TRY(encode_utterance(*s, *m, s->mel.data(), mels, frames, T_enc));
    s->encode_us = us_since(t_enc);

    const auto t_dec = Clock::now();
    PromptPlan plan;
    // The pointer is null rather than an empty list when no language is forced, which is what
    // plan_prompt tests for.
    RAVLIN_TRY(plan_prompt(*m, &params, v, T_enc, forced ? &language : nullptr, plan));
    const audio_llm::Decoder dec = decoder_of(*m);
    const audio_llm::RunTable& table = run_table();
    // The cache must be large enough before the prefill fills it with the prompt's positions.
    RAVLIN_TRY(audio_llm::ensure_cache(*s, dec, table, m->plan.primary, plan.n_cache));
    audio_llm::PrefillInput in;
    // The input borrows plan.prompt and, below, s->enc_out; neither may change until the prefill
    // returns.
    in.prompt = &plan.prompt;
    in.args.T_prompt = plan.T_prompt;
    in.args.T_audio = T_enc;
    in.args.prefix_len = plan.prefix_len;
    in.args.suffix_len = plan.suffix_len;
    in.args.audio = audio_llm::Audio::concat;
    in.args.flash = s->dec_use_flash;
    // Choosing the first output token needs the last position's logits alone; a debug run asks for
    // all positions.
    in.args.last_only = !debug::enabled();
    in.audio = s->enc_out.data();
    std::vector<float> logits;
    RAVLIN_TRY(audio_llm::prefill(*s, dec, table, in, logits));

    audio_llm::GreedyArgs ga;
    ga.T_prompt = plan.T_prompt;
    // The prefill already yields the first output token, so the greedy loop starts from it.
    ga.first = audio_llm::argmax_first(logits);
    ga.eos = hp.eos_id;
    ga.budget = plan.budget;
    // Computed from the same sum as plan.n_cache, but limited by the size the cache really has
    // rather than by v.
    ga.max_n_kv = audio_llm::pow2_positions(int64_t{plan.T_prompt} + plan.budget, s->kv.n_ctx);
    ga.flash = s->dec_use_flash;
    audio_llm::GreedyResult gr;
    RAVLIN_TRY(audio_llm::greedy_decode(*s, dec, table, ga, gr));

    // Takes over the token list and clears the old entries, so it runs before the two flags are
    // stored. forced tells it whether to look for a language in the answer.
    finalize_utterance(*s, m->tok, hp, std::move(gr.tokens), forced, n_samples);
    s->truncated = gr.truncated;
    s->repetition = gr.repetition;
    s->decode_us = us_since(t_dec);
    perf_log(*s, gr.steps);
    // The transcript is already stored here, so a caller can still read it when repetition or
    // truncation shapes the returned status.
    return audio_llm::one_segment_status(gr.repetition, gr.truncated);
}

}  // namespace ravlin::qwen3_asr
