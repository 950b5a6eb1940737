// Cohere v2 runs: one utterance through the encoder graph, greedy decoding of
// its pieces and word timing, into the session result.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2.h"
#include "base/log.h"
#include "core/session.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"

namespace ravlin::cohere_v2 {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a run cannot give a negative or
// jumping duration.
int64_t us_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

// Copies a whole tensor to the host. The buffer is sized at 4 bytes per element, so the tensor
// must be F32.
std::vector<float> read_all(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void dump_host(const std::string& name, const std::vector<float>& v, std::initializer_list<int64_t> shape) {
    // The dump call wants a pointer to the extents; the list is copied so that pointer and count
    // come from one object.
    const std::vector<int64_t> s(shape);
    debug::dump_host_f32(name.c_str(), v.data(), static_cast<int64_t>(v.size()), s.data(), static_cast<int>(s.size()),
                         k_tag);
}

// The stream's cache: reused when its sizes and type fit, else made anew.
ravlin_status stream_cache(CohereV2Session& session, const CohereV2Model& model, size_t index, int32_t n_ctx,
                           int32_t n_enc, ggml_type type, KvCache*& out) {
    while (session.kv_caches.size() <= index) session.kv_caches.push_back(std::make_unique<KvCache>());
    // The caches are held by pointer, so growing the list for a later stream does not move the
    // earlier ones, whose addresses the running DecStream entries already hold.
    KvCache& kv = *session.kv_caches[index];
    // The sizes must match exactly; a larger cache is not reused. A piece with another number of
    // valid encoder frames therefore makes a new cache, while a repeat of the same length keeps
    // the old one.
    if (!kv.buffer || kv.n_ctx != n_ctx || kv.n_enc != n_enc || kv.type != type) {
        if (!kv.init(model.plan.primary, model.hparams, n_ctx, n_enc, type)) {
            log_msg(RAVLIN_LOG_ERROR, "%s: KV cache allocation failed (out of memory)", k_tag);
            return RAVLIN_ERR_OUT_OF_MEMORY;
        }
    }
    out = &kv;
    return RAVLIN_OK;
}

// Node budget shared by the prefill, step and teacher-forced decoder graphs.
constexpr int k_graph_nodes = 16384;

}  // namespace

// Turns one piece of audio into host copies of the encoder results. The length is checked before
// the mel is computed, the mel shape before a graph is sized from it, and the frame counts before
// the compute. The first failing check returns its status. The mel stays in the session's buffer
// until it is uploaded, so a session can encode only one piece at a time.
ravlin_status encode_piece(CohereV2Session& session, CohereV2Model& model, const float* pcm, uint64_t n_samples,
                           const EncodeOptions& options, Encoded& out) {
    const HParams& hp = model.hparams;
    RAVLIN_TRY(check_piece_length(n_samples, hp));
    const DumpFlags dumps = dump_flags(options.dump_level, options.long_form_piece);
    auto t0 = Clock::now();
    int rows = 0, frames = 0;
    if (const int st = model.mel->compute(pcm, n_samples, session.mel_buf, rows, frames, session.threads); st != 0) {
        log_msg(RAVLIN_LOG_ERROR, "%s: mel frontend failed (%s)", k_tag, ravlin_status_string(st));
        return static_cast<ravlin_status>(st);
    }
    out.mel_us = us_since(t0);
    // Two frame counts are kept apart from here on: the rows the frontend produced, which size the
    // graph, and the valid ones derived from the sample count.
    out.n_valid = piece_mel_frames(n_samples, hp);
    RAVLIN_TRY(check_mel_shape(rows, frames, n_samples, hp));
    if (dumps.mel_in) dump_host("enc.mel.in", session.mel_buf, {rows, frames});

    EncoderConfig cfg;
    cfg.n_frames = frames;
    cfg.n_valid = out.n_valid;
    cfg.with_word_heads = options.with_word_heads;
    cfg.dump_level = options.dump_level;
    cfg.long_form_piece = options.long_form_piece;
    // The convolution forms follow from the backend kind and from whether the encoder weights are
    // quantized, so the same model may build different graphs on different backends.
    const ConvForms forms = conv_forms(model.plan.primary_kind, model.quantized_encoder);
    cfg.pointwise_direct = forms.pointwise_direct;
    cfg.depthwise_direct = forms.depthwise_direct;
    cfg.boundary_taps = forms.boundary_taps;

    RAVLIN_TRY(session.runner.ensure(model.plan.backends, session.threads, k_tag));
    // Declared outside the callbacks because they share it by reference: build fills g, and
    // inputs, read and the dumps below use its tensors.
    EncoderGraph g;
    std::vector<float> cos, sin;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::encoder;
    pass.what = "encoder";
    pass.n_nodes = 32768;
    pass.build = [&](ggml_context* ctx) -> ggml_cgraph* {
        g = build_encoder_graph(ctx, model.tensors, hp, cfg);
        return g.graph;
    };
    pass.inputs = [&] {
        // The byte count comes from the graph tensor, not from the buffer; the shape check above
        // is what ties the two together.
        graph::upload(g.mel_in, session.mel_buf.data(), 0, ggml_nbytes(g.mel_in));
        // The rotary tables are copied out only when they will be dumped; otherwise null is
        // passed.
        fill_encoder_inputs(g, hp, dumps.rope ? &cos : nullptr, dumps.rope ? &sin : nullptr);
    };
    pass.read = [&] {
        out.n_enc_frames = g.n_enc_frames;
        out.n_enc_valid = g.n_enc_valid;
        const std::vector<float> all = read_all(g.enc_out);
        // Keeps only the valid rows, which come first, so the decoder never sees padding frames.
        // With 10 valid frames and a decoder width of 32 this is the first 320 floats. The product
        // is formed in 64 bits. The CTC logits below keep the rows of all encoder frames.
        out.enc_out.assign(all.begin(),
                           all.begin() + static_cast<std::ptrdiff_t>(int64_t{g.n_enc_valid} * hp.dec_d_model));
        // Without word heads the graph has no such tensors, and an empty vector tells the later
        // code so.
        out.ctc_logits = g.ctc_logits ? read_all(g.ctc_logits) : std::vector<float>{};
        out.boundary_logits = g.boundary_logits ? read_all(g.boundary_logits) : std::vector<float>{};
    };
    // A piece without a valid encoder frame is refused before the compute.
    RAVLIN_TRY(check_encoder_frames(subsample_length(frames, hp), subsample_length(out.n_valid, hp), hp));
    // The clock restarts after the checks, so encode_us covers the whole runner pass, and the
    // dumps below are not counted.
    t0 = Clock::now();
    RAVLIN_TRY(session.runner.run(pass));
    out.encode_us = us_since(t0);
    if (dumps.rope) {
        dump_host("enc.rope.cos", cos, {out.n_enc_frames, hp.enc_head_dim});
        dump_host("enc.rope.sin", sin, {out.n_enc_frames, hp.enc_head_dim});
    }
    dump_list(g.dumps);
    // A null suffix turns these dumps off, while an empty one is valid and writes the plain name.
    // The boundary logits are written here only under a non-empty suffix.
    if (options.dump_suffix && debug::enabled()) {
        const std::string sfx = options.dump_suffix;
        dump_host("dec.enc_out" + sfx, out.enc_out, {out.n_enc_valid, hp.dec_d_model});
        if (!sfx.empty() && !out.boundary_logits.empty())
            dump_host("wbh.logits" + sfx, out.boundary_logits, {out.n_valid, 2});
    }
    return RAVLIN_OK;
}

// Maps the decoded text to CTC labels and aligns them against the logits kept from the encoder
// pass, so the piece must have been encoded with word heads. A failed alignment does not fail the
// run: the error is stored in the piece next to whatever words there are.
void align_piece(const CohereV2Model& model, const RunConfig& config, const Encoded& enc, bool dump_align,
                 PieceResult& piece) {
    const HParams& hp = model.hparams;
    std::vector<CtcWord> words;
    bool outside_ctc = false;
    model.text.map_to_ctc_labels(piece.text, config.language, words, outside_ctc);
    AlignParams params;
    params.subsampling_factor = hp.ts_subsampling_factor;
    params.window_frames = hp.ts_window_frames;
    params.penalty = hp.ts_penalty;
    params.min_duration_frames = hp.ts_min_duration_frames;
    // The two heads run at different rates: the CTC logits have one row per encoder frame, the
    // boundary logits one per valid mel frame.
    AlignOutput aligned = align_row(words, outside_ctc, enc.ctc_logits.data(), enc.n_enc_frames, hp.ctc_n_classes,
                                    hp.ctc_blank_id, enc.boundary_logits.data(), enc.n_valid, params);
    piece.words = std::move(aligned.words);
    piece.align_error = std::move(aligned.error);
    if (dump_align && !aligned.labels.empty()) {  // an empty transcript aligns nothing
        // Labels are integers and the dump takes floats, hence the copy.
        std::vector<float> labels(aligned.labels.begin(), aligned.labels.end());
        dump_host("ctc.align.labels", labels, {static_cast<int64_t>(labels.size())});
        dump_host("ctc.align.scores", aligned.scores, {static_cast<int64_t>(aligned.scores.size())});
    }
}

// Doubles from 64 until the need is covered, then caps at the context size. For a context of 1000,
// a need of 65 gives 128 and a need of 600 gives 1000 instead of 1024; a context of 40 gives 40.
// Doubling keeps the number of graph rebuilds small as the text grows.
int32_t static_span(int32_t need, int32_t n_ctx) {
    int32_t span = 64;
    while (span < need && span < n_ctx) span *= 2;
    return std::min(span, n_ctx);
}

// Greedy decoding of one or more pieces with the same prompt. Each stream first gets its encoder
// output turned into cross-attention entries in its own cache, then one prefill runs all prompts,
// then steps add one token per active stream. On an abort or a failed step the tokens accepted so
// far stay in out.
ravlin_status decode_streams(CohereV2Session& session, CohereV2Model& model, const std::vector<const Encoded*>& pieces,
                             const DecodeRequest& request, std::vector<StreamOut>& out) {
    const HParams& hp = model.hparams;
    const std::vector<int32_t>& prompt = request.config->prompt_ids;
    const int32_t P = static_cast<int32_t>(prompt.size()), C = request.n_ctx, E = hp.eos_id;
    const size_t S = pieces.size();
    const bool single = S == 1 && !request.long_form_piece;
    // Sized before the checks, so a caller can index the results even when an error is returned.
    out.assign(S, StreamOut{});
    if (S == 0) return RAVLIN_OK;
    // The caches hold the prompt and at least one generated token.
    if (P < 1 || C <= P) {
        // A prompt of 5 tokens needs a context of at least 6; that leaves room for exactly one
        // generated token.
        log_msg(RAVLIN_LOG_ERROR, "%s: n_ctx %d leaves no room for the %d-token prompt", k_tag, C, P);
        return RAVLIN_ERR_INVALID_ARGUMENT;
    }
    RAVLIN_TRY(session.runner.ensure(model.plan.backends, session.threads, k_tag));

    std::vector<DecStream> streams(S);
    const ggml_type type = request.kv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    for (size_t i = 0; i < S; ++i) {
        KvCache* kv = nullptr;
        RAVLIN_TRY(stream_cache(session, model, i, C, pieces[i]->n_enc_valid, type, kv));
        // Starting at position 0 makes a reused cache forget the tokens of an earlier piece.
        streams[i] = {kv, 0};
        ggml_tensor* enc_in = nullptr;
        graph::GraphRunner::Pass pass;
        pass.stage = Stage::cross;
        pass.what = "cross-kv";
        pass.n_nodes = 1024;
        pass.build = [&](ggml_context* ctx) {
            auto [gf, in] = build_cross_kv_graph(ctx, model.tensors, hp, *kv);
            enc_in = in;
            return gf;
        };
        pass.inputs = [&] {
            graph::upload(enc_in, pieces[i]->enc_out.data(), 0, ggml_nbytes(enc_in));
        };
        // Has to finish before the prefill, whose cross-attention reads these entries.
        RAVLIN_TRY(session.runner.run(pass));
    }

    // Prefill: the prompt of every stream in one dynamic graph.
    DecodeGraph g;
    std::vector<int32_t> tokens;
    // The prompts are laid end to end, so stream i owns the positions from i * P up to (i + 1) *
    // P.
    for (size_t i = 0; i < S; ++i) tokens.insert(tokens.end(), prompt.begin(), prompt.end());
    std::vector<int32_t> argmax(tokens.size());
    std::vector<float> logits;
    DecodeOptions prefill;
    prefill.n_tokens = P;
    prefill.dump_blocks = request.dump_level >= 1 && single;
    prefill.dump_swiglu = request.dump_level == 3 && single;
    const bool long_logits = S == 1 && request.long_form_piece && request.dump_level >= 1;
    graph::GraphRunner::Pass pass;
    pass.stage = Stage::prompt;
    pass.what = "prefill";
    pass.n_nodes = k_graph_nodes;
    pass.build = [&](ggml_context* ctx) {
        g = build_decode_graph(ctx, model.tensors, hp, streams, prefill);
        return g.graph;
    };
    pass.inputs = [&] { fill_decode_inputs(g, hp, streams, P, tokens); };
    pass.read = [&] {
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, ggml_nbytes(g.argmax));
        if (long_logits) logits = read_all(g.logits);
    };
    RAVLIN_TRY(session.runner.run(pass));
    dump_list(g.dumps);
    if (long_logits) dump_host("dec.logits_raw", logits, {static_cast<int64_t>(P), hp.vocab_size});
    g = DecodeGraph{};  // its context is reused by the step graphs

