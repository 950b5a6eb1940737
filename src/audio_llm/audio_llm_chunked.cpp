/*
 * Runs a prompt through the decoder piece by piece, so that one compute graph covers one piece
 * while the key-value cache gathers the whole prompt. The first function walks ready-made pieces:
 * for each it builds a graph, allocates it, uploads its inputs, computes, and then moves the
 * cache's fill marks, which live in the session. The second cuts a prompt into chunks of a fixed
 * size and hands them to the first. Pieces must come in prompt order, because each one attends to
 * the slots that earlier pieces filled, and only the last one yields logits.
 */
#include <algorithm>
#include <numeric>

#include "audio_llm/chunked_prefill.h"
#include "base/log.h"
#include "graph/graph_runner.h"
#include "runtime/debug_dump.h"

namespace ravlin::audio_llm {

ravlin_status prefill_chunked(Session& s, const Decoder& d, const RunTable& t, const ChunkedPrefillInput& in,
                              std::vector<float>& logits) {
    if (!in.prompt || in.pieces.empty()) return RAVLIN_ERR_INVALID_ARGUMENT;
    const std::vector<int32_t>& ids = *in.prompt;
    const int n = static_cast<int>(in.pieces.size());
    if (in.msg.plan)
        log_msg(RAVLIN_LOG_DEBUG, in.msg.plan, static_cast<int>(ids.size()), n, static_cast<int>(in.chunk));
    const size_t H = static_cast<size_t>(d.keys->hidden_size);
    StageClock& clock = s.runner.clock;
    std::vector<int32_t> piece_ids, positions;
    std::vector<int64_t> slots;
    std::vector<ggml_fp16_t> mask;
    for (int c = 0; c < n; ++c) {
        const PromptPiece& p = in.pieces[static_cast<size_t>(c)];
        const int32_t end = p.start + p.length;
        ChunkArgs a;
        a.T_chunk = p.length;
        // The window ends where the piece ends: a piece with start 8 and length 4 sees 12 slots, 8
        // from earlier pieces and 4 of its own.
        a.max_n_kv = end;
        a.n_prefix = p.prefix;
        a.n_audio = p.audio;
        a.n_suffix = p.suffix;
        a.audio = in.mode;
        a.flash = in.flash;
        a.is_last = c == n - 1;
        ChunkGraph g;
        {
            auto tm = clock.time(Stage::prompt, Phase::build);
            // A size of 0 skips the reset, and the graph is then built in the context the runner
            // already holds.
            if (in.mib > 0 && moss::reset_compute_ctx(&s, in.mib) != RAVLIN_OK) {
                if (in.msg.context_failed) log_msg(RAVLIN_LOG_ERROR, "%s", in.msg.context_failed);
                return RAVLIN_ERR_OUT_OF_MEMORY;
            }
            g = build_prefill_chunk_graph(s.runner.ctx, d, s.kv, a);
        }
        // Missing logits count as a failure for the last piece alone, since the graphs of earlier
        // pieces carry none.
        if (!g.graph || (a.is_last && !g.logits)) return RAVLIN_ERR_GGUF_LOAD;
        {
            auto tm = clock.time(Stage::prompt, Phase::alloc);
            if (!alloc_graph(s, g.graph, t.tag, t.site_prefill)) {
                if (in.msg.alloc_failed) log_msg(RAVLIN_LOG_ERROR, in.msg.alloc_failed, c + 1, n);
                return RAVLIN_ERR_OUT_OF_MEMORY;
            }
            if (g.ids && in.mode == Audio::concat) {
                // A concat graph takes ids for its text columns alone, so the audio span is cut
                // out. With start 10, prefix 2, audio 5 and suffix 3, the ids at 10, 11, 17, 18
                // and 19 are uploaded.
                piece_ids.assign(ids.begin() + p.start, ids.begin() + p.start + p.prefix);
                piece_ids.insert(piece_ids.end(), ids.begin() + p.start + p.prefix + p.audio, ids.begin() + end);
                graph::upload(g.ids, piece_ids.data(), 0, ggml_nbytes(g.ids));
            } else if (g.ids) {
                graph::upload(g.ids, ids.data() + p.start, 0, ggml_nbytes(g.ids));
            }
            if (g.keep && in.keep) graph::upload(g.keep, in.keep->data() + p.start, 0, ggml_nbytes(g.keep));
            if (g.audio)
                graph::upload(g.audio, in.audio + static_cast<size_t>(p.audio_row) * H, 0,
                                        ggml_nbytes(g.audio));
            positions.resize(static_cast<size_t>(p.length));
            std::iota(positions.begin(), positions.end(), p.start);
            slots.assign(positions.begin(), positions.end());
            graph::upload(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
            graph::upload(g.kv_idx, slots.data(), 0, ggml_nbytes(g.kv_idx));
            // One row of `end` entries for each token of the piece, so the mask widens as the
            // prompt advances.
            mask.resize(static_cast<size_t>(p.length) * static_cast<size_t>(end));
            causal_lm::fill_prefill_chunk_mask(mask.data(), end, p.length, p.start);
            graph::upload(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        }
        {
            auto tm = clock.time(Stage::prompt, Phase::compute);
            if (const ggml_status gs = compute_graph(s, g.graph); gs != GGML_STATUS_SUCCESS) {
                if (in.msg.compute_failed) log_msg(RAVLIN_LOG_ERROR, in.msg.compute_failed, c + 1, n, static_cast<int>(gs));
                return RAVLIN_ERR_BACKEND;
            }
        }
        // Moved only after a successful compute; an early return leaves the marks at the end of
        // the previous piece.
        s.kv.n_filled = s.kv.n_pos = end;
        if (a.is_last) {
            auto tm = clock.time(Stage::prompt, Phase::read);
            if (in.dump_logits && debug::enabled())
                debug::dump_tensor(ggml_get_name(g.logits), g.logits, ggml_get_name(g.logits));
            logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return RAVLIN_OK;
}

ravlin_status prefill_chunked(Session& s, const Decoder& d, const RunTable& t, const PrefillInput& in, int32_t chunk,
                              std::vector<float>& logits) {
    const int32_t T = in.args.T_prompt;
    if (chunk < 1 || T < 1 || !in.prompt || static_cast<int32_t>(in.prompt->size()) != T) return RAVLIN_ERR_GGUF_LOAD;
    // Rounds up: 10 tokens in chunks of 4 give (10 + 3) / 4 = 3 chunks, with starts 0, 4, 8 and
    // lengths 4, 4, 2.
    const int32_t n_chunks = (T + chunk - 1) / chunk;
    log_msg(RAVLIN_LOG_DEBUG, "%s: prefill of %d tokens in %d chunks of %d", t.run, T, n_chunks, chunk);
    ChunkedPrefillInput c;
    c.prompt = in.prompt;
    c.audio = in.audio;
    c.mode = in.args.audio;
    c.keep = in.keep;
    c.dump_logits = true;
    c.chunk = chunk;
    c.mib = t.prefill_mib;
    c.flash = in.args.flash;
    c.msg.alloc_failed = t.chunk_alloc;
    c.msg.compute_failed = t.chunk_compute;
    for (int32_t start = 0; start < T; start += chunk) {
        PromptPiece p;
        // The audio rows run parallel to the prompt here, one per position, so both offsets are
        // the same.
        p.start = p.audio_row = start;
        p.length = std::min(T - start, chunk);
        c.pieces.push_back(p);
    }
    return prefill_chunked(s, d, t, c, logits);
}

}  // namespace ravlin::audio_llm
