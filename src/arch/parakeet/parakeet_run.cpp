/*
 * Turns audio samples into a transcript with token, word and segment times. The entry point at the
 * bottom checks its arguments and picks a multitalker, longform or one-shot run. A one-shot run
 * computes mel features, runs the encoder graph, decodes its frames greedily and builds the result
 * from the decoded tokens. These steps hand data on through buffers in the session, so their order
 * matters: the mel buffer is filled before the encoder pass, and the encoder output before
 * decoding. The result is appended to the session itself, which has to be cleared beforehand.
 */
#include "arch/parakeet/parakeet_run.h"

#include <algorithm>
#include <cmath>

#include "arch/parakeet/parakeet.h"
#include "arch/parakeet/parakeet_longform.h"
#include "arch/parakeet/parakeet_multitalker.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "prompting/prompting.h"
#include "runtime/compute.h"
#include "runtime/debug_dump.h"

namespace ravlin::parakeet {
namespace {

// Three bytes long; build_result_from_raw_tokens compares exactly 3 bytes of a piece against it,
// so the two must change together.
constexpr char kWordStart[] = "\xE2\x96\x81";

// Plain ASCII ranges, independent of locale. Bytes of a multi-byte UTF-8 character fall outside
// them, which keeps the case flip in vocabulary_boost away from such characters.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool letter(char c) { return lower(c) || (c >= 'A' && c <= 'Z'); }

// A piece such as <en-US> or <zh-Hans>.
bool is_language_tag(const std::string& p) {
    // Seven is the shortest tag that can pass: two brackets, a dash and two letters on each side
    // of it.
    if (p.size() < 7 || p.front() != '<' || p.back() != '>') return false;
    const size_t dash = p.find('-');
    if (dash == std::string::npos) return false;
    // Neither subtraction can wrap, because the dash lies strictly between the brackets. For
    // <zh-Hans>, size 9 and dash 3 give lang 2 and region 9 - 2 - 3 = 4.
    const size_t lang = dash - 1, region = p.size() - 2 - dash;
    if (lang < 2 || lang > 3 || region < 2 || region > 4) return false;
    for (size_t i = 1; i < dash; ++i)
        if (!lower(p[i])) return false;
    // Digits and a second dash fail here, so <es-419> is not taken for a language tag.
    for (size_t i = dash + 1; i + 1 < p.size(); ++i)
        if (!letter(p[i])) return false;
    return true;
}

// The term's ids, or false when the tokenizer cannot encode at all.
bool encode_term(const Tokenizer& tok, const std::string& text, std::vector<int32_t>& ids) {
    ids.clear();
    return tok.encode_sentencepiece_bpe(text, ids, 0, -1, true) == RAVLIN_OK;
}

bool any_unknown(const Tokenizer& tok, const std::vector<int32_t>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](int32_t id) { return tok.is_unknown(id); });
}

// Rounds once, after multiplying the whole frame position, so rounding errors do not add up along
// the audio.
int64_t frame_ms(double frame, double mspf) { return std::llround(frame * mspf); }

}  // namespace

