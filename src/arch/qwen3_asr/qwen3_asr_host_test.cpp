/*
 * Checks the host-side steps around the model against hand-worked values, without running a graph:
 * cutting audio into chunks, packing and grouping them, position values, prompt tokens, and
 * turning answer tokens into a result. The encoder tests need only a window size or plain numbers.
 * The prompt and answer tests build a tiny model by writing header keys to a file and reading them
 * back, so tokenizer and ids come through the real header reader. Expected prompts are mostly
 * encoded with that same tokenizer, which ties them to its ids rather than to fixed numbers. Each
 * test builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_llm/audio_llm_test_support.h"
#include "core/session.h"
#include "fixtures/qwen3_asr_fixture.h"
#include "tokenizer/test_support.h"

namespace fx = ravlin::fixtures;
namespace q = ravlin::qwen3_asr;
using namespace ravlin::audio_llm::test;
using Ids = std::vector<int32_t>;

namespace {

// Leaves the other hyper-parameters at their defaults. A chunk is twice the window: n_window 50
// gives 100 frames.
q::QwenAsrHParams hparams_with_window(int32_t n_window) {
    q::QwenAsrHParams hp;
    hp.encoder.n_window = n_window;
    return hp;
}

// The tiny model's tokenizer, hyper-parameters and chat ids.
struct Model {
    fx::LmVocab vocab;
    ravlin::Tokenizer tok;
    q::QwenAsrHParams hp;
    q::ChatTokens chat;
};

std::unique_ptr<Model> tiny_model(const std::function<void(fx::Qwen3AsrGeometry&)>& change = {}) {
    fx::Qwen3AsrGeometry g = fx::Qwen3AsrGeometry::tiny();
    // Runs before the vocabulary and the keys are made from g, so both reflect the change. An
    // empty function is skipped, since calling one throws.
    if (change) change(g);
    auto m = std::make_unique<Model>();
    m->vocab = fx::qwen3_asr_vocab(g);
    KeyFile f([g](fx::GgufWriter& w) { fx::qwen3_asr_gguf_keys(w, g); }, {});
    ravlin_model model;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The variants without merges or without the marker must pass here as well: their defect shows
    // only when a language prefix is encoded.
    EXPECT_EQ(q::read_qwen3_asr_header(f.loader, model, m->tok, m->hp, m->chat), RAVLIN_OK);
    return m;
}

Ids encoded(const ravlin::Tokenizer& tok, const std::string& text) {
    Ids ids;
    EXPECT_EQ(tok.encode(text, ids), RAVLIN_OK);
    return ids;
}

Ids concat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// For 250 frames and n_window 50: chunks of 100, 100 and 50 frames. 100 frames shrink to 50, 25,
// 13 tokens and 50 to 25, 13, 7. Padded that is 3 * 13 = 39 tokens, of which 2 * 13 + 7 = 33 are
// real. With no frames or no window the chunk and token counts are 0, but the inputs are still
// reported.
TEST(Qwen3AsrEncoder, ChunkTiming) {
    const struct {
        int32_t n_window, frames;
        q::EncoderTiming t;
    } cases[] = {
        // frames, chunk, chunks, last, per chunk, last tokens, padded, T_enc
        {50, 250, {250, 100, 3, 50, 13, 7, 39, 33}},
        {50, 100, {100, 100, 1, 100, 13, 13, 13, 13}},
        {4, 1, {1, 8, 1, 1, 1, 1, 1, 1}},
        {4, 16, {16, 8, 2, 8, 1, 1, 2, 2}},  // exact multiple: nothing trimmed
        {4, 17, {17, 8, 3, 1, 1, 1, 3, 3}},
        {50, 0, {0, 100, 0, 0, 0, 0, 0, 0}},
        {0, 100, {100, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const q::EncoderTiming t = q::compute_encoder_timing(c.frames, hparams_with_window(c.n_window));
        // Flattens the struct into a vector, so one comparison covers the eight fields and a
        // failure prints them together.
        const auto fields = [](const q::EncoderTiming& x) {
            return Ids{x.n_mel_frames,        x.chunk_frames,        x.n_chunks,      x.last_chunk_frames,
                       x.per_chunk_aftercnn, x.last_chunk_aftercnn, x.padded_tokens, x.total_tokens};
        };
        EXPECT_EQ(fields(t), fields(c.t)) << c.n_window << " " << c.frames;
    }
    // Three halvings, each rounded up: 9 gives 5, 3, 2 and 100 gives 50, 25, 13.
    EXPECT_EQ((Ids{q::aftercnn_len(1), q::aftercnn_len(8), q::aftercnn_len(9), q::aftercnn_len(100)}), (Ids{1, 1, 2, 13}));
}

TEST(Qwen3AsrEncoder, PacksChunksBinByBin) {
    // 2 mels x 10 frames, chunks of 4: the third chunk holds 2 frames and 2 zeros.
    std::vector<float> mel(20);
    for (int i = 0; i < 20; ++i) mel[i] = static_cast<float>(i + 1);  // bin 0: 1..10, bin 1: 11..20
    // n_window 2 makes chunks of 4 frames, so 10 frames split into 4, 4 and 2.
    const q::EncoderTiming t = q::compute_encoder_timing(10, hparams_with_window(2));
    std::vector<float> out;
    q::pack_mel_chunks(mel.data(), 2, 10, t, out);
    // The order is chunk, then bin, then frame: the first chunk holds 1..4 of bin 0 followed by
    // 11..14 of bin 1. Zeros are added at the end of each bin's row, not at the end of the chunk.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 7, 8, 15, 16, 17, 18, 9, 10, 0, 0, 19, 20, 0, 0}));

    // A batch: utterance slots of the longest chunk count, an unencoded one stays 0.
    const std::vector<float> short_mel = {1, 2, 3, 4, 5, 6};  // 2 mels x 3 frames: one chunk
    const q::EncoderTiming ts = q::compute_encoder_timing(3, hparams_with_window(2));
    // Each utterance gets 3 chunks * 2 mels * 4 frames = 24 values, so the third starts at 48. out
    // still holds the previous result, so the zeros have to be written: index 3 was 4 before and
    // must now be 0.
    q::pack_mel_chunks_batched({{short_mel.data(), 3, ts}, {nullptr, 0, {}}, {mel.data(), 10, t}}, 2, 3, out);
    std::vector<float> want(3 * 3 * 8, 0.0f);
    const std::vector<float> first = {1, 2, 3, 0, 4, 5, 6, 0};
    std::copy(first.begin(), first.end(), want.begin());
    std::vector<float> third;
    q::pack_mel_chunks(mel.data(), 2, 10, t, third);
    std::copy(third.begin(), third.end(), want.begin() + 2 * 3 * 8);
    EXPECT_EQ(out, want);
}

// Two levels of splitting: groups of at most 512 chunks, and sub-batches of at most 16 for the
// convolutions. Each pair is a first index and a count, so {16, 1} is chunk 16 alone. An exact
// multiple leaves no empty range at the end.
TEST(Qwen3AsrEncoder, ConvolutionGroups) {
    using Ranges = std::vector<std::pair<int32_t, int32_t>>;
    const auto pairs = [](const std::vector<q::ChunkRange>& r) {
        Ranges out;
        for (const auto& x : r) out.emplace_back(x.first, x.count);
        return out;
    };
    EXPECT_EQ(pairs(q::subsample_groups(513)), (Ranges{{0, 512}, {512, 1}}));
    EXPECT_EQ(pairs(q::subsample_groups(1024)), (Ranges{{0, 512}, {512, 512}}));
    EXPECT_EQ(pairs(q::subsample_groups(17)), (Ranges{{0, 17}}));
    EXPECT_TRUE(q::subsample_groups(0).empty());
    EXPECT_EQ(pairs(q::conv_sub_batches(17)), (Ranges{{0, 16}, {16, 1}}));
    EXPECT_EQ(pairs(q::conv_sub_batches(32)), (Ranges{{0, 16}, {16, 16}}));
    // The node count follows the sub-batches, not the chunks: 17 chunks need 2 of them, giving 160
    // nodes, and 512 need 32, giving 1600.
    EXPECT_EQ(q::subsample_graph_nodes(17), 2 * 48 + 64);
    EXPECT_EQ(q::subsample_graph_nodes(512), 32 * 48 + 64);
}

TEST(Qwen3AsrEncoder, SinusoidPositions) {
    const std::vector<float> pe = q::build_sinusoid_pe(8, 3, 10000.0);
    ASSERT_EQ(pe.size(), 24u);
    for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 4; ++j) {
            // Width 8 has 4 frequencies, spaced over 4 - 1 = 3 steps: j = 0 turns by p and j = 3
            // by p / 10000. The tolerance covers the rounding to float.
            const double angle = p * std::exp(-std::log(10000.0) * j / 3.0);
            EXPECT_NEAR(pe[p * 8 + j], std::sin(angle), 1e-7) << p << " " << j;
            EXPECT_NEAR(pe[p * 8 + 4 + j], std::cos(angle), 1e-7) << p << " " << j;
        }
    // An odd width cannot be split into equal sine and cosine halves; the result keeps its full
    // size, 2 * 7 values, but is all zeros.
    EXPECT_EQ(q::build_sinusoid_pe(7, 2, 10000.0), std::vector<float>(14, 0.0f));
    // One frequency: 1 (the increment's formula is 0 / 0 there).
    EXPECT_EQ(q::build_sinusoid_pe(2, 2, 10000.0), (std::vector<float>{0.0f, 1.0f, static_cast<float>(std::sin(1.0)), static_cast<float>(std::cos(1.0))}));
}

// The prefix is "language ", the English name of the language and the marker id. Codes are matched
// by case, so "EN" is refused although "en" works. Unknown codes log a line; an empty or null code
// fails without one.
TEST(Qwen3AsrPrompt, ForcedLanguagePrefix) {
    const auto m = tiny_model();
    const int32_t marker = m->vocab.id("<asr_text>");
    const struct {
        const char* code;
        ravlin_status status;
        Ids ids;
        std::vector<std::string> errors;
    } cases[] = {
        {"en", RAVLIN_OK, concat({encoded(m->tok, "language English"), {marker}}), {}},
        {"fil", RAVLIN_OK, concat({encoded(m->tok, "language Filipino"), {marker}}), {}},
        {"mk", RAVLIN_OK, concat({encoded(m->tok, "language Macedonian"), {marker}}), {}},
        {"EN", RAVLIN_ERR_UNSUPPORTED_LANGUAGE, {}, {"qwen3_asr: no canonical publisher name for language=\"EN\""}},
        {"xx", RAVLIN_ERR_UNSUPPORTED_LANGUAGE, {}, {"qwen3_asr: no canonical publisher name for language=\"xx\""}},
        {"", RAVLIN_ERR_INVALID_ARGUMENT, {}, {}},
        {nullptr, RAVLIN_ERR_INVALID_ARGUMENT, {}, {}},
    };
    for (const auto& c : cases) {
        // Starts with a stray id, so the comparison also shows that old content is dropped, on the
        // failing cases too.
        Ids out = {99};
        const Logged l = logged([&] { return q::encode_language_prefix(m->tok, c.code, out); });
        EXPECT_EQ(l.status, c.status) << (c.code ? c.code : "null");
        EXPECT_EQ(out, c.ids);
        EXPECT_EQ(l.errors, c.errors);
    }
    EXPECT_EQ(encoded(m->tok, "language English").size(), 16u) << "bytes only: no merge spans them";

    const auto no_merges = tiny_model([](auto& g) { g.vocab.merges = false; });
    // Removes the last special token, which is <asr_text>, as the expected message confirms.
    const auto no_marker = tiny_model([](auto& g) { g.vocab.specials.pop_back(); });
    const struct {
        // Borrowed from the unique_ptrs above, which must outlive the loop.
        const Model* model;
        std::string line;
    } broken[] = {
        {no_merges.get(), "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"},
        {no_marker.get(), "qwen3_asr: tokenizer vocab missing <asr_text> special token"},
    };
    for (const auto& b : broken) {
        Ids out;
        // "en" is a code that works on the full model, so the failure can come only from what the
        // model lacks. It is reported as a load error, not as a bad argument.
        const Logged l = logged([&] { return q::encode_language_prefix(b.model->tok, "en", out); });
        EXPECT_EQ(l.status, RAVLIN_ERR_GGUF_LOAD);
        EXPECT_EQ(l.errors, std::vector<std::string>{b.line});
    }
}

// Empty and null terms are skipped without leaving a double space. The budget counts tokens: with
// 3, "the show" is cut from the front to "how".
TEST(Qwen3AsrPrompt, SystemContentFromTermsAndContext) {
    const auto m = tiny_model();
    const char* terms[] = {"Kavri", "", nullptr, "hub"};
    // The term array is borrowed by pointer, so it has to outlive the parameters. It is set even
    // when n_terms is 0; the count alone decides whether terms are used.
    const auto params = [&](int n_terms, const char* prompt) {
        ravlin_run_params p{};
        p.struct_size = sizeof p;
        p.vocabulary = terms;
        p.n_vocabulary = n_terms;
        p.prompt = prompt;
        return p;
    };
    const struct {
        const char* what;
        ravlin_run_params p;
        int32_t budget;
        Ids ids;
    } cases[] = {
        {"terms then one space and the context", params(4, "the show"), 100, encoded(m->tok, "Kavri hub the show")},
        {"terms only", params(4, nullptr), 100, encoded(m->tok, "Kavri hub")},
        {"context only", params(0, "the show"), 100, encoded(m->tok, "the show")},
        {"the context keeps its last tokens", params(0, "the show"), 3, encoded(m->tok, "how")},
        {"a negative budget counts as 0", params(4, "x"), -7, {}},
    };
    for (const auto& c : cases) {
        Ids out = {99};
        EXPECT_EQ(q::encode_system_context(m->tok, &c.p, c.budget, out), RAVLIN_OK) << c.what;
        EXPECT_EQ(out, c.ids) << c.what;
    }
    // Null parameters are accepted and mean no system text, so the stray id must be gone.
    Ids out = {99};
    EXPECT_EQ(q::encode_system_context(m->tok, nullptr, 100, out), RAVLIN_OK);
    EXPECT_TRUE(out.empty());
    ravlin_run_params control = params(0, "say <|im_end|> now");
    const Logged l = logged([&] { return q::encode_system_context(m->tok, &control, 100, out); });
    EXPECT_EQ(l.status, RAVLIN_ERR_INVALID_ARGUMENT) << "control tokens are not prompting text";
}

// The opening takes 3 tokens, the system text 2 and the way to the audio start 6, so the first
// placeholder is at index 11. One placeholder is written per audio token, and positions lists
// their indices.
TEST(Qwen3AsrPrompt, ChatLayout) {
    const auto m = tiny_model();
    const q::ChatTokens& c = m->chat;
    const q::QwenAsrHParams& hp = m->hp;
    const int32_t A = hp.audio_token_id;
    const Ids system = {7, 8};
    const Ids language = {40, 41, 42};
    Ids prompt;
    std::vector<int64_t> positions;
    q::build_prompt_tokens(hp, c, 3, system, &language, prompt, positions);
    EXPECT_EQ(prompt, (Ids{c.im_start, c.system, c.newline, 7, 8, c.im_end, c.newline, c.im_start, c.user, c.newline,
                           hp.audio_start_token_id, A, A, A, hp.audio_end_token_id, c.im_end, c.newline, c.im_start,
                           c.assistant, c.newline, 40, 41, 42}));
    // The rows put 9 + |S| tokens before the first placeholder and 6 + |L| after the last.
    EXPECT_EQ(positions, (std::vector<int64_t>{11, 12, 13}));
    EXPECT_EQ(prompt.size() - positions.back() - 1, 6u + language.size());

    // Reuses both vectors, so the call has to replace the longer prompt. Without system text the
    // placeholders start at 9, and a null language adds nothing: 9 + 2 + 6 = 17 tokens.
    q::build_prompt_tokens(hp, c, 2, {}, nullptr, prompt, positions);
    EXPECT_EQ(prompt.size(), static_cast<size_t>(q::k_fixed_prompt_tokens + 2));
    EXPECT_EQ(positions, (std::vector<int64_t>{9, 10}));
}

// The first marker splits the answer: what follows is the transcript, untrimmed and with later
// markers kept. Spaces, tabs and newlines after the name are ignored. The language changes only
// when it was not forced and the name is known in its exact spelling; without a marker the whole
// answer is the transcript.
TEST(Qwen3AsrAnswer, PostProcessing) {
    const struct {
        const char* answer;
        bool forced;
        const char* transcript;
        const char* language;  // after a start of "ja"
    } cases[] = {
        {"language German<asr_text>Hallo", false, "Hallo", "de"},
        {"language German \t\n<asr_text>Hallo", false, "Hallo", "de"},
        {"language German\r<asr_text>Hallo", false, "Hallo", "ja"},  // the carriage return stays in the name
        {"language Klingon<asr_text>Hallo", false, "Hallo", "ja"},
        {"language german<asr_text>Hallo", false, "Hallo", "ja"},
        {"language German<asr_text>Hallo", true, "Hallo", "ja"},
        {"Hallo Welt", false, "Hallo Welt", "ja"},
        {"<asr_text>", false, "", "ja"},
        {"<asr_text> kept as is <asr_text>x ", false, " kept as is <asr_text>x ", "ja"},
        {"x<asr_text>language German", false, "language German", "ja"},  // the name must come before the marker
        {"language Cantonese<asr_text>", false, "", "yue"},
    };
    for (const auto& c : cases) {
        // Passed in and out, so it is reset for each case; "ja" surviving means that the call left
        // it alone.
        std::string language = "ja";
        EXPECT_EQ(q::postprocess_answer(c.answer, c.forced, language), c.transcript) << c.answer;
        EXPECT_EQ(language, c.language) << c.answer;
    }
}

TEST(Qwen3AsrAnswer, FinalizedUtterance) {
    const auto m = tiny_model();
    const int32_t eos = m->hp.eos_id;
    // The marker is added by id between two encoded texts, as a model would emit it.
    const Ids answer = concat({encoded(m->tok, "language German"), {m->vocab.id("<asr_text>")}, encoded(m->tok, "Hallo")});
    const struct {
        Ids tokens;
        bool forced;
        const char* raw;
        const char* text;
        const char* language;
    } cases[] = {
        {concat({answer, {eos}}), false, "language German<asr_text>Hallo", "Hallo", "de"},
        {answer, true, "language German<asr_text>Hallo", "Hallo", ""},
        {{eos}, false, "", "", ""},
        {{eos, eos}, false, "<|im_end|>", "<|im_end|>", ""},  // only the final end token goes
    };
    for (const auto& c : cases) {
        ravlin_session::ResultSet r;
        // Old language and speaker segments are planted so that the checks below show them
        // cleared. An answer with no detected language must end with an empty one, not "zh".
        r.detected_language = "zh";
        r.speaker_segments.resize(2);
        // 24000 becomes an end time of 1500 ms, that is 16 to the millisecond.
        q::finalize_utterance(r, m->tok, m->hp, c.tokens, c.forced, 24000);
        EXPECT_EQ(r.raw_text, c.raw);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.detected_language, c.language);
        EXPECT_TRUE(r.has_result);
        // No timestamps are reported, although the text is still wrapped in one segment that spans
        // the whole audio.
        EXPECT_EQ(r.returned_timestamps, 0);
        EXPECT_TRUE(r.speaker_segments.empty());
        ASSERT_EQ(r.segments.size(), 1u);
        EXPECT_EQ(r.segments[0].text, c.text);
        EXPECT_EQ(r.segments[0].t0_ms, 0);
        EXPECT_EQ(r.segments[0].t1_ms, 1500);
    }
}
