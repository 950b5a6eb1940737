// Voxtral run: prompt layouts, window geometry, context budget and the
// step-length and prefill-chunk arithmetic of one utterance.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>

#include <chrono>

#include "arch/voxtral/voxtral.h"
#include "audio_llm/chunked_prefill.h"
#include "base/log.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "prompting/prompting.h"
#include "runtime/debug_dump.h"
#include "tokenizer/tokenizer.h"

namespace ravlin::voxtral {

// Names put into the translate instruction, looked up by exact, case-sensitive code. A code
// without a row reaches the prompt as it was given. The size is part of the array's type, so a new
// row needs the 8 raised too.
const std::array<LangName, 8> k_lang_names = {{
    {"en", "English"},
    {"fr", "French"},
    {"de", "German"},
    {"es", "Spanish"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"nl", "Dutch"},
    {"hi", "Hindi"},
}};

namespace {

// Must equal the number of ids open_prompt writes ahead of the audio placeholders. close_prompt
// derives the suffix from it, and chunked prefill takes it as the position of the first audio row.
constexpr int32_t k_prompt_prefix = 3;  // BOS, "[INST]", "[BEGIN_AUDIO]"

// Starts both layouts. Old contents of ids are dropped, so a caller may reuse the vector. A
// negative n_audio counts as zero, because converting it to size_t directly would ask for a huge
// insert.
void open_prompt(const PromptSpecials& s, int32_t audio_token_id, int32_t n_audio, std::vector<int32_t>& ids) {
    ids.clear();
    ids.insert(ids.end(), {s.bos, s.inst, s.begin_audio});
    ids.insert(ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), audio_token_id);
}

// Call it after the last id is appended: the suffix is whatever remains once the opening and the
// audio are taken off. Ten ids with 5 audio tokens give 10 - 5 - 3 = 2. prefix + n_audio + suffix
// then equals the prompt length.
void close_prompt(const std::vector<int32_t>& ids, int32_t n_audio, int32_t& prefix, int32_t& suffix) {
    prefix = k_prompt_prefix;
    suffix = static_cast<int32_t>(ids.size()) - (n_audio > 0 ? n_audio : 0) - k_prompt_prefix;
}

}  // namespace

// Decides the layout of a run: true means the instruct layout with the text in out, false means
// the transcription layout. When it returns false, out is left as it was.
bool instruct_instruction(const ravlin_run_params* params, std::string& out) {
    if (!params) return false;
    if (params->task == RAVLIN_TASK_INSTRUCT) {
        // A record too short to hold the prompt has none.
        const bool has_prompt = params->struct_size >= offsetof(ravlin_run_params, prompt) + sizeof(params->prompt);
        // The size test comes first, so the pointer is not read from a record that ends before it.
        // A null prompt gives false, while an empty string is accepted and yields an empty
        // instruction.
        if (!has_prompt || !params->prompt) return false;
        out = params->prompt;
        return true;
    }
    if (params->task != RAVLIN_TASK_TRANSLATE) return false;
    const char* target = params->target_language;
    std::string name = "English";
    // A null or empty target keeps English. Otherwise the target itself is the fallback name and
    // the table may replace it: "fr" becomes "French", "ja" stays "ja".
    if (target && *target) {
        name = target;
        for (const LangName& l : k_lang_names)
            if (std::strcmp(l.code, target) == 0) name = l.name;
    }
    out = "Translate this to " + name + ".";
    return true;
}