// Builds the boost for the caller's vocabulary terms, or returns null when there is nothing to
// boost or the head is CTC, whose decoder takes none. The pointer refers into the cache, so it
// lasts only as long as the cache does and its contents change with the next rebuild.
const PhraseBoost* vocabulary_boost(VocabularyBoostCache& cache, const Tokenizer& tok, int32_t head_kind,
                                    const ravlin_run_params* params) {
    std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty() || head_kind == k_head_ctc) return nullptr;
    // The key is the term list alone, so a cache must stay with one tokenizer. More than one node
    // is the test for a boost that holds phrases; a list whose terms were all skipped misses here
    // and is built, and warned about, again.
    if (terms == cache.terms && cache.boost.nodes.size() > 1) return &cache.boost;

    std::vector<std::vector<int32_t>> phrases;
    std::vector<int32_t> ids;
    for (const std::string& term : terms) {
        // A tokenizer that cannot encode ends the whole attempt and leaves the cache as it was,
        // whereas a term with unknown characters costs only that term.
        if (!encode_term(tok, term, ids)) {
            log_msg(RAVLIN_LOG_WARN, "parakeet: this tokenizer cannot encode vocabulary terms; ignoring them");
            return nullptr;
        }
        if (any_unknown(tok, ids)) {
            log_msg(RAVLIN_LOG_WARN, "parakeet: vocabulary term '%s' has characters the model cannot write; skipped",
                    term.c_str());
            continue;
        }
        phrases.push_back(ids);
        // The same term with its first letter in the other case.
        std::string variant = prompting::strip(term);
        if (variant.empty() || !letter(variant[0])) continue;
        // Swaps the case by offset: 'p' is 112, and 112 - 97 + 65 = 80 is 'P'. The variant is
        // encoded afresh, since another first letter can split into quite different pieces. If it
        // cannot be written it is dropped silently and the original spelling stays.
        variant[0] =
            lower(variant[0]) ? static_cast<char>(variant[0] - 'a' + 'A') : static_cast<char>(variant[0] - 'A' + 'a');
        if (encode_term(tok, variant, ids) && !any_unknown(tok, ids)) phrases.push_back(ids);
    }
    // The terms are stored only after the build, so the key never names a list whose boost has not
    // been built.
    cache.boost.build(phrases, k_vocabulary_boost);
    cache.terms = std::move(terms);
    return cache.boost.nodes.size() > 1 ? &cache.boost : nullptr;
}

// A negative id from the lookup means failure, and id is overwritten even then, so use it only
// after RAVLIN_OK. A null language is printed as <null> without quotes, which tells it apart from
// a string with that text.
ravlin_status resolve_prompt_for(const ParakeetHParams& hp, const char* language, const char* who, int32_t& id) {
    id = resolve_prompt_id(hp, language);
    if (id >= 0) return RAVLIN_OK;
    const char* quote = language ? "\"" : "";
    return log_error_status(RAVLIN_ERR_UNSUPPORTED_LANGUAGE, "%s: language %s%s%s not in prompt dictionary", who, quote,
                            language ? language : "<null>", quote);
}

bool is_strippable_special(const Tokenizer& tok, int32_t id) {
    return tok.is_strippable_special(id) || is_language_tag(tok.token(id));
}

// Drops leading spaces and shrinks each run to one, so "  a  b " becomes "a b". Since out never
// holds two spaces in a row, a single pop_back clears the end. Tabs and newlines are kept.
void normalize_transcript_whitespace(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    text = std::move(out);
}

// Duration of one encoder frame. With a subsampling factor of 8, a hop of 160 and a 16000 Hz rate
// it is 8 * 1000 * 160 / 16000 = 80 ms. The cast comes first so that the division is not done in
// integers.
double ms_per_frame(const ParakeetHParams& hp) {
    return static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
}

int32_t resolve_timestamp_kind(const ravlin_run_params* params, int32_t model_granularity) {
    if (!params || params->timestamps == RAVLIN_TIMESTAMPS_AUTO) return model_granularity;
    return params->timestamps;
}

// Trims a complete result to the requested detail. Index ranges that pointed into a cleared list
// are zeroed with it, or readers would index past its end. Segment text survives every kind, and a
// kind not named here keeps all the lists.
void apply_timestamp_filter(RecognitionResult& r, int32_t kind) {
    if (kind == RAVLIN_TIMESTAMPS_NONE || kind == RAVLIN_TIMESTAMPS_SEGMENT) {
        r.tokens.clear();
        r.words.clear();
        for (auto& s : r.segments) {
            s.first_word = s.n_words = s.first_token = s.n_tokens = 0;
            if (kind == RAVLIN_TIMESTAMPS_NONE) s.t0_ms = s.t1_ms = 0;
        }
    } else if (kind == RAVLIN_TIMESTAMPS_WORD) {
        r.tokens.clear();
        for (auto& w : r.words) w.first_token = w.n_tokens = 0;
        for (auto& s : r.segments) s.first_token = s.n_tokens = 0;
    }
    r.returned_timestamps = kind;
    r.has_result = true;
}