    std::vector<size_t> active;
    std::vector<int32_t> last(S);
    // Books one predicted token and says whether its stream goes on. The end token is not stored.
    // A stored token needs a free cache position to be fed back; when n_past + 1 reaches the
    // context size the stream stops as truncated. With a prompt of 4 and a context of 10, at most
    // 6 tokens come out, the last of them never fed back.
    const auto accept = [&](size_t i, int32_t token) {
        if (token == E) {
            out[i].ended = true;
            return false;
        }
        out[i].tokens.push_back(token);
        last[i] = token;
        if (streams[i].n_past + 1 < C) return true;
        out[i].truncated = true;
        return false;
    };
    for (size_t i = 0; i < S; ++i) {
        streams[i].n_past = P;
        // The prefill predicts after every prompt position, but only the last one of each stream
        // is a new token. For two streams and a 4-token prompt these are entries 3 and 7.
        if (accept(i, argmax[(i + 1) * static_cast<size_t>(P) - 1])) active.push_back(i);
    }

    // Steps: one static graph over the active streams, rebuilt when they change
    // or the attended span must grow.
    std::vector<size_t> built_for;
    std::vector<DecStream> step_streams;
    int32_t step = 0;
    while (!active.empty()) {
        // Checked once per step, so an abort waits for at most the step that is running.
        if (session.should_abort()) return RAVLIN_ERR_ABORTED;
        ++step;
        int32_t need = 0;
        step_streams.clear();
        tokens.clear();
        for (size_t i : active) {
            step_streams.push_back(streams[i]);
            tokens.push_back(last[i]);
            // The attended span must cover the longest stream, counting the token about to be
            // written.
            need = std::max(need, streams[i].n_past + 1);
        }
        // The graph is tied to its set of streams and to its span. When a stream ends the batch
        // shrinks, and when need passes the span, say 65 after 64, a wider graph is built;
        // otherwise the old one runs again.
        if (!g.graph || built_for != active || g.span < need) {
            g = DecodeGraph{};
            // Uses begin, alloc and compute directly instead of a full pass, so that the allocated
            // graph survives from one step to the next.
            ggml_context* ctx = session.runner.begin(k_graph_nodes);
            if (!ctx) return RAVLIN_ERR_OUT_OF_MEMORY;
            DecodeOptions opts;
            opts.n_ctx = C;
            opts.kv_span = static_span(need, C);
            g = build_decode_graph(ctx, model.tensors, hp, step_streams, opts);
            RAVLIN_TRY(session.runner.alloc(g.graph, "decode step"));
            built_for = active;
        }
        // Needed on each step, also when the graph is reused, because the tokens and positions
        // have moved on.
        fill_static_step_inputs(g, hp, step_streams, tokens);
        RAVLIN_TRY(session.runner.compute(g.graph, "decode step"));
        argmax.resize(active.size());
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, ggml_nbytes(g.argmax));
        if (step == 8 && single && request.dump_level == 3)
            dump_host("dec.logits_raw.gen8", read_all(g.logits), {1, hp.vocab_size});
        std::vector<size_t> next;
        for (size_t k = 0; k < active.size(); ++k) {
            // Results are ordered by place in the active list, so k must be mapped back to the
            // stream index before any per-stream state is touched.
            const size_t i = active[k];
            // The token fed in this step now occupies a cache position; this must be counted
            // before accept tests the remaining room.
            ++streams[i].n_past;
            if (accept(i, argmax[k])) next.push_back(i);
        }
        active = std::move(next);
    }

    // The teacher-forced pass of a fully dumped single pass.
    if (single && request.dump_level == 3) {
        std::vector<int32_t> forced = prompt;
        forced.insert(forced.end(), out[0].tokens.begin(), out[0].tokens.end());
        // A stream that did not end has a last token that was predicted but never fed in, so it is
        // dropped to give the decoder the same inputs as the steps did. With a 4-token prompt and
        // 3 tokens, an ended stream replays 7 inputs and a truncated one 6.
        if (!out[0].ended && !out[0].tokens.empty()) forced.pop_back();
        if (!forced.empty() && static_cast<int32_t>(forced.size()) <= C) {
            // Starts again at position 0 of the cache the steps used, so this pass has to come
            // after them. Its status is ignored, since it only produces a dump and the tokens are
            // already final.
            std::vector<DecStream> one = {{streams[0].kv, 0}};
            DecodeOptions opts;
            opts.n_tokens = static_cast<int32_t>(forced.size());
            graph::GraphRunner::Pass tf;
            tf.stage = Stage::prompt;
            tf.what = "teacher-forced";
            tf.n_nodes = k_graph_nodes;
            tf.build = [&](ggml_context* ctx) {
                g = build_decode_graph(ctx, model.tensors, hp, one, opts);
                return g.graph;
            };
            tf.inputs = [&] { fill_decode_inputs(g, hp, one, opts.n_tokens, forced); };
            tf.read = [&] { dump_host("dec.forced.logits_raw", read_all(g.logits), {opts.n_tokens, hp.vocab_size}); };
            (void)session.runner.run(tf);
        }
    }
    return RAVLIN_OK;
}

