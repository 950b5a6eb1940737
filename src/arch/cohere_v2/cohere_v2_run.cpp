/*
 * Settles what a transcription run will do and turns its pieces into one result, while the model
 * work itself is reached through callbacks. make_run_config fixes the prompt, timestamp kind and
 * length cap; plan_pieces decides between one pass and several cuts; run_pieces takes the pieces
 * in time order through encode, decode and align; finish_run publishes what was gathered and picks
 * the status. Piece order matters throughout, since times are sums of the frame counts before
 * them. The last part derives from the dump level which tensors are dumped and under what names.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "arch/cohere_v2/cohere_v2.h"
#include "arch/cohere_v2/cohere_v2_unicode.h"
#include "base/env.h"
#include "base/log.h"
#include "core/session.h"
#include "runtime/debug_dump.h"

namespace ravlin::cohere_v2 {
namespace {

// Index of the last entry equal to `name`, or -1.
int64_t find_last(const std::vector<std::string>& list, const std::string& name) {
    // The unsigned index is tested before it is decremented, so an empty list falls through to -1.
    // With duplicates the later one wins: in {a, b, a} a search for a gives 2, which callers then
    // use as an index into a parallel id list.
    for (size_t i = list.size(); i-- > 0;)
        if (list[i] == name) return static_cast<int64_t>(i);
    return -1;
}

// Seconds times the rate, rounded half to even, as a count of samples
// (the load checks keep it in range; anything else saturates).
uint64_t samples_of(float seconds, int32_t sample_rate) {
    const double v = std::nearbyint(static_cast<double>(seconds) * sample_rate);
    // Written as a negation so that NaN, which fails every comparison, gives 0 along with zero and
    // negative values.
    if (!(v > 0.0)) return 0;
    // Converting a double of 2^64 or more to uint64_t is undefined, so it is caught before the
    // cast.
    if (v >= 0x1p64) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// Root mean square of w samples, summed in double so that long windows keep their precision. w
// must not be zero; split_audio_chunks_energy passes at least 1.
float window_energy(const float* x, uint64_t w) {
    double sum = 0.0;
    for (uint64_t i = 0; i < w; ++i) {
        const float sq = x[i] * x[i];
        sum += sq;
    }
    return std::sqrt(static_cast<float>(sum / static_cast<double>(w)));
}

// The cut inside [a, b): the start of the quietest window, or the midpoint of
// a region no longer than one window.
uint64_t find_cut(const float* pcm, uint64_t a, uint64_t b, uint64_t w) {
    if (b - a <= w) return (a + b) / 2;
    uint64_t best = a;
    float best_energy = window_energy(pcm + a, w);
    // Windows start at multiples of w and stay inside the region. For a = 12000, b = 16000 and w =
    // 1600 the offsets 0 and 1600 are compared, since 3200 is past the limit of 2400.
    for (uint64_t off = w; off < (b - a) - w; off += w) {
        const float e = window_energy(pcm + a + off, w);
        // The strict comparison keeps the earliest of equally quiet windows, so a region of pure
        // silence is cut at its start.
        if (e < best_energy) best_energy = e, best = a + off;
    }
    return best;
}

// Internals and output are switched separately, because the lower level lists the output of a few
// blocks without what lies inside them.
void add_block_names(std::vector<std::string>& out, const std::string& block, bool internals, bool output) {
    if (internals)
        for (const char* s : {".ff1.norm", ".ff1.swiglu", ".ff1.out", ".attn.norm", ".attn.out", ".conv.norm",
                              ".conv.out", ".ff2.norm", ".ff2.swiglu", ".ff2.out"})
            out.push_back(block + s);
    if (output) out.push_back(block + ".out");
}

}  // namespace

// ---- Run configuration ----------------------------------------------------------------

int32_t parse_dump_level(const char* value) {
    // An unset or empty level means everything: the caller asks for a level only once dumping is
    // enabled. A misspelt value gives a warning and 0, so it does not set off a full dump.
    if (!value || !*value || !std::strcmp(value, "full")) return 3;
    if (!std::strcmp(value, "light")) return 2;
    if (!std::strcmp(value, "decoder")) return 1;
    if (!std::strcmp(value, "none")) return 0;
    log_msg(RAVLIN_LOG_WARN, "cohere_v2: unknown %s=%s; dumping nothing", k_dump_level_env, value);
    return 0;
}

// Builds the prompt in the order the model expects: fixed prefix, style token, language token.
// Null params are allowed and mean the default style, automatic language and word timestamps. The
// output is reset first and may be half filled when an error is returned, so it should be used
// only after RAVLIN_OK.
ravlin_status make_run_config(const HParams& hp, int32_t session_n_ctx, int32_t session_kv_type,
                              const ravlin_run_params* params, RunConfig& out) {
    out = RunConfig{};
    out.prompt_ids = hp.prefix_ids;

    const int32_t style = params ? params->transcript_style : 0;
    const std::string style_name = style == 2 ? "clean" : style == 1 ? "verbatim" : hp.default_style;
    const int64_t s = find_last(hp.styles, style_name);
    // Names and ids are two lists matched by index, so a name found beyond the end of the id list
    // is refused like an unknown one.
    if (s < 0 || static_cast<size_t>(s) >= hp.style_ids.size())
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "cohere_v2: transcript style \"%s\" is not in the model's prompt",
                                style_name.c_str());
    out.prompt_ids.push_back(hp.style_ids[static_cast<size_t>(s)]);

    // An empty language string is treated like a null one and takes the auto token.
    if (params && params->language && *params->language) {
        out.language = params->language;
        const int64_t l = find_last(hp.languages, out.language);
        if (l < 0 || static_cast<size_t>(l) >= hp.language_ids.size())
            return log_error_status(RAVLIN_ERR_UNSUPPORTED_LANGUAGE, "cohere_v2: unsupported language \"%s\"",
                                    out.language.c_str());
        out.prompt_ids.push_back(hp.language_ids[static_cast<size_t>(l)]);
    } else {
        out.language = "auto";
        out.prompt_ids.push_back(hp.auto_language_id);
    }

    const int32_t kind = params ? params->timestamps : RAVLIN_TIMESTAMPS_AUTO;
    // Whatever is neither none nor segment becomes word, the automatic setting included, so later
    // code has three kinds to deal with.
    out.ts_kind = kind == RAVLIN_TIMESTAMPS_NONE      ? RAVLIN_TIMESTAMPS_NONE
                  : kind == RAVLIN_TIMESTAMPS_SEGMENT ? RAVLIN_TIMESTAMPS_SEGMENT
                                                      : RAVLIN_TIMESTAMPS_WORD;

    out.dump_level = debug::enabled() ? parse_dump_level(env::str(k_dump_level_env)) : 0;

    // A session value can only lower the model's limit: 5 gives 5, while 0, a negative value or
    // one above max_length gives max_length.
    out.n_ctx = session_n_ctx > 0 && session_n_ctx < hp.max_length ? session_n_ctx : hp.max_length;
    // The cap covers prompt and output together, so equality is refused too: a 3-token prompt
    // needs a cap of at least 4.
    if (static_cast<int64_t>(out.n_ctx) <= static_cast<int64_t>(out.prompt_ids.size()))
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "cohere_v2: n_ctx %d leaves no room for the %zu-token prompt",
                                out.n_ctx, out.prompt_ids.size());
    out.kv_f16 = session_kv_type == 2;
    return RAVLIN_OK;
}

// ---- Long form ------------------------------------------------------------------------

ChunkerParams chunker_params(const HParams& hp) {
    return {hp.sample_rate, hp.chunk_max_clip_s, hp.chunk_overlap_s, hp.chunk_energy_window};
}

// The bound is inclusive: with a 1 s clip and 0.25 s overlap, 12000 samples at 16 kHz still go in
// one pass and 12001 do not. An overlap longer than the clip gives a limit of 0, which only empty
// audio meets.
bool fits_single_pass(uint64_t n_samples, const ChunkerParams& p) {
    const double limit = std::max(static_cast<double>(p.max_clip_s) - static_cast<double>(p.overlap_s), 0.0);
    return limit >= static_cast<double>(n_samples) / p.sample_rate;
}

// Cuts the audio into adjoining spans that cover every sample once; the overlap is the stretch at
// the end of a piece in which a quiet cut is sought, not audio decoded twice. With L = 16000 and O
// = 4000 the first cut lies from 12000 up to 16000, and the next piece starts there. Length,
// overlap and window are each raised to at least 1 so that the loop and the energy division work.
std::vector<ChunkSpan> split_audio_chunks_energy(const float* pcm, uint64_t n, const ChunkerParams& p) {
    const uint64_t unraised_l = samples_of(p.max_clip_s, p.sample_rate);
    const uint64_t L = std::max<uint64_t>(unraised_l, 1);
    const uint64_t O = std::max<uint64_t>(samples_of(p.overlap_s, p.sample_rate), 1);
    const uint64_t W = p.energy_window < 2 ? 1 : static_cast<uint64_t>(p.energy_window);

    std::vector<ChunkSpan> pieces;
    if (n <= L) {
        pieces.push_back({0, n});
    } else {
        uint64_t s = 0;
        while (s < n) {
            // Comparing with n - s avoids overflow for a saturated L. Past this test s + L is
            // below n, so the window reads stay inside the audio.
            if (L >= n - s) {
                pieces.push_back({s, n});
                break;
            }
            const uint64_t b = s + L;
            // An overlap as long as the piece would put b - O at or before s, so the search then
            // covers the whole piece.
            const uint64_t a = O >= unraised_l ? s : b - O;
            // The cut is held to at least s + 1 because a quietest window at s itself would leave
            // the loop standing still.
            const uint64_t cut = std::max(std::min(find_cut(pcm, a, b, W), n), s + 1);
            pieces.push_back({s, cut});
            s = cut;
        }
    }
    // Empty input yields the span {0, 0}, which is dropped here, so no samples means no pieces.
    std::erase_if(pieces, [](const ChunkSpan& c) { return c.end <= c.begin; });
    return pieces;
}

PiecePlan plan_pieces(const float* pcm, uint64_t n_samples, const ChunkerParams& p) {
    PiecePlan plan;
    if (fits_single_pass(n_samples, p)) {
        plan.pieces.push_back({0, n_samples});
        return plan;
    }
    // Long form is settled by the single-pass limit, not by the number of pieces. At 16 kHz with 1
    // s clips, 13000 samples exceed the 12000 limit but fit one clip, so the plan is long form
    // with a single piece.
    plan.long_form = true;
    // Long-form pieces dump their head outputs from level 1 on, as dump_flags has it, so the heads
    // have to be computed from that level even when no words are wanted.
    plan.heads_threshold = 1;
    plan.pieces = split_audio_chunks_energy(pcm, n_samples, p);
    std::string list;
    for (const ChunkSpan& c : plan.pieces) list += " [" + std::to_string(c.begin) + ", " + std::to_string(c.end) + ")";
    log_msg(RAVLIN_LOG_INFO, "cohere_v2: long form: %llu samples -> %zu piece(s):%s",
            static_cast<unsigned long long>(n_samples), plan.pieces.size(), list.c_str());
    return plan;
}

EncodeOptions piece_encode_options(const RunConfig& cfg, int32_t dump_level, const PiecePlan& plan) {
    EncodeOptions o;
    o.with_word_heads = cfg.ts_kind == RAVLIN_TIMESTAMPS_WORD || dump_level >= plan.heads_threshold;
    o.dump_level = dump_level;
    o.long_form_piece = plan.long_form;
    // Null when nothing is dumped, and for long-form pieces, whose names are told apart by the
    // prefix that run_pieces pushes.
    o.dump_suffix = !plan.long_form && dump_level != 0 ? "" : nullptr;
    return o;
}

// A GPU backend takes the direct form for both convolutions. Elsewhere the pointwise one never
// does, and the depthwise one does only with a quantized encoder.
ConvForms conv_forms(BackendKind kind, bool quantized_encoder) {
    ConvForms f;
    f.pointwise_direct = is_gpu_kind(kind);
    f.depthwise_direct = f.pointwise_direct || quantized_encoder;
    f.boundary_taps = kind == BackendKind::metal;
    return f;
}

// Counts whole hops and drops the rest: 330 samples with a hop of 32 give 10 frames. This count is
// also what moves the clock on between pieces in fill_result.
int32_t piece_mel_frames(uint64_t n_samples, const HParams& hp) {
    return hp.hop_length > 0 ? static_cast<int32_t>(n_samples / static_cast<uint64_t>(hp.hop_length)) : 0;
}

ravlin_status check_piece_length(uint64_t n_samples, const HParams& hp) {
    if (n_samples >= 2 * static_cast<uint64_t>(hp.hop_length)) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "cohere_v2: audio too short (%llu samples, need >= %d)",
                            static_cast<unsigned long long>(n_samples), 2 * hp.hop_length);
}

ravlin_status check_mel_shape(int32_t rows, int32_t frames, uint64_t n_samples, const HParams& hp) {
    // The mel has one frame more than there are whole hops, so 320 samples with a hop of 32 must
    // give 11. A mismatch is reported as a backend error, as the caller's audio is not to blame.
    if (rows == hp.n_mels && frames == piece_mel_frames(n_samples, hp) + 1) return RAVLIN_OK;
    return log_error_status(RAVLIN_ERR_BACKEND, "cohere_v2: unexpected mel shape [%d, %d] for %llu samples", rows,
                            frames, static_cast<unsigned long long>(n_samples));
}

ravlin_status check_encoder_frames(int32_t n_enc_frames, int32_t n_enc_valid, const HParams& hp) {
    // Only too few frames is an error. Going over the trained length just warns, and an
    // enc_max_positions of 0 turns that check off.
    if (n_enc_valid < 1)
        return log_error_status(RAVLIN_ERR_INVALID_ARGUMENT, "cohere_v2: audio too short for the encoder");
    if (hp.enc_max_positions > 0 && n_enc_frames > hp.enc_max_positions)
        log_msg(RAVLIN_LOG_WARN,
                "cohere_v2: %d encoder frames exceed the trained %d (max_position_embeddings); proceeding (RoPE, soft "
                "window)",
                n_enc_frames, hp.enc_max_positions);
    return RAVLIN_OK;
}

PieceStep after_encode(ravlin_status status, const PiecePlan& plan, size_t index, uint64_t n_samples) {
    if (status == RAVLIN_OK) return PieceStep::go_on;
    // Only a later long-form piece may be skipped, and only for being unusable input. The first
    // piece stops the run, so audio that is too short as a whole still reaches the caller as an
    // error.
    if (status != RAVLIN_ERR_INVALID_ARGUMENT || !plan.long_form || index == 0) return PieceStep::stop;
    log_msg(RAVLIN_LOG_WARN, "cohere_v2: skipping %llu-sample long-form piece %zu (too short)",
            static_cast<unsigned long long>(n_samples), index);
    return PieceStep::skip;
}

// Runs the pieces in order until one fails or the abort callback answers true, and returns what
// was gathered with the reason for stopping. Aborts are kept in a flag and other failures in
// recorded, because finish_run ranks them differently.
PieceRun run_pieces(const PiecePlan& plan, const RunConfig& cfg, const HParams& hp, int32_t dump_level,
                    const PieceSteps& steps) {
    PieceRun run;
    const EncodeOptions options = piece_encode_options(cfg, dump_level, plan);
    const bool prefixed = plan.long_form && dump_level != 0;
    for (size_t i = 0; i < plan.pieces.size(); ++i) {
        if (steps.abort && steps.abort()) {
            run.aborted = true;
            break;
        }
        const ChunkSpan& span = plan.pieces[i];
        const uint64_t n = span.end - span.begin;
        PieceResult piece;
        // Set before encoding, so a piece that is skipped still carries its length and the pieces
        // after it keep their times.
        piece.n_frames = piece_mel_frames(n, hp);
        if (prefixed) debug::push_name_prefix(piece_dump_prefix(i).c_str());
        const ravlin_status encoded = steps.encode(i, span, options);
        const PieceStep next = after_encode(encoded, plan, i, n);
        ravlin_status decoded = RAVLIN_OK;
        if (next == PieceStep::go_on) {
            decoded = steps.decode(i, piece);
            if (decoded == RAVLIN_OK && cfg.ts_kind == RAVLIN_TIMESTAMPS_WORD && steps.align) steps.align(i, piece);
        }
        // Popped ahead of every break below; otherwise the prefix would stay in force for later
        // dumps.
        if (prefixed) debug::pop_name_prefix();
        if (next == PieceStep::stop) {
            run.recorded = encoded;
            break;
        }
        // Comes before the decode status is looked at, so a piece whose decode failed or was
        // aborted still hands over its partial text. A stop during encode has already left the
        // loop and adds nothing.
        run.pieces.push_back(std::move(piece));
        if (decoded == RAVLIN_ERR_ABORTED) {
            run.aborted = true;
            break;
        }
        if (decoded != RAVLIN_OK) {
            run.recorded = decoded;
            break;
        }
    }
    return run;
}

// ---- Result ---------------------------------------------------------------------------

std::string join_piece_texts(const std::vector<PieceResult>& pieces, const std::string& language,
                             const std::vector<std::string>& no_space_languages) {
    // With automatic language there is no name to look up, so the script of all the text together
    // decides. A named language is looked up in the model's list of those written without spaces.
    bool no_space = false;
    if (language == "auto") {
        std::string all;
        for (const PieceResult& p : pieces) all += p.text;
        no_space = is_chinese_or_japanese_script(all);
    } else {
        no_space = find_last(no_space_languages, language) >= 0;
    }
    std::string out;
    for (const PieceResult& p : pieces) {
        // Skipping empty pieces keeps a silent stretch from leaving two spaces in a row.
        if (p.text.empty()) continue;
        if (!out.empty() && !no_space) out += ' ';
        out += p.text;
    }
    return out;
}

// A hop of 32 at 16000 Hz gives 32000 / 16000 = 2 ms. The product is taken in 64 bits, the
// quotient is truncated, and all published times are multiples of it.
int64_t frame_ms(const HParams& hp) {
    return hp.sample_rate > 0 ? int64_t{hp.hop_length} * 1000 / hp.sample_rate : 0;
}

void fill_result(RecognitionResult& out, const std::vector<PieceResult>& pieces, const RunConfig& cfg,
                 const HParams& hp) {
    out.text = join_piece_texts(pieces, cfg.language, hp.no_space_languages);
    out.raw_text = out.text;
    out.returned_timestamps = cfg.ts_kind;
    out.has_result = true;
    out.segments.clear();
    out.words.clear();
    out.tokens.clear();
    // The text is published as one segment with its times left at their defaults, and empty text
    // gives no segment at all.
    if (cfg.ts_kind == RAVLIN_TIMESTAMPS_NONE) {
        if (!out.text.empty()) out.segments.push_back({.text = out.text});
        return;
    }
    const int64_t F = frame_ms(hp);
    int64_t off = 0;
    for (const PieceResult& p : pieces) {
        if (!p.text.empty()) {
            const auto segment = static_cast<int32_t>(out.segments.size());
            RecognitionResult::SegmentEntry seg;
            seg.text = p.text;
            seg.t0_ms = off * F;
            seg.t1_ms = (off + p.n_frames) * F;
            // Words of all segments share one list, and a segment points at its own by first index
            // and count. A piece whose alignment failed gets a count of 0.
            seg.first_word = static_cast<int32_t>(out.words.size());
            if (cfg.ts_kind == RAVLIN_TIMESTAMPS_WORD)
                for (const AlignedWord& w : p.words) {
                    RecognitionResult::WordEntry word;
                    word.text = w.text;
                    // Word positions count from the start of their piece. After a first piece of
                    // 400 frames, a start of 10 at 2 ms per frame becomes (400 + 10) * 2 = 820 ms.
                    word.t0_ms = (off + w.start) * F;
                    word.t1_ms = (off + w.end) * F;
                    word.segment = segment;
                    out.words.push_back(std::move(word));
                }
            seg.n_words = static_cast<int32_t>(out.words.size()) - seg.first_word;
            out.segments.push_back(std::move(seg));
        }
        // Outside the check for empty text, so a silent or skipped piece still takes up its time.
        off += p.n_frames;
    }
}

ravlin_status finish_run(ravlin_session& session, const std::vector<PieceResult>& pieces, const RunConfig& cfg,
                         const HParams& hp, ravlin_status recorded, bool aborted) {
    // A failure before any piece was gathered leaves the session's earlier result as it was. An
    // abort at that point does not return here: it goes on and publishes an empty result.
    if (recorded != RAVLIN_OK && pieces.empty()) return recorded;
    for (const PieceResult& p : pieces) {
        if (!p.truncated) continue;
        session.truncated = true;
        log_msg(RAVLIN_LOG_WARN,
                "cohere_v2: output truncated at the %d-token sequence cap before end-of-text; transcript may be "
                "incomplete",
                cfg.n_ctx);
    }
    for (size_t i = 0; i < pieces.size(); ++i)
        if (!pieces[i].align_error.empty())
            log_msg(RAVLIN_LOG_WARN, "cohere_v2: word alignment of piece %zu failed (%s); its words are missing", i,
                    pieces[i].align_error.c_str());
    // Filled before the status is chosen, so partial text can be read even when an error is
    // returned. A recorded failure outranks an abort, and an abort outranks truncation.
    fill_result(session, pieces, cfg, hp);
    if (recorded != RAVLIN_OK) return recorded;
    if (aborted) return RAVLIN_ERR_ABORTED;
    return session.truncated ? RAVLIN_ERR_OUTPUT_TRUNCATED : RAVLIN_OK;
}

// ---- Debug dumps -------------------------------------------------------------------------

std::string piece_dump_prefix(size_t index) { return "chunk." + std::to_string(index) + "."; }

// Batch utterances are marked at the end of a dump name and long-form pieces at the front, so the
// two marks cannot be confused.
std::string batch_dump_suffix(size_t index) { return ".b" + std::to_string(index); }

// Level 0 switches everything off. A long-form piece has a short list that starts at level 1: mel
// input, final encoder output, heads and prefill logits. A single pass starts with encoder output
// and decoder blocks at level 1, adds the encoder side at 2 and the internals at 3.
DumpFlags dump_flags(int32_t level, bool long_form_piece) {
    const bool single = !long_form_piece;
    DumpFlags f;
    f.mel_in = level >= (single ? 2 : 1);
    f.rope = single && level == 3;
    f.pre_encode = single && level >= 2;
    f.block_internals = single && level == 3;
    f.all_block_outputs = single && level == 3;
    f.dump_block_outputs = single && level >= 2;
    f.encoder_final = level >= (single ? 2 : 1);
    f.heads = level >= (single ? 2 : 1);
    f.boundary_internals = single && level == 3;
    f.encoder_out = single && level != 0;
    f.decoder_blocks = single && level >= 1;
    f.decoder_swiglu = single && level == 3;
    f.prefill_logits = long_form_piece && level >= 1;
    f.step8_logits = single && level == 3;
    f.teacher_forced = single && level == 3;
    f.alignment = single && level >= 2;
    return f;
}

bool is_dump_block(const HParams& hp, int32_t block) {
    // Two of these may be the same block, for example when the CTC layer is the last one. The
    // caller loops over block numbers, so such a block is still listed once.
    return block == 0 || block == hp.ctc_layer || block == hp.boundary_layer || block == hp.enc_n_layers - 1;
}

// Lists the dump names for one piece with the same flags that govern the dumping, so a change to
// dump_flags changes both.
std::vector<std::string> piece_dump_names(const HParams& hp, int32_t level, bool long_form_piece, size_t index,
                                          int32_t ts_kind, int32_t decode_steps) {
    const DumpFlags f = dump_flags(level, long_form_piece);
    std::vector<std::string> out;
    const auto add = [&](bool on, const std::string& name) {
        if (on) out.push_back(name);
    };
    add(f.mel_in, "enc.mel.in");
    add(f.rope, "enc.rope.cos");
    add(f.rope, "enc.rope.sin");
    add(f.pre_encode, "enc.pre_encode.out");
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        const bool dump_block = is_dump_block(hp, i);
        // At level 2 only the blocks picked by is_dump_block give an output; at level 3 every
        // block does, and the picked ones add their internals.
        add_block_names(out, "enc.block." + std::to_string(i), f.block_internals && dump_block,
                        f.all_block_outputs || (f.dump_block_outputs && dump_block));
    }
    add(f.encoder_final, "enc.final");
    add(f.pre_encode, "enc_dec_proj.out");
    add(f.heads, "ctc.logits");
    add(f.boundary_internals, "wbh.enc_proj");
    add(f.boundary_internals, "wbh.mel_proj");
    for (size_t j = 0; j < hp.boundary_dilations.size(); ++j)
        add(f.boundary_internals, "wbh.block." + std::to_string(j) + ".out");
    add(f.heads, "wbh.logits");
    add(f.encoder_out, "dec.enc_out");

    add(f.decoder_blocks, "dec.token_emb");
    for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
        add(f.decoder_swiglu, "dec.block." + std::to_string(l) + ".mlp.swiglu");
        add(f.decoder_blocks, "dec.block." + std::to_string(l) + ".out");
    }
    add(f.decoder_blocks, "dec.out_before_head");
    // A long-form piece dumps only its prefill logits but uses the same name, so one test covers
    // both cases and the name is added once.
    add(f.decoder_blocks || f.prefill_logits, "dec.logits_raw");
    // Listed only if the decode got as far as eight steps; a shorter transcript has no such
    // tensor.
    add(f.step8_logits && decode_steps >= 8, "dec.logits_raw.gen8");
    add(f.teacher_forced, "dec.forced.logits_raw");
    add(f.alignment && ts_kind == RAVLIN_TIMESTAMPS_WORD, "ctc.align.labels");
    add(f.alignment && ts_kind == RAVLIN_TIMESTAMPS_WORD, "ctc.align.scores");

    // Uses the same prefix that run_pieces pushes, so the third piece lists its mel input as
    // chunk.2.enc.mel.in.
    if (long_form_piece)
        for (std::string& name : out) name = piece_dump_prefix(index) + name;
    return out;
}

}  // namespace ravlin::cohere_v2
