// A prompt prefilled in chunks: each chunk's graph writes its own positions
// into the single-row cache and attends to everything filled before it.
#include <algorithm>

#include "audio_llm/session.h"
#include "base/log.h"
#include "runtime/debug_dump.h"

namespace ravlin::audio_llm {

// Runs the chunks in order from slot 0. An early return leaves logits untouched, and the cache
// counts stay at the end of the last chunk that computed.
ravlin_status prefill_chunked(Session& s, const Decoder& d, const RunTable& t, const PrefillInput& in, int32_t chunk,
                              std::vector<float>& logits) {
    const int32_t T = in.args.T_prompt;
    if (chunk < 1 || T < 1 || !in.prompt || static_cast<int32_t>(in.prompt->size()) != T) return RAVLIN_ERR_GGUF_LOAD;
    const size_t H = static_cast<size_t>(d.keys->hidden_size);
    // Rounds up so that a short tail gets its own chunk: 10 tokens in chunks of 4 give (10 + 3) /
    // 4 = 3 chunks, of 4, 4 and 2.
    const int32_t n_chunks = (T + chunk - 1) / chunk;
    log_msg(RAVLIN_LOG_DEBUG, "%s: prefill of %d tokens in %d chunks of %d", t.run, T, n_chunks, chunk);
    StageClock& clock = s.runner.clock;
    std::vector<int32_t> positions;
    std::vector<int64_t> slots;
    for (int32_t c = 0; c < n_chunks; ++c) {
        // n_kv counts the filled slots including this chunk. For 10 tokens in chunks of 4 the last
        // one has start 8, T_c 2 and n_kv 10.
        const int32_t start = c * chunk, T_c = std::min(T - start, chunk), n_kv = start + T_c;
        ChunkArgs a;
        a.T_chunk = T_c;
        a.max_n_kv = n_kv;
        a.audio = in.args.audio;
        a.flash = in.args.flash;
        // The last chunk alone must yield logits; for the earlier ones a graph without them is
        // accepted below.
        a.is_last = c + 1 == n_chunks;
        ChunkGraph g;
        {
            auto tm = clock.time(Stage::prompt, Phase::build);
            // A size of 0 or less keeps the context already in place. The reset comes before the
            // build because the new graph is made in that context.
            if (t.prefill_mib > 0 && moss::reset_compute_ctx(&s, t.prefill_mib) != RAVLIN_OK)
                return RAVLIN_ERR_OUT_OF_MEMORY;
            g = build_prefill_chunk_graph(s.runner.ctx, d, s.kv, a);
        }
        if (!g.graph || (a.is_last && !g.logits)) return RAVLIN_ERR_GGUF_LOAD;
        {
            auto tm = clock.time(Stage::prompt, Phase::alloc);
            if (!alloc_graph(s, g.graph, t.tag, t.site_prefill)) {
                if (t.chunk_alloc) log_msg(RAVLIN_LOG_ERROR, t.chunk_alloc, c + 1, n_chunks);
                return RAVLIN_ERR_OUT_OF_MEMORY;
            }
            positions.resize(static_cast<size_t>(T_c));
            slots.resize(static_cast<size_t>(T_c));
            // One unpadded sequence filled from slot 0 makes a token's position and its cache slot
            // the same number.
            for (int32_t i = 0; i < T_c; ++i) positions[size_t(i)] = start + i, slots[size_t(i)] = start + i;
            ggml_backend_tensor_set(g.ids, in.prompt->data() + start, 0, ggml_nbytes(g.ids));
            // The audio input has H values per prompt position, so its offset is start * H where
            // the token ids use start.
            if (g.audio) ggml_backend_tensor_set(g.audio, in.audio + size_t(start) * H, 0, ggml_nbytes(g.audio));
            if (g.keep) ggml_backend_tensor_set(g.keep, in.keep->data() + start, 0, ggml_nbytes(g.keep));
            ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
            ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, ggml_nbytes(g.kv_idx));
            // Sized by all filled slots, not by the chunk, since these T_c rows also look back at
            // earlier chunks.
            const std::vector<ggml_fp16_t> mask = causal_mask(n_kv, T_c, start);
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        }
        {
            auto tm = clock.time(Stage::prompt, Phase::compute);
            if (compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
                if (t.chunk_compute) log_msg(RAVLIN_LOG_ERROR, t.chunk_compute, c + 1, n_chunks);
                return RAVLIN_ERR_BACKEND;
            }
        }
        // Advanced after a successful compute, so a failed chunk is never counted as filled.
        s.kv.n_filled = s.kv.n_pos = n_kv;
        if (a.is_last) {
            auto tm = clock.time(Stage::prompt, Phase::read);
            if (debug::enabled()) debug::dump_tensor(ggml_get_name(g.logits), g.logits, ggml_get_name(g.logits));
            logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
            ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
        }
    }
    return RAVLIN_OK;
}

}  // namespace ravlin::audio_llm
