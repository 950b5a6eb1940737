// The shared message forms: exact texts under a family's tag, kept for the
// life of the program.
#include <gtest/gtest.h>

#include <string>

#include "audio_llm/messages.h"

namespace al = ravlin::audio_llm;

TEST(AudioLlmMessages, FormsNameTheFamily) {
    // The empty braces make every pointer null, which lets the checks further down tell an unset
    // message from a set one.
    al::DecoderMessages m{};
    m.prefill_invalid = "own invalid";
    m.prefill_lengths = "own lengths";
    al::set_row_messages(m, "fam");
    // Has to come after the two own texts and set_row_messages, since it copies the pointers they
    // left. That is why chunk_invalid is expected to read "own invalid" and chunk_exceeds to speak
    // of T_prompt.
    al::chunk_as_prefill(m);
    al::set_batched_invalid(m, "fam");
    const struct {
        const char* got;
        const char* want;
    } row[] = {
        {m.prefill_no_cache, "fam decoder: kv_cache not initialized"},
        {m.prefill_exceeds, "fam decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d"},
        {m.prefill_graph, "fam decoder: ggml_new_graph_custom failed"},
        {m.chunk_invalid, "own invalid"},
        {m.chunk_lengths, "own lengths"},
        {m.chunk_no_cache, "fam decoder: kv_cache not initialized"},
        {m.chunk_exceeds, "fam decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d"},
        {m.chunk_graph, "fam decoder: ggml_new_graph_custom failed"},
        {m.step_invalid, "fam step: invalid arg (max_n_kv=%d)"},
        {m.step_no_cache, "fam step: kv_cache not initialized"},
        {m.step_exceeds, "fam step: max_n_kv=%d exceeds kv_cache.n_ctx=%d"},
        {m.step_graph, "fam step: ggml_new_graph_custom failed"},
        {m.bprefill_invalid, "fam prefill(batched): invalid arg"},
        {m.bprefill_exceeds, "fam prefill(batched): invalid arg"},
        {m.bstep_rows, "fam step(batched): invalid arg"},
        {m.bstep_flash, "fam step(batched): invalid arg"},
    };
    // A null pointer stops the test at once and prints the text that was expected; a wrong text is
    // only noted, so that the remaining rows are still compared.
    for (const auto& r : row) {
        ASSERT_NE(r.got, nullptr) << r.want;
        EXPECT_STREQ(r.got, r.want);
    }
    // None of the three setters called so far writes these two fields, so they keep their initial
    // null.
    EXPECT_EQ(m.bprefill_graph, nullptr);
    EXPECT_EQ(m.bstep_block, nullptr);

    // Overwrites the texts borrowed from the prefill: chunk_exceeds now reports max_n_kv where it
    // named T_prompt before.
    al::set_chunk_messages(m, "fam");
    EXPECT_STREQ(m.chunk_invalid, "fam decoder: invalid chunk (T_chunk=%d max_n_kv=%d)");
    EXPECT_STREQ(m.chunk_lengths, "fam decoder: chunk segments %d+%d+%d != T_chunk(%d)");
    EXPECT_STREQ(m.chunk_exceeds, "fam decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d");

    // Fills the tag and three texts; the memory messages stay null until they are asked for below.
    al::RunTable r = al::run_table_for("fam");
    EXPECT_STREQ(r.tag, "fam");
    EXPECT_STREQ(r.run, "fam run");
    EXPECT_STREQ(r.kv_failed,
                 "fam run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
                 "\xE2\x80\x94 out of memory. Lower ravlin_session_params.n_ctx or shorten the audio.");
    EXPECT_STREQ(r.truncated,
                 "fam run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.");
    EXPECT_EQ(r.prefill_alloc, nullptr);
    EXPECT_EQ(r.bkv_failed, nullptr);
    // Adds to the same table, and the fields checked above are not touched by it.
    al::set_memory_messages(r, "fam");
    EXPECT_STREQ(r.prefill_alloc,
                 "fam run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                 "ravlin_session_params.n_ctx or shorten the audio.");
    EXPECT_STREQ(r.step_context, "fam step: compute context allocation failed \xE2\x80\x94 out of memory.");
    EXPECT_STREQ(r.step_alloc,
                 "fam step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                 "ravlin_session_params.n_ctx or shorten the audio.");
    // The literal is split at another place than in the setter. Adjacent literals are joined, so
    // only the whole text counts.
    EXPECT_STREQ(r.bkv_failed,
                 "fam run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of "
                 "memory. Lower ravlin_session_params.n_ctx or the batch size.");
}

// Checks pointers as well as texts, because the message tables store the bare pointer.
TEST(AudioLlmMessages, LastingTextsStayPut) {
    std::string text = "fam run";
    const char* first = al::lasting_text(text);
    text[0] = 'x';  // the caller's string is not the kept one
    EXPECT_STREQ(first, "fam run");
    // The same text again is the same copy; texts added later leave it in place.
    EXPECT_EQ(al::lasting_text("fam run"), first);
    // Enough additions to make a growing array move its elements. A text as short as "fam run" is
    // usually stored inside the string object itself, so a move would leave the first pointer
    // dangling.
    for (int i = 0; i < 100; ++i) al::lasting_text("other " + std::to_string(i));
    // EXPECT_EQ compares addresses here: the lookup must still find the first copy among the later
    // ones. The last line then reads through the old pointer.
    EXPECT_EQ(al::lasting_text("fam run"), first);
    EXPECT_STREQ(first, "fam run");
}
