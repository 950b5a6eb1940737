/*
 * Builds log format strings that start with a family tag and hands them to a decoder table and a
 * run table. The constructor composes each text once into texts_; the two fill overloads then
 * assign those entries to table fields, so several checks can share one text.
 */
#include "audio_llm/messages.h"

namespace ravlin::audio_llm {

// f becomes part of the format strings themselves, so a percent sign in it would be read as a
// conversion.
SharedMessages::SharedMessages(const std::string& f) {
    const std::string oom = " \xE2\x80\x94 out of memory. Lower ravlin_session_params.n_ctx ";
    texts_[prefill_invalid] = f + " decoder: invalid arg (T_prompt=%d, T_audio=%d)";
    texts_[prefill_lengths] = f + " decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)";
    texts_[prefill_no_cache] = f + " decoder: kv_cache not initialized";
    texts_[prefill_exceeds] = f + " decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
    texts_[prefill_graph] = f + " decoder: ggml_new_graph_custom failed";
    texts_[step_invalid] = f + " step: invalid arg (max_n_kv=%d)";
    texts_[step_no_cache] = f + " step: kv_cache not initialized";
    texts_[step_exceeds] = f + " step: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
    texts_[step_graph] = f + " step: ggml_new_graph_custom failed";
    texts_[bprefill_invalid] = f + " prefill(batched): invalid arg";
    texts_[bstep_invalid] = f + " step(batched): invalid arg";
    texts_[kv_failed] = f + " run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers)" +
                        oom + "or shorten the audio.";
    texts_[prefill_alloc] = f + " run: prefill graph allocation failed (T_prompt=%d)" + oom + "or shorten the audio.";
    texts_[step_alloc] = f + " step: decode graph allocation failed" + oom + "or shorten the audio.";
    // The space after \x94 ends the hex escape; without it the d of "decode" would be taken as
    // another hex digit.
    texts_[truncated] = f + " run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget "
                            "before end-of-stream; the transcript may be incomplete.";
    texts_[bkv_failed] = f + " run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances)" + oom +
                         "or the batch size.";
}

void SharedMessages::fill(DecoderMessages& m) const {
    // The chunk checks share these formats, so they must supply the same integers in the same
    // order, such as T_prompt before T_audio here.
    m.prefill_invalid = m.chunk_invalid = at(prefill_invalid);
    m.prefill_lengths = m.chunk_lengths = at(prefill_lengths);
    m.prefill_no_cache = m.chunk_no_cache = at(prefill_no_cache);
    m.prefill_exceeds = m.chunk_exceeds = at(prefill_exceeds);
    m.prefill_graph = m.chunk_graph = at(prefill_graph);
    m.step_invalid = at(step_invalid);
    m.step_no_cache = at(step_no_cache);
    m.step_exceeds = at(step_exceeds);
    m.step_graph = at(step_graph);
    // This text has no conversions, so checks with differing arguments can share it.
    m.bprefill_invalid = m.bprefill_cache = m.bprefill_flash = m.bprefill_exceeds = at(bprefill_invalid);
    m.bstep_invalid = m.bstep_no_cache = m.bstep_rows = m.bstep_exceeds = m.bstep_flash = at(bstep_invalid);
}

// RunTable holds bare pointers, so the texts must outlive the table; fields not assigned here keep
// their values.
void SharedMessages::fill(RunTable& t) const {
    t.kv_failed = at(kv_failed);
    t.prefill_alloc = at(prefill_alloc);
    t.step_alloc = at(step_alloc);
    t.truncated = at(truncated);
    t.bkv_failed = at(bkv_failed);
}

}  // namespace ravlin::audio_llm