// Fills r by appending, and word and segment ranges count from index 0, so its lists must be empty
// on entry. kept runs parallel to r.tokens, which lets a word's first_token index both.
void build_result_from_raw_tokens(RecognitionResult& r, const std::vector<TdtToken>& raw, const Tokenizer& tok,
                                  const ParakeetHParams& hp, const ravlin_run_params* params,
                                  int32_t model_granularity) {
    const double mspf = ms_per_frame(hp);
    const bool keep_specials = params && params->raw_tokens != 0;
    std::vector<int32_t> kept;
    for (const TdtToken& t : raw) {
        if (!keep_specials && is_strippable_special(tok, t.id)) continue;
        RecognitionResult::TokenEntry e;
        e.id = t.id;
        e.text = tok.decode(&t.id, 1);
        e.p = t.p;
        e.t0_ms = frame_ms(t.frame, mspf);
        // The end is start plus duration, rounded from the sum: frame 10 with duration 2 at 80 ms
        // per frame gives 800 to 960 ms.
        e.t1_ms = frame_ms(static_cast<double>(t.frame) + t.duration, mspf);
        e.segment = 0;
        e.word = -1;
        r.tokens.push_back(std::move(e));
        kept.push_back(t.id);
    }
    // The segment below takes its times from the first and last token, so at least one must have
    // survived the filter.
    if (r.tokens.empty()) return;

    // A word opens at the first token and at every piece with the word-start mark.
    for (size_t i = 0; i < r.tokens.size(); ++i) {
        const std::string& piece = tok.token(r.tokens[i].id);
        // Pieces marked, unmarked, marked give two words: first_token 0 with n_tokens 2, then
        // first_token 2 with n_tokens 1. The test on i guarantees an open word for r.words.back()
        // even when the first piece has no mark.
        if (i == 0 || (piece.size() >= 3 && piece.compare(0, 3, kWordStart) == 0)) {
            RecognitionResult::WordEntry w;
            w.t0_ms = r.tokens[i].t0_ms;
            w.first_token = static_cast<int32_t>(i);
            r.words.push_back(std::move(w));
        }
        RecognitionResult::WordEntry& w = r.words.back();
        // Overwritten by each token in turn, so the word ends where its last token ends.
        w.t1_ms = r.tokens[i].t1_ms;
        w.n_tokens += 1;
        r.tokens[i].word = static_cast<int32_t>(r.words.size() - 1);
    }
    for (auto& w : r.words) {
        // Decoding all pieces of a word in one call, not joining the token texts, keeps characters
        // whole when their bytes are spread over several pieces.
        w.text = tok.decode(kept.data() + w.first_token, w.n_tokens);
        if (!w.text.empty() && w.text[0] == ' ') w.text.erase(0, 1);
    }

    r.text = tok.decode(kept.data(), static_cast<int>(kept.size()));
    normalize_transcript_whitespace(r.text);
    // raw_text covers every decoded id, including the specials left out of kept, and its
    // whitespace is not normalized.
    std::vector<int32_t> all;
    all.reserve(raw.size());
    for (const TdtToken& t : raw) all.push_back(t.id);
    r.raw_text = tok.decode(all.data(), static_cast<int>(all.size()));

    RecognitionResult::SegmentEntry seg;
    seg.text = r.text;
    seg.t0_ms = r.tokens.front().t0_ms;
    seg.t1_ms = r.tokens.back().t1_ms;
    seg.first_word = 0;
    seg.n_words = static_cast<int32_t>(r.words.size());
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(r.tokens.size());
    seg.speaker = 0;
    r.segments.push_back(std::move(seg));

    // Has to come last: the ranges set above are what the filter zeroes when it clears the lists.
    apply_timestamp_filter(r, resolve_timestamp_kind(params, model_granularity));
}

}  // namespace ravlin::parakeet