// Runs one utterance: the plan splits the audio into pieces, and run_pieces drives the callbacks
// set up here. They share enc, which holds the current piece only, so a piece must be decoded and
// aligned before the next is encoded.
ravlin_status ravlin_one(CohereV2Session& session, CohereV2Model& model, const float* pcm, uint64_t n_samples,
                         const RunConfig& config, bool allow_dumps) {
    const HParams& hp = model.hparams;
    const int32_t level = allow_dumps ? config.dump_level : 0;
    const PiecePlan plan = plan_pieces(pcm, n_samples, chunker_params(hp));
    Encoded enc;
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    PieceSteps steps;
    steps.abort = [&] { return session.should_abort(); };
    steps.encode = [&](size_t, const ChunkSpan& span, const EncodeOptions& options) {
        // Cleared first, so that a failed encode cannot leave the previous piece's logits or times
        // behind.
        enc = Encoded{};
        const ravlin_status st = encode_piece(session, model, pcm + span.begin, span.end - span.begin, options, enc);
        mel_us += enc.mel_us;
        encode_us += enc.encode_us;
        return st;
    };
    Clock::time_point decode_start;
    steps.decode = [&](size_t, PieceResult& piece) {
        decode_start = Clock::now();
        std::vector<StreamOut> out;
        const DecodeRequest request{&config, config.n_ctx, config.kv_f16, level, plan.long_form};
        const ravlin_status st = decode_streams(session, model, {&enc}, request, out);
        // Read even after a failure or an abort, so the text decoded up to that point reaches the
        // piece.
        if (!out.empty()) {
            piece.text = model.text.decode(out[0].tokens.data(), out[0].tokens.size());
            piece.truncated = out[0].truncated;
        }
        // With word timestamps the align step stops the clock instead, measuring from the same
        // start, so decoding is counted once and alignment is included. After a failed decode the
        // time is taken here.
        if (st != RAVLIN_OK || config.ts_kind != RAVLIN_TIMESTAMPS_WORD) decode_us += us_since(decode_start);
        return st;
    };
    steps.align = [&](size_t, PieceResult& piece) {
        align_piece(model, config, enc, level >= 2 && !plan.long_form, piece);
        decode_us += us_since(decode_start);
    };
    const PieceRun run = run_pieces(plan, config, hp, level, steps);
    session.mel_us = mel_us;
    session.encode_us = encode_us;
    session.decode_us = decode_us;
    // The flag is only set here, not cleared.
    if (run.aborted) session.aborted = true;
    return finish_run(session, run.pieces, config, hp, run.recorded, run.aborted);
}

}  // namespace ravlin::cohere_v2