// Layout: opening, audio placeholders, end_inst, optional language text, transcribe. If encoding
// fails, ids holds a partial prompt and prefix and suffix are not written, so use them after
// RAVLIN_OK only.
ravlin_status build_transcription_prompt(const Tokenizer& tokenizer, const PromptSpecials& specials,
                                         int32_t audio_token_id, const char* language, int32_t n_audio,
                                         std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix) {
    open_prompt(specials, audio_token_id, n_audio, ids);
    ids.push_back(specials.end_inst);
    // Null and empty both mean no hint, and no "lang:" text enters the prompt. The code is not
    // checked against k_lang_names.
    if (language && *language) {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> lang;
        if (ravlin_status st = tokenizer.encode(text, lang); st != RAVLIN_OK) {
            log_msg(RAVLIN_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
            return st;
        }
        ids.insert(ids.end(), lang.begin(), lang.end());
    }
    ids.push_back(specials.transcribe);
    close_prompt(ids, n_audio, prefix, suffix);
    return RAVLIN_OK;
}

// Unlike the transcription layout, the text stands before end_inst and no transcribe id follows.
// An empty instruction leaves a suffix of one id. On failure prefix and suffix are not written.
ravlin_status build_instruct_prompt(const Tokenizer& tokenizer, const PromptSpecials& specials,
                                    int32_t audio_token_id, const std::string& instruction, int32_t n_audio,
                                    std::vector<int32_t>& ids, int32_t& prefix, int32_t& suffix) {
    open_prompt(specials, audio_token_id, n_audio, ids);
    std::vector<int32_t> text;
    // Text that spells a control token, such as "[INST]", is refused here, so an instruction
    // cannot add control ids of its own to the layout.
    if (ravlin_status st = prompting::encode_plain(tokenizer, instruction, text, "prompt"); st != RAVLIN_OK) {
        log_msg(RAVLIN_LOG_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    ids.insert(ids.end(), text.begin(), text.end());
    ids.push_back(specials.end_inst);
    close_prompt(ids, n_audio, prefix, suffix);
    return RAVLIN_OK;
}

// Explicit values win over derived ones. With no sample count, 2 seconds at 16000 Hz give 32000
// samples, and a hop of 160 turns those into 200 frames. A quantity that cannot be derived ends up
// as 0, so callers must test the fields before dividing by them or sizing buffers.
WindowGeometry window_geometry(const VoxtralHParams& hp) {
    const FrontendHParams& f = hp.frontend;
    WindowGeometry g;
    if (f.n_samples > 0) {
        g.samples = f.n_samples;
    } else {
        // Held in 64 bits so that seconds times sample rate is multiplied without 32-bit overflow.
        const int64_t seconds = f.chunk_length > 0 ? f.chunk_length : k_default_chunk_seconds;
        g.samples = seconds * (f.sample_rate > 0 ? f.sample_rate : 0);
    }
    if (f.nb_max_frames > 0)
        g.mel_frames = f.nb_max_frames;
    else if (f.hop_length > 0)
        g.mel_frames = static_cast<int32_t>(g.samples / f.hop_length);
    const int32_t p = hp.encoder.max_source_positions, k = hp.projector.downsample_factor;
    // Testing both values avoids a division by zero. The division drops a remainder: 10 positions
    // with a factor of 2 give 5 tokens per window.
    g.audio_tokens = p > 0 && k > 0 ? p / k : 0;
    return g;
}

// Rounds up, since a started window is encoded whole: 3201 samples in windows of 3200 make 2. An
// empty clip still counts as one window, and a window size below 1 gives 0, which run() refuses.
int32_t window_count(int64_t n_samples, int64_t window_samples) {
    if (window_samples < 1) return 0;
    const int64_t n = n_samples > 0 ? (n_samples + window_samples - 1) / window_samples : 0;
    return n < 1 ? 1 : static_cast<int32_t>(n);
}

// A request counts only when it lies between 1 and max_positions - 1. Zero, negative and larger
// values all give the model's own limit.
int32_t context_cap(int32_t requested, int32_t max_positions) {
    return requested > 0 && requested < max_positions ? requested : max_positions;
}

// The sum is taken in 64 bits so a huge prompt cannot wrap round and seem to fit. Reaching the cap
// exactly is allowed: with a reserve of 448, a prompt of 1600 fits 2048 and 1601 does not.
bool prompt_fits(int32_t t_prompt, int32_t cap) { return int64_t{t_prompt} + k_generation_reserve <= cap; }

// Positions a transcription of n_samples needs, with no language text and with the reserve
// included. Special results: -1 when the geometry or the prompt cannot be worked out, 0 for no
// samples, INT64_MAX when the audio tokens exceed 32 bits.
int64_t VoxtralModel::context_need(int64_t n_samples) const {
    const WindowGeometry geo = window_geometry(hparams);
    if (geo.samples < 1 || geo.audio_tokens < 1) return -1;
    if (n_samples < 1) return 0;
    const int64_t n_audio = int64_t{window_count(n_samples, geo.samples)} * geo.audio_tokens;
    // Has to precede the cast to int32_t in the builder call below.
    if (n_audio > INT32_MAX) return INT64_MAX;
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    // Builds the real prompt just to count it, so a change of layout is followed here without a
    // second formula.
    if (build_transcription_prompt(tok, specials, hparams.audio_token_id, nullptr, static_cast<int32_t>(n_audio), ids,
                                   prefix, suffix) != RAVLIN_OK)
        return -1;
    return static_cast<int64_t>(ids.size()) + k_generation_reserve;
}

// t_prompt already includes the audio, hence the subtraction in the message. For 500 audio tokens,
// a prompt of 1601 and a cap of 2048 it reports 1101 prompt tokens and a need of 2049.
ravlin_status check_run_context(int32_t n_audio, int32_t t_prompt, int32_t cap) {
    if (prompt_fits(t_prompt, cap)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "voxtral run: input too long \xE2\x80\x94 %d audio tokens + %d prompt exceed the %d-token "
                            "context (need %lld incl. generation reserve). Shorten the audio (see "
                            "ravlin_capabilities.max_audio_ms) or split it into segments.",
                            n_audio, t_prompt - n_audio, cap, static_cast<long long>(t_prompt) + k_generation_reserve);
}

// Same limit as check_run_context; only the message differs, naming the utterance by its index.
ravlin_status check_batch_context(int32_t index, int32_t n_audio, int32_t t_prompt, int32_t cap) {
    if (prompt_fits(t_prompt, cap)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_AUDIO_TOO_LONG,
                            "voxtral run_batch: utterance %d input too long \xE2\x80\x94 %d audio tokens + %d prompt "
                            "exceed the %d-token context (need %lld incl. generation reserve). Shorten the audio (see "
                            "ravlin_capabilities.max_audio_ms) or split it into segments.",
                            index, n_audio, t_prompt - n_audio, cap,
                            static_cast<long long>(t_prompt) + k_generation_reserve);
}

// Compares the audio tokens alone with the chunk, leaving out the text around them. At 5 tokens
// per window of 3200 samples and a chunk of 10, 6400 samples give 10 and false, 6401 give 15 and
// true.
bool needs_chunked_prefill(int64_t n_samples, const WindowGeometry& g, int32_t chunk) {
    if (n_samples <= 0 || g.samples <= 0 || g.audio_tokens <= 0) return false;
    return int64_t{g.audio_tokens} * window_count(n_samples, g.samples) > chunk;
}

// Allows as many new tokens as there are audio tokens, but at least the reserve, then cuts that to
// the room left. With 600 audio tokens, a prompt of 608 and a cap of 1100, the result is 1100 -
// 608 = 492. A prompt beyond the cap gives 0.
int32_t generation_budget(int32_t n_audio, int32_t t_prompt, int32_t cap) {
    int64_t budget = n_audio > k_generation_reserve ? n_audio : k_generation_reserve;
    const int64_t left = int64_t{cap} - t_prompt;
    if (budget > left) budget = left;
    return budget < 0 ? 0 : static_cast<int32_t>(budget);
}

// An instruct answer is not tied to the length of the audio, so it may fill the rest of the
// context: 4096 - 13 = 4083. Other tasks keep the budget.
int32_t max_new_tokens(int32_t task, int32_t budget, int32_t t_prompt, int32_t cap) {
    if (task != RAVLIN_TASK_INSTRUCT) return budget;
    const int64_t left = int64_t{cap} - t_prompt;
    return left < 0 ? 0 : static_cast<int32_t>(left);
}

// Doubles from k_first_step_length (1024) until needed is covered, then cuts to the limit: 5000
// gives 8192 under a limit of 32768 and 4096 under 4096. A limit below 1024 is returned as it is.
// The 64-bit n keeps the last doubling from overflowing.
int32_t step_length(int64_t needed, int32_t limit) {
    int64_t n = k_first_step_length;
    while (n < needed && n < limit) n *= 2;
    return n > limit ? limit : static_cast<int32_t>(n);
}

// Returns 0 when the cap is already reached, meaning no longer step exists. Otherwise doubles up
// to the cap, so 8192 becomes 10000 under a cap of 10000.
int32_t grown_step_length(int32_t current, int32_t cap) {
    if (current >= cap) return 0;
    const int64_t doubled = int64_t{current} * 2;
    return doubled > cap ? cap : static_cast<int32_t>(doubled);
}

// Rounds up, so 17 tokens in chunks of 5 make 4 chunks, the last with 2 tokens. Values below 1
// give 0 and so no loop in prefill_prompt.
int32_t prefill_chunk_count(int32_t t_prompt, int32_t chunk) {
    if (t_prompt < 1 || chunk < 1) return 0;
    return static_cast<int32_t>((int64_t{t_prompt} + chunk - 1) / chunk);
}

// Intersects one chunk with the prefix, audio and suffix ranges of the prompt. Chunk 1 of size 5
// in a prompt of 3 + 10 + 4 covers positions 5 to 9: no prefix, 5 audio tokens, first audio row 2.
// The index must be below prefill_chunk_count.
PrefillChunk prefill_chunk(int32_t index, int32_t chunk, int32_t t_prompt, int32_t prefix, int32_t n_audio) {
    const auto at_least_0 = [](int64_t v) { return static_cast<int32_t>(v < 0 ? 0 : v); };
    PrefillChunk c;
    const int64_t s = int64_t{index} * chunk;
    // The last chunk may be shorter: at start 15 of 17 only 2 tokens remain.
    const int64_t tc = std::min<int64_t>(t_prompt - s, chunk);
    const int64_t e = s + tc;
    c.start = static_cast<int32_t>(s);
    c.length = at_least_0(tc);
    c.end = static_cast<int32_t>(e);
    // Negative when the chunk starts behind the prefix, hence the clamp to 0. The audio overlap
    // below needs it for chunks that miss the audio.
    c.prefix = at_least_0(std::min<int64_t>(prefix, e) - s);
    const int64_t audio_begin = std::max<int64_t>(prefix, s);
    c.audio = at_least_0(std::min<int64_t>(int64_t{prefix} + n_audio, e) - audio_begin);
    // Taken as the remainder, so the three parts add up to the chunk length.
    c.suffix = c.length - c.audio - c.prefix;
    // Counts the audio rows used up by earlier chunks. It carries meaning only when c.audio is
    // above 0; a chunk wholly in the suffix gets a number past the last row.
    c.audio_row = at_least_0(audio_begin - prefix);
    return c;
}

// ---- Run ----------------------------------------------------------------------------

namespace {

constexpr int k_site_encoder = 4015;
constexpr int k_encoder_mib = 32;

// Skips null tensors, so optional graph outputs can be passed without a test.
void dump(ggml_tensor* t, const char* stage) {
    if (t) debug::dump_tensor(ggml_get_name(t), t, stage);
}

// Leading and trailing bytes of the C-locale space class removed.
std::string trim_c_space(const std::string& s) {
    // Spelled out because std::isspace follows the current locale and is undefined for negative
    // char values, which UTF-8 bytes can be.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

void finalize_result(RecognitionResult& out, const VoxtralModel& m, std::vector<int32_t> tokens, int64_t n_samples) {
    // Drops one closing end token so that it is not decoded into the text. A run stopped by its
    // budget ends in an ordinary token, which stays.
    if (!tokens.empty() && tokens.back() == m.hparams.eos_id) tokens.pop_back();
    std::string raw = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
    std::string text = trim_c_space(raw);
    // raw keeps the outer whitespace that text has lost. The duration comes from the caller's
    // n_samples, so run() must pass the clip's own length and not the padded one.
    audio_llm::write_one_segment(out, std::move(text), std::move(raw),
                                 audio_llm::duration_ms(n_samples, m.hparams.frontend.sample_rate));
}

namespace {

// Every window of the session's mel through the encoder and projector into
// the session's audio rows.
ravlin_status encode_windows(VoxtralSession& s, const VoxtralModel& m, const WindowGeometry& geo, int32_t n_win,
                             int32_t frames) {
    const VoxtralHParams& hp = m.hparams;
    const size_t H = static_cast<size_t>(hp.decoder.hidden_size), Ta = static_cast<size_t>(geo.audio_tokens);
    std::vector<float> window;
    for (int32_t w = 0; w < n_win; ++w) {
        // Tested once per window, so an abort takes effect between windows.
        if (s.should_abort()) return RAVLIN_ERR_ABORTED;
        // Each window builds a new graph in this context, so nothing from an earlier graph may be
        // used after the reset. That is why the output is copied out at the end of every pass.
        if (moss::reset_compute_ctx(&s, k_encoder_mib) != RAVLIN_OK)
            return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                    "voxtral run: ggml_init (encoder) failed \xE2\x80\x94 out of memory.");
        EncoderGraph g;
        {
            auto t = s.runner.clock.time(Stage::encoder, Phase::build);
            g = build_encoder_graph(s.runner.ctx, m.weights, hp, geo.mel_frames, s.enc_use_flash);
        }
        if (!g.graph || !g.proj_out) return RAVLIN_ERR_GGUF_LOAD;
        {
            auto t = s.runner.clock.time(Stage::encoder, Phase::alloc);
            // Must come before the upload, because the input tensor has no memory until the graph
            // is allocated.
            if (!audio_llm::alloc_graph(s, g.graph, k_tag, k_site_encoder))
                return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                        "voxtral run: encoder graph allocation failed \xE2\x80\x94 out of memory.");
            window.clear();
            // Window w starts at frame w * mel_frames. run() has already checked that the mel
            // holds that many frames for every window.
            append_window_frames(s.mel, hp.encoder.num_mel_bins, frames, w * geo.mel_frames, geo.mel_frames, window);
            graph::upload(g.mel, window.data(), 0, ggml_nbytes(g.mel));
        }
        {
            auto t = s.runner.clock.time(Stage::encoder, Phase::compute);
            if (const ggml_status gs = audio_llm::compute_graph(s, g.graph); gs != GGML_STATUS_SUCCESS)
                return log_error_status(RAVLIN_ERR_BACKEND, "voxtral run: encoder compute failed (%d)",
                                        static_cast<int>(gs));
        }
        auto t = s.runner.clock.time(Stage::encoder, Phase::read);
        if (debug::enabled() && w == 0) {
            for (ggml_tensor* b : g.blocks) dump(b, "enc.block");
            dump(g.enc_out, "enc");
            dump(g.proj_out, "proj");
        }
        // Window w fills Ta rows of H floats from row w * Ta on, so the second window of 5 tokens
        // starts at row 5. The copy length comes from the tensor while enc_out was sized from the
        // geometry, so the two must agree.
        ggml_backend_tensor_get(g.proj_out, s.enc_out.data() + static_cast<size_t>(w) * Ta * H, 0,
                                ggml_nbytes(g.proj_out));
    }
    return RAVLIN_OK;
}

// Feeds the prompt and the audio rows to the decoder and leaves in logits the scores from which
// run() picks the first token. A prompt of at most one chunk goes through in one graph, a longer
// one piece by piece.
ravlin_status prefill_prompt(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& ids,
                             int32_t prefix, int32_t suffix, int32_t n_audio, std::vector<float>& logits) {
    const audio_llm::Decoder dec = decoder_of(m);
    const audio_llm::RunTable& table = run_table();
    const int32_t T = static_cast<int32_t>(ids.size());
    const int32_t chunk = causal_lm::prefill_chunk_size();
    if (chunk < T) {
        if (debug::enabled())
            log_msg(RAVLIN_LOG_WARN,
                    "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk \xE2\x80\x94 only dec.logits_raw is "
                    "dumped (per-chunk hidden states have no single-shot counterpart)",
                    T, chunk);
        // Holds pointers to ids and to the session's audio rows, so both must stay unchanged until
        // prefill_chunked returns.
        audio_llm::ChunkedPrefillInput in;
        in.prompt = &ids;
        in.audio = s.enc_out.data();
        in.chunk = chunk;
        in.mib = table.prefill_mib;
        in.flash = s.dec_use_flash;
        in.msg.plan = "voxtral prefill: %d tokens in %d chunks of %d";
        in.msg.context_failed = "voxtral prefill: ggml_init failed \xE2\x80\x94 out of memory.";
        in.msg.alloc_failed = "voxtral prefill: chunk %d/%d graph alloc failed \xE2\x80\x94 out of memory.";
        in.msg.compute_failed = "voxtral prefill: chunk %d/%d compute failed (%d)";
        for (int32_t c = 0, n = prefill_chunk_count(T, chunk); c < n; ++c) {
            const PrefillChunk p = prefill_chunk(c, chunk, T, prefix, n_audio);
            // Positional initialisation: the order must match the fields of the piece type. p.end
            // is left out, as start and length already give it.
            in.pieces.push_back({p.start, p.length, p.prefix, p.audio, p.suffix, p.audio_row});
        }
        RAVLIN_TRY(audio_llm::prefill_chunked(s, dec, table, in, logits));
        if (debug::enabled()) {
            const int64_t shape[1] = {static_cast<int64_t>(logits.size())};
            debug::dump_host_f32("dec.logits_raw", logits.data(), shape[0], shape, 1, "dec.logits_raw");
        }
        return RAVLIN_OK;
    }
    audio_llm::PrefillInput in;
    in.prompt = &ids;
    in.args.T_prompt = T;
    in.args.T_audio = n_audio;
    in.args.prefix_len = prefix;
    in.args.suffix_len = suffix;
    in.args.audio = audio_llm::Audio::concat;
    in.args.flash = s.dec_use_flash;
    in.args.last_only = !debug::enabled();
    in.audio = s.enc_out.data();
    return audio_llm::prefill(s, dec, table, in, logits);
}

}  // namespace

// Stages run in a fixed order: mel, encoder windows, prompt and context check, cache, prefill,
// greedy steps. The audio rows must exist before prefill, and the prompt length must be known
// before the cache is sized.
ravlin_status run(ravlin_session* session, const float* pcm, int n_samples, const ravlin_run_params& params) {
    // The cast also yields null for a null session or for one of another model type, so a single
    // test covers both.
    auto* s = dynamic_cast<VoxtralSession*>(session);
    if (!s || !pcm || n_samples < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    const auto* m = dynamic_cast<const VoxtralModel*>(s->model);
    if (!m || m->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    if (s->should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    std::string instruction;
    const bool instruct = instruct_instruction(&params, instruction);
    if (!m->mel) return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");
    const VoxtralHParams& hp = m->hparams;
    s->runner.clock.reset();
    using Clock = std::chrono::steady_clock;

    // One mel over every window of the zero-padded clip.
    const WindowGeometry geo = window_geometry(hp);
    const int32_t n_win = window_count(n_samples, geo.samples);
    // Catches every zero window_geometry can leave, including a sample count of 0, which makes
    // window_count return 0.
    if (n_win < 1 || geo.mel_frames < 1 || geo.audio_tokens < 1) return RAVLIN_ERR_INVALID_ARGUMENT;
    // Padding to whole windows gives the last one its full number of frames: 3201 samples in
    // windows of 3200 become 6400.
    std::vector<float> padded(static_cast<size_t>(n_win) * static_cast<size_t>(geo.samples), 0.0f);
    std::copy_n(pcm, n_samples, padded.begin());
    const auto t_mel = Clock::now();
    int bins = 0, frames = 0;
    if (const int st = m->mel->compute(padded.data(), padded.size(), s->mel, bins, frames, s->threads, 0); st != 0)
        return log_error_status(static_cast<ravlin_status>(st), "voxtral run: MelFrontend::compute failed (%s)",
                                ravlin_status_string(st));
    s->mel_us = us_since(t_mel);
    if (bins != hp.encoder.num_mel_bins)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "voxtral run: mel bins %d != %d", bins, hp.encoder.num_mel_bins);
    // Surplus frames are accepted and not encoded. Fewer would make the last window read past the
    // end of the mel.
    if (int64_t{frames} < int64_t{n_win} * geo.mel_frames)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "voxtral run: mel frames %d < %d*%d", frames, n_win,
                                geo.mel_frames);
    if (debug::enabled()) {
        const int64_t shape[2] = {bins, frames};
        debug::dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2,
                             "frontend.mel.norm");
    }

    // Each window through its own encoder graph.
    const int32_t n_audio = n_win * geo.audio_tokens;
    // Sized before encoding because encode_windows writes through a raw pointer and does not grow
    // the vector.
    s->enc_out.assign(static_cast<size_t>(hp.decoder.hidden_size) * static_cast<size_t>(n_audio), 0.0f);
    RAVLIN_TRY(audio_llm::ensure_scheduler(*s, "voxtral run"));
    const auto t_enc = Clock::now();
    RAVLIN_TRY(encode_windows(*s, *m, geo, n_win, frames));
    s->encode_us = us_since(t_enc);

    // Prompt, room and budget.
    std::vector<int32_t> ids;
    int32_t prefix = 0, suffix = 0;
    if (instruct)
        RAVLIN_TRY(build_instruct_prompt(m->tok, m->specials, hp.audio_token_id, instruction, n_audio, ids, prefix,
                                         suffix));
    else
        RAVLIN_TRY(build_transcription_prompt(m->tok, m->specials, hp.audio_token_id, params.language, n_audio, ids,
                                              prefix, suffix));
    const int32_t T = static_cast<int32_t>(ids.size());
    const int32_t cap = audio_llm::session_context(*s, hp.decoder);
    // Once this passes, at least k_generation_reserve positions are free, so the budget below is
    // never less than the reserve.
    RAVLIN_TRY(check_run_context(n_audio, T, cap));
    const int32_t budget = generation_budget(n_audio, T, cap);
    const int32_t max_new = max_new_tokens(params.task, budget, T, cap);

    // Cache, prefill and greedy steps.
    const audio_llm::Decoder dec = decoder_of(*m);
    const audio_llm::RunTable& table = run_table();
    // Sized from budget, not max_new, so an instruct run does not claim the whole context at once.
    // If its answer grows longer, before_window enlarges the cache.
    RAVLIN_TRY(audio_llm::ensure_cache(*s, dec, table, m->plan.primary,
                                       causal_lm::pick_kv_cache_context(T + budget, cap)));
    const auto t_dec = Clock::now();
    std::vector<float> logits;
    RAVLIN_TRY(prefill_prompt(*s, *m, ids, prefix, suffix, n_audio, logits));

    audio_llm::GreedyArgs ga;
    ga.T_prompt = T;
    ga.first = audio_llm::argmax_first(logits);
    ga.eos = hp.eos_id;
    ga.budget = max_new;
    ga.max_n_kv = cap;
    // Limited by the cache just made, so the first step length fits without growth.
    ga.first_window = step_length(int64_t{T} + budget, s->kv.n_ctx);
    ga.flash = s->dec_use_flash;
    audio_llm::GreedyHooks hooks;
    // Grows the cache when a longer step window no longer fits. A failure is returned as a status
    // rather than letting a step run past the cache.
    hooks.before_window = [&](int32_t window) -> ravlin_status {
        if (window <= s->kv.n_ctx) return RAVLIN_OK;
        const DecoderHParams& d = hp.decoder;
        if (causal_lm::kv_grow(s->kv, m->plan.primary, causal_lm::pick_kv_cache_context(window, cap), d.n_kv_heads,
                               d.head_dim, d.n_layers))
            return RAVLIN_OK;
        return log_error_status(RAVLIN_ERR_OUT_OF_MEMORY,
                                "voxtral run: KV cache growth to %d positions failed \xE2\x80\x94 out of memory. Lower "
                                "ravlin_session_params.n_ctx.",
                                window);
    };
    // Installed only when debugging; dumps the logits once, at the step where the token list holds
    // eight entries.
    if (debug::enabled())
        hooks.after_step = [](const std::vector<int32_t>& tokens, const audio_llm::StepGraph& g) -> ravlin_status {
            if (tokens.size() == 8 && g.logits) debug::dump_tensor("dec.logits_raw.gen8", g.logits, "dec.step");
            return RAVLIN_OK;
        };
    audio_llm::GreedyResult gr;
    RAVLIN_TRY(audio_llm::greedy_decode(*s, dec, table, ga, gr, hooks));
    s->decode_us = us_since(t_dec);

    // Comes before the status is returned, so a truncated or repeating run still leaves its text
    // in the session.
    finalize_result(*s, *m, std::move(gr.tokens), n_samples);
    s->truncated = gr.truncated;
    s->repetition = gr.repetition;
    return audio_llm::one_segment_status(gr.repetition, gr.truncated);
}

}  // namespace ravlin::voxtral