// ---- the run slot, the one-shot run and the encoder pass -------------------------

namespace ravlin::parakeet {
namespace {

// Copies the smaller of the tensor's and the vector's byte sizes, so neither is overrun. A short
// vector leaves the rest of the tensor unwritten.
void set_input(ggml_tensor* t, const std::vector<float>& v) {
    // An input the graph does not read (a background mask without a background kernel) has no buffer.
    if (t && t->buffer) graph::upload(t, v.data(), 0, std::min(ggml_nbytes(t), v.size() * sizeof(float)));
}

void dump(const char* name, const ggml_tensor* t, const char* stage) {
    if (t && debug::enabled()) debug::dump_tensor(name, t, stage);
}

void dump_host(const char* name, const float* data, int64_t rows, int64_t cols, const char* stage) {
    if (!debug::enabled()) return;
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name, data, rows * cols, shape, 2, stage);
}

// Rows of one [1, W, 1, B] valid mask: 1 for the first min(n, W) positions of each utterance.
std::vector<float> valid_rows(const ggml_tensor* t, const std::vector<int32_t>& n) {
    const int64_t W = t->ne[1], B = t->ne[3];
    std::vector<float> v(static_cast<size_t>(W * B), 0.0f);
    for (int64_t b = 0; b < B; ++b) {
        const int64_t k = std::clamp<int64_t>(b < static_cast<int64_t>(n.size()) ? n[static_cast<size_t>(b)] : W, 0, W);
        std::fill(v.begin() + b * W, v.begin() + b * W + k, 1.0f);
    }
    return v;
}

// Encoder lengths and the length-mask inputs of a pass over T encoder frames.
void fill_length_masks(const EncoderBuild& b, const EncoderPass& p, int32_t T, std::vector<int32_t>& out) {
    const size_t n = p.stages.size();
    out.assign(n, T);
    // The last stage length is the utterance's encoder length, capped at T because the output has
    // no more rows than that.
    for (size_t i = 0; i < n; ++i) out[i] = std::min(T, p.stages[i][3]);
    const int B = static_cast<int>(n);
    if (b.attn_pad_mask) fill_keypad_mask(b.attn_pad_mask, out, T, B);
    if (b.conv_pad_mask && p.with_masks) fill_valid_frame_mask(b.conv_pad_mask, out, T, B);
    std::array<std::vector<int32_t>, 5> lengths;
    for (size_t i = 0; i < n; ++i) {
        const int32_t mel = i < p.mel_lengths.size() ? p.mel_lengths[i] : p.frames;
        const std::array<int32_t, 5> l = pre_encode_mask_lengths(p.stages[i], mel);
        // Turns five lengths per utterance into one list per mask. The index k must match the
        // order of the all array below.
        for (size_t k = 0; k < 5; ++k) lengths[k].push_back(l[k]);
    }
    const conformer::PreEncodeValidMasks& m = b.pre_encode_masks;
    ggml_tensor* all[5] = {m.valid_s1, m.valid_s2, m.valid_s3, m.extent_s2, m.extent_s3};
    for (size_t k = 0; k < 5; ++k)
        if (all[k]) set_input(all[k], valid_rows(all[k], lengths[k]));
}

}  // namespace

// Call it after the encoder pass, when the tensors hold values; stages the build left null are
// skipped.
void dump_encoder_stages(const EncoderBuild& b) {
    dump("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
    dump("enc.block.0.ff1", b.block0_after_ff1, "encoder.block0.ff1");
    dump("enc.block.0.attn", b.block0_after_attn, "encoder.block0.attn");
    dump("enc.block.0.conv", b.block0_after_conv, "encoder.block0.conv");
    dump("enc.block.0.ff2", b.block0_after_ff2, "encoder.block0.ff2");
    dump("enc.block.0.out", b.block0_out, "encoder.block0.out");
    char name[48];
    if (b.mid_block_out) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.mid_block);
        dump(name, b.mid_block_out, "encoder.block.mid.out");
    }
    if (b.last_block_out) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.last_block);
        dump(name, b.last_block_out, "encoder.block.last.out");
    }
}

