// The message texts several audio-language-model families log word for word
// but for their name: the decoder builders' checks and the run's cache,
// allocation and truncation messages.
#pragma once

#include <array>
#include <string>

#include "audio_llm/decoder.h"
#include "audio_llm/session.h"

namespace ravlin::audio_llm {

// The texts under one family name, kept for the life of the object (make it
// static beside the tables it fills).
class SharedMessages {
public:
    explicit SharedMessages(const std::string& family);

    // "<family> decoder: invalid arg (T_prompt=%d, T_audio=%d)",
    // "<family> decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
    // "<family> decoder: kv_cache not initialized",
    // "<family> decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d",
    // "<family> decoder: ggml_new_graph_custom failed" (the chunk's too),
    // "<family> step: invalid arg (max_n_kv=%d)", "... kv_cache not initialized",
    // "... max_n_kv=%d exceeds kv_cache.n_ctx=%d", "... ggml_new_graph_custom failed",
    // and only the argument checks of the batched builders:
    // "<family> prefill(batched): invalid arg", "<family> step(batched): invalid arg".
    void fill(DecoderMessages& m) const;

    // kv_failed, prefill_alloc, step_alloc, truncated and bkv_failed: the
    // single-row and batched cache failures, the prefill and step allocation
    // failures with their advice, the truncation warning.
    void fill(RunTable& t) const;

private:
    enum Text {
        prefill_invalid, prefill_lengths, prefill_no_cache, prefill_exceeds, prefill_graph,
        step_invalid, step_no_cache, step_exceeds, step_graph, bprefill_invalid, bstep_invalid,
        kv_failed, prefill_alloc, step_alloc, truncated, bkv_failed, count
    };
    std::array<std::string, count> texts_;
    const char* at(Text t) const { return texts_[t].c_str(); }
};

}  // namespace ravlin::audio_llm