// Builds, feeds and runs one encoder graph through three callbacks. Expects s.mel to hold the
// features for p.frames and p.hp to be set; leaves the output in s.enc_out, its shape and valid
// lengths in p, and the tensors in p.build for later dumps.
ravlin_status run_encoder_pass(ParakeetSession& s, ParakeetModel& m, EncoderPass& p) {
    const ParakeetHParams& hp = *p.hp;
    RAVLIN_TRY(s.runner.ensure(m.plan.backends, s.threads, "parakeet run"));
    // A multitalker pass with mode zero counts as none here; run_one_shot_inner has by then
    // applied it to the mel features instead.
    const MultitalkerPass* mt = p.multitalker && p.multitalker->mode ? p.multitalker : nullptr;
    EncoderOptions opt;
    opt.kv_type = kv_element_type(s.kv_type);
    opt.backend_name = m.backend_name.c_str();
    opt.batch = p.batch;
    opt.with_masks = p.with_masks;
    opt.multitalker = mt != nullptr;
    opt.n_keep = static_cast<int32_t>(p.keep.size());
    EncoderBuild& b = p.build;
    // The callbacks cannot return a status, so they leave their specific error here. It is checked
    // before the runner's own status, which would otherwise hide the cause.
    ravlin_status failed = RAVLIN_OK;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "encoder";
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        b = build_encoder_graph(ctx, m.tensors, hp, p.frames, opt);
        if (!b.mel_in || !b.output || !b.graph) return nullptr;
        if (mt && (!b.spk_mask || !b.bg_mask)) {
            failed = log_error_status(RAVLIN_ERR_INVALID_ARGUMENT,
                                      "%s: speaker supervision requested but model has no spk kernel", p.who);
            return nullptr;
        }
        return b.graph;
    };
    pass.inputs = [&] {
        graph::upload(b.mel_in, s.mel.data(), 0, ggml_nbytes(b.mel_in));
        const int32_t T = static_cast<int32_t>(b.output->ne[1]);
        // Every utterance starts with the full length T. The length masks may shorten it, and this
        // must happen before the attention mask below reads p.enc_lengths.
        p.enc_lengths.assign(static_cast<size_t>(std::max(p.batch, 1)), T);
        if (p.with_masks && !p.stages.empty()) fill_length_masks(b, p, T, p.enc_lengths);
        if (mt && b.spk_mask) {
            const int32_t P = static_cast<int32_t>(b.pre_encode_out->ne[1]);
            const int32_t len = static_cast<int32_t>(b.spk_mask->ne[1]);
            set_input(b.spk_mask, speaker_input(mt->target_activity, 1.0f, P, len, p.keep));
            set_input(b.bg_mask, speaker_input(mt->background_activity, 0.0f, P, len, p.keep));
            if (b.mt_keep) graph::upload(b.mt_keep, p.keep.data(), 0, ggml_nbytes(b.mt_keep));
        }
        if (b.prompt_one_hot) {
            std::vector<float> one_hot;
            if (!fill_prompt_one_hot(one_hot, hp.num_prompts, static_cast<int32_t>(b.prompt_one_hot->ne[1]),
                                     static_cast<int32_t>(b.prompt_one_hot->ne[2]), {p.prompt_id})) {
                failed = log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: prompt_id %d out of range [0, %d)", p.who,
                                          p.prompt_id, hp.num_prompts);
                return;
            }
            set_input(b.prompt_one_hot, one_hot);
        }
        if (b.pos_emb) {
            const int32_t N = static_cast<int32_t>(b.pos_emb->ne[1]);
            fill_positional_table(s.pos_table, s.inv_freq, N, hp.d_model, positional_centre(b.geometry, hp, N));
            // The table stays in the session, as does the mask below, because run_one_shot_inner
            // dumps both after the pass.
            set_input(b.pos_emb, s.pos_table);
        }
        if (b.chunked_mask) {
            s.mask.assign(static_cast<size_t>(ggml_nelements(b.chunked_mask)), 0.0f);
            fill_attention_mask(s.mask.data(), b.geometry, hp, T,
                                p.per_utterance_window ? p.enc_lengths : std::vector<int32_t>{});
            set_input(b.chunked_mask, s.mask);
        }
    };
    pass.read = [&] {
        if (failed != RAVLIN_OK) return;
        p.d_model = static_cast<int32_t>(b.output->ne[0]);
        p.frames_out = static_cast<int32_t>(b.output->ne[1]);
        s.enc_out.resize(static_cast<size_t>(ggml_nelements(b.output)));
        ggml_backend_tensor_get(b.output, s.enc_out.data(), 0, ggml_nbytes(b.output));
        s.enc_out_tensor = b.output;
    };
    // The clock adds up over passes, so this pass's time is the difference between two readings.
    const int64_t before = s.runner.clock.at(Stage::encoder, Phase::compute).us;
    const ravlin_status st = s.runner.run(pass);
    if (failed != RAVLIN_OK) return failed;
    if (st != RAVLIN_OK) return st;
    s.encode_us = s.runner.clock.at(Stage::encoder, Phase::compute).us - before;
    s.decode_us = 0;
    if (p.d_model < 1 || p.frames_out < 1)
        return log_error_status(RAVLIN_ERR_GGUF_LOAD, "%s: encoder output has degenerate shape [%d, %d]", p.who,
                                p.d_model, p.frames_out);
    return RAVLIN_OK;
}

// Decodes T rows of d values and appends the result to s. A batch_index of 0 or more adds a suffix
// such as .b2 to the dump name, so batch entries do not share one; -1 adds none.
ravlin_status decode_and_populate(ParakeetSession& s, ParakeetModel& m, const ravlin_run_params* params,
                                  const float* enc, int T, int d, int batch_index, const char* dump_name) {
    std::string name = dump_name && *dump_name ? dump_name : "dec.enc_out";
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    dump_host(name.c_str(), enc, T, d, dump_name && *dump_name ? "decoder.enc_out_prompted" : "decoder.enc_out");
    s.raw_tokens.clear();
    const int64_t t0 = ggml_time_us();
    const HostDecoderWeights& w = m.host_decoder;
    ravlin_status st;
    if (m.hparams.head_kind == k_head_ctc) {
        st = decode_ctc_greedy(w, enc, T, d, s.threads, s.raw_tokens);
    } else {
        const PhraseBoost* boost = vocabulary_boost(s.vocab, m.tok, m.hparams.head_kind, params);
        st = m.hparams.head_kind == k_head_rnnt ? decode_rnnt_greedy(w, enc, T, d, s.threads, s.raw_tokens, boost)
                                                : decode_tdt_greedy(w, enc, T, d, s.threads, s.raw_tokens, boost);
    }
    if (st != RAVLIN_OK) return st;
    // Covers building the vocabulary boost as well as decoding, but not assembling the result.
    s.decode_us = ggml_time_us() - t0;
    build_result_from_raw_tokens(s, s.raw_tokens, m.tok, m.hparams, params, m.caps.timestamp_granularity);
    return RAVLIN_OK;
}

ravlin_status run_one_shot_inner(ParakeetSession& s, ParakeetModel& m, const float* samples, int n,
                                 const ravlin_run_params* params, const MultitalkerPass* mt) {
    // These may be the offline variant's parameters, so everything up to the encoder reads hp,
    // while decode_and_populate goes by m.hparams.
    const ParakeetHParams& hp = run_hparams(m.hparams, m.offline_variant, n);
    if (s.should_abort()) return RAVLIN_ERR_ABORTED;
    debug::init();
    if (!m.frontend)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "parakeet run: model has no MelFrontend (load skipped?)");
    int n_mels = 0, F = 0;
    const int64_t t0 = ggml_time_us();
    if (int st = m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, F, compute_threads(s.threads));
        st != 0) {
        log_msg(RAVLIN_LOG_ERROR, "parakeet run: MelFrontend::compute failed (%s)", ravlin_status_string(st));
        return static_cast<ravlin_status>(st);
    }
    s.mel_us = ggml_time_us() - t0;
    dump_host("enc.mel.in", s.mel.data(), n_mels, F, "encoder.mel");
    // F must be final before the activity mask and the encoder pass use it. With length masking
    // the frame stays, and the valid lengths limit what is decoded.
    if (!hp.length_masking) F = m.frontend->drop_nemo_padding_frame(s.mel, F, static_cast<uint64_t>(n));
    // Mode zero silences other speakers' features before the encoder; any other mode supplies
    // speaker inputs to the graph further down.
    if (mt && !mt->mode) mask_features_by_activity(s.mel, n_mels, F, hp.subsampling_factor, *mt);

    EncoderPass p;
    p.hp = &hp;
    p.frames = F;
    p.batch = 1;
    p.with_masks = hp.length_masking;
    if (hp.length_masking) {
        p.stages = {pre_encode_stage_lengths(hp, n, F)};
        p.mel_lengths = {F};
    }
    if (mt && mt->mode) {
        p.multitalker = mt;
        p.keep = filter_keep_frames(mt->keep_frames, F, hp.att_context_style);
    }
    // Resolved ahead of the pass, so an unsupported language fails before any encoder work.
    if (hp.has_prompt) RAVLIN_TRY(resolve_prompt_for(hp, params ? params->language : nullptr, "parakeet run", p.prompt_id));
    RAVLIN_TRY(run_encoder_pass(s, m, p));

    const EncoderBuild& b = p.build;
    // Inputs: written from the tables uploaded.
    if (b.pos_emb) debug::dump_input("enc.pos_emb", b.pos_emb, s.pos_table.data(), "encoder.pos_emb");
    if (b.chunked_mask)
        debug::dump_input("enc.attn.chunked_mask", b.chunked_mask, s.mask.data(), "encoder.attn.chunked_mask");
    dump_encoder_stages(b);
    if (!hp.length_masking) dump("enc.final", b.enc_final, "encoder.final");
    dump("enc.prompted", b.prompted, "encoder.prompted");

    const int32_t D = p.d_model, T = p.frames_out;
    const char* dump_name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
    if (hp.length_masking) {
        // Only the first V rows belong to the audio. Decoding all T would let padding frames emit
        // tokens.
        const int32_t V = p.enc_lengths.empty() ? T : p.enc_lengths[0];
        if (b.enc_final) dump_host("enc.final", s.enc_out.data(), V, D, "encoder.final");
        return decode_and_populate(s, m, params, s.enc_out.data(), V, D, -1, dump_name);
    }
    if (hp.has_prompt && b.enc_final) dump("dec.enc_out", b.enc_final, "decoder.enc_out");
    return decode_and_populate(s, m, params, s.enc_out.data(), T, D, -1, dump_name);
}

// Bad arguments return before clear_result, so an earlier result survives them. The multitalker
// run is tested first and therefore wins over longform for long audio. Audio too long for one
// segment still goes through in one pass when the model has no VAD.
ravlin_status run(ravlin_session* session, const float* samples, int n, const ravlin_run_params& params) {
    auto* s = dynamic_cast<ParakeetSession*>(session);
    if (!s || !samples || n <= 0 || !s->model || s->model->plan.backends.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    auto& m = static_cast<ParakeetModel&>(*s->model);
    s->clear_result();
    if (params.diarize == 2 && m.diarizer) return run_multitalker(*s, m, samples, n, &params);
    if (m.hparams.has_vad && !longform::fits_one_segment(n, longform::longform_params(m.hparams)))
        return run_longform(*s, m, samples, n, &params);
    return run_one_shot_inner(*s, m, samples, n, &params, nullptr);
}

}  // namespace ravlin::parakeet
