/*
 * Checks how a Cohere GGUF header becomes hyperparameters, a model description, a tokenizer and
 * prompt ids, on small generated key sets with no inference run. A case starts from a default
 * geometry, which a callback may alter, and an optional edit then changes the written keys. The
 * edit route reaches what a geometry can't express, such as a missing key or one of the wrong
 * type. Each read comes back as a status plus its error text, and both are compared. The embedding
 * check and the prompt lookup are called directly, the lookup with the tokenizer that a header
 * read has filled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "arch/cohere/cohere.h"
#include "encdec/encdec_test_support.h"
#include "fixtures/cohere_fixture.h"

namespace fx = ravlin::fixtures;
namespace co = ravlin::cohere;
using namespace ravlin::encdec::test;

namespace {

// Binds the fixture's key writer to the two readers under test, so the helpers below need only a
// geometry and an edit.
const Family<fx::CohereGeometry, co::CohereHParams> family{fx::cohere_gguf_keys, co::read_cohere_hparams,
                                                          co::read_cohere_header};

// Gives a default geometry with f applied to it. The other fields keep values that load, so a
// refusal can be put down to the one thing the case changed.
fx::CohereGeometry with(const std::function<void(fx::CohereGeometry&)>& f) { return family.with(f); }
// The caller owns hp and can look at its fields after the read, while status and error text come
// back in the Outcome.
Outcome read(const fx::CohereGeometry& g, const Edit& edit, co::CohereHParams& hp) { return family.read(g, edit, hp); }
// The result is used through a pointer and holds the outcome, model, hp and tok together. Tests
// that go on to read the filled parts assert the status first.
auto header(const fx::CohereGeometry& g, const Edit& edit = {}) { return family.header(g, edit); }

}  // namespace

TEST(CohereHParams, ReadsTheTinyModel) {
    co::CohereHParams hp;
    // The empty edit leaves the keys exactly as the geometry wrote them.
    const Outcome o = read(fx::CohereGeometry::tiny(), {}, hp);
    ASSERT_EQ(o.status, RAVLIN_OK) << o.error;
    EXPECT_EQ(hp.encoder.n_layers, 2);
    EXPECT_EQ(hp.encoder.d_model, 16);
    EXPECT_EQ(hp.encoder.n_heads, 2);
    EXPECT_EQ(hp.encoder.d_ff, 32);
    EXPECT_EQ(hp.encoder.conv_kernel, 9);
    EXPECT_EQ(hp.encoder.subsampling_factor, 8);
    EXPECT_EQ(hp.encoder.subsampling_channels, 4);
    EXPECT_EQ(hp.encoder.pos_emb_max_len, 5000);
    EXPECT_TRUE(hp.encoder.use_bias);
    EXPECT_EQ(hp.decoder.n_layers, 1);
    EXPECT_EQ(hp.decoder.d_model, 16);
    EXPECT_EQ(hp.decoder.n_heads, 2);
    EXPECT_EQ(hp.decoder.d_ff, 32);
    EXPECT_EQ(hp.decoder.max_positions, 64);
    EXPECT_EQ(hp.decoder.activation, "relu");
    // The expected id is looked up in the fixture vocabulary instead of being written as a number,
    // so reordering the vocabulary doesn't break the test.
    EXPECT_EQ(hp.decoder_start_token_id, fx::cohere_vocab(fx::CohereGeometry::tiny()).id("<|startoftranscript|>"));
    EXPECT_EQ(hp.frontend.type, "mel");
    EXPECT_EQ(hp.frontend.num_mels, 128);
    EXPECT_EQ(hp.frontend.n_fft, 512);
    EXPECT_EQ(hp.frontend.win_length, 400);
    EXPECT_EQ(hp.frontend.hop_length, 160);
    EXPECT_FLOAT_EQ(hp.frontend.dither, 1e-5f);
    EXPECT_FLOAT_EQ(hp.frontend.pre_emphasis, 0.97f);
    EXPECT_FLOAT_EQ(hp.frontend.f_max, 8000.0f);
    // Derived fields are the header's to set.
    EXPECT_EQ(hp.vocab_size, 0);
    // Unset is -1 and not 0, because 0 is itself a valid token id.
    EXPECT_EQ(hp.eos_id, -1);

    // A null GGUF handle is a caller's mistake and gets its own status, distinct from the load
    // error that a bad file gives.
    EXPECT_EQ(co::read_cohere_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Accepted inputs: each case loads, then its check looks at just the field that the changed key
// decides. This pins down the defaults for absent keys and the values that pass this stage.
TEST(CohereHParams, WhatTheKeysDecide) {
    struct Case {
        const char* what;
        fx::CohereGeometry g;
        Edit edit;
        std::function<void(const co::CohereHParams&)> check;
    };
    // An empty first brace is the default geometry and an empty second one means no edit, so most
    // cases use only one of the two.
    const std::vector<Case> cases = {
        {"no pad_mode is reflect", {}, {}, [](const auto& hp) { EXPECT_EQ(hp.frontend.pad_mode, "reflect"); }},
        {"constant padding", with([](auto& g) { g.frontend.pad_mode = "constant"; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.frontend.pad_mode, "constant"); }},
        {"swish", with([](auto& g) { g.activation = "swish"; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.decoder.activation, "swish"); }},
        {"silu", with([](auto& g) { g.activation = "silu"; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.decoder.activation, "silu"); }},
        {"untied head flag still loads", {}, [](auto& w) { w.set_bool("stt.cohere.head.tied_weights", false); },
         [](const auto& hp) { EXPECT_FALSE(hp.tied_weights); }},
        {"optional flags absent", {},
         [](auto& w) {
             // drop returns an edit, which is applied to the writer at once. That lets one case
             // remove three keys together.
             drop("stt.cohere.head.log_softmax")(w);
             drop("stt.cohere.head.tied_weights")(w);
             drop("stt.cohere.encoder.use_bias")(w);
         },
         [](const auto& hp) {
             // All three flags default to true when their key is absent. The head flag case above
             // shows that a stored false still wins over that default.
             EXPECT_TRUE(hp.log_softmax);
             EXPECT_TRUE(hp.tied_weights);
             EXPECT_TRUE(hp.encoder.use_bias);
         }},
        {"no positional limit", with([](auto& g) { g.encoder.pos_emb_max_len = 0; }), {},
         [](const auto& hp) {
             // A stored 0 is kept as it is and carries through to a maximum of 0 ms, which here
             // stands for no limit and not for a model that takes no audio.
             EXPECT_EQ(hp.encoder.pos_emb_max_len, 0);
             EXPECT_EQ(co::cohere_max_audio_ms(hp), 0);
         }},
        // Geometries only the encoder graph refuses.
        {"subsampling by 4", with([](auto& g) { g.encoder.subsampling_factor = 4; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.encoder.subsampling_factor, 4); }},
        {"80 mel bins", with([](auto& g) { g.frontend.num_mels = 80; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.frontend.num_mels, 80); }},
        {"window as long as the FFT", with([](auto& g) { g.frontend.win_length = 512; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.frontend.win_length, 512); }},
    };
    // A failed load ends the test at once, because the check would otherwise run on fields that
    // were never filled. The case name in the message tells which entry it was.
    for (const auto& c : cases) {
        co::CohereHParams hp;
        const Outcome o = read(c.g, c.edit, hp);
        ASSERT_EQ(o.status, RAVLIN_OK) << c.what << ": " << o.error;
        c.check(hp);
    }
}

// Refused inputs: every case must give the GGUF load status and exactly one expected text. Since
// the text names the check that fired, a case also fails when a different check catches its input
// first.
TEST(CohereHParams, EveryRefusalIsALoadErrorWithItsLine) {
    struct Case {
        fx::CohereGeometry g;
        Edit edit;
        // The whole error text, compared in full, so rewording a message in the reader means
        // changing it here too.
        const char* line;
    };
    // NaN compares false with every number, so a test of the form f_max <= f_min would let it
    // through. The expected line shows that the range check catches it before the mel band check
    // gets a say.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two limits near the end follow from arithmetic. One encoder position covers 8 x 160 samples,
    // which is 80 ms at 16 kHz and under the one second required. A max_seq_len of 11 is below the
    // 10 prompt tokens plus 2 kept for output, so 12 are needed before any room is left.
    const std::vector<Case> cases = {
        // The core's key readers, in table order; keys nothing depends on are still typed.
        {{}, drop("stt.cohere.encoder.n_layers"),
         "cohere: required KV \"stt.cohere.encoder.n_layers\" missing or wrong type"},
        {{}, retype("stt.cohere.encoder.pos_emb_max_len"),
         "cohere: required KV \"stt.cohere.encoder.pos_emb_max_len\" missing or wrong type"},
        {{}, [](auto& w) { w.set_i32("stt.cohere.encoder.d_model", 16); },
         "cohere: required KV \"stt.cohere.encoder.d_model\" missing or wrong type"},
        {{}, retype("stt.cohere.encoder.use_bias"), "cohere: optional KV \"stt.cohere.encoder.use_bias\" has wrong type"},
        {{}, retype("stt.cohere.decoder.hidden_size"),
         "cohere: required KV \"stt.cohere.decoder.hidden_size\" missing or wrong type"},
        {{}, drop("stt.cohere.decoder.max_seq_len"),
         "cohere: required KV \"stt.cohere.decoder.max_seq_len\" missing or wrong type"},
        {{}, retype("stt.cohere.decoder.activation"),
         "cohere: required KV \"stt.cohere.decoder.activation\" missing or wrong type"},
        {{}, drop("stt.cohere.decoder_start_token_id"),
         "cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type"},
        {{}, retype("stt.cohere.head.log_softmax"), "cohere: optional KV \"stt.cohere.head.log_softmax\" has wrong type"},
        {{}, retype("stt.cohere.head.tied_weights"),
         "cohere: optional KV \"stt.cohere.head.tied_weights\" has wrong type"},
        {{}, drop("stt.frontend.type"), "cohere: required KV \"stt.frontend.type\" missing or wrong type"},
        {{}, retype("stt.frontend.hop_length"), "cohere: required KV \"stt.frontend.hop_length\" missing or wrong type"},
        {{}, drop("stt.frontend.dither"), "cohere: required KV \"stt.frontend.dither\" missing or wrong type"},
        {{}, retype("stt.frontend.f_max"), "cohere: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {with([](auto& g) { g.frontend.pad_mode = "reflect"; }), retype("stt.frontend.pad_mode"),
         "cohere: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        // 1, 2: encoder.
        {with([](auto& g) { g.encoder.n_layers = 0; }), {}, "cohere: encoder hparams must be positive"},
        {with([](auto& g) { g.encoder.subsampling_channels = 0; }), {}, "cohere: encoder hparams must be positive"},
        {with([](auto& g) { g.encoder.conv_kernel = 0; }), {}, "cohere: encoder hparams must be positive"},
        {with([](auto& g) {
             // Both values are positive, so the case gets past the positivity check, and 18 leaves
             // a remainder of 2 when divided by 4.
             g.encoder.d_model = 18;
             g.encoder.n_heads = 4;
         }),
         {}, "cohere: encoder d_model (18) not divisible by n_heads (4)"},
        // 3, 4, 5: decoder.
        {with([](auto& g) { g.dec_inner = 0; }), {}, "cohere: decoder hparams must be positive"},
        {with([](auto& g) { g.max_seq_len = 0; }), {}, "cohere: decoder hparams must be positive"},
        {with([](auto& g) { g.dec_hidden = 15; }), {}, "cohere: decoder hidden (15) not divisible by n_heads (2)"},
        {with([](auto& g) { g.activation = "gelu"; }), {},
         "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
        // 6-13: front end.
        {with([](auto& g) { g.frontend.hop_length = 0; }), {}, "cohere: frontend dimensions must be positive"},
        {with([](auto& g) { g.frontend.sample_rate = 0; }), {}, "cohere: frontend dimensions must be positive"},
        {with([](auto& g) { g.frontend.win_length = 600; }), {}, "cohere: frontend win_length (600) > n_fft (512)"},
        {with([](auto& g) { g.frontend.f_min = 8000.0f; }), {},
         "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        {with([](auto& g) { g.frontend.f_min = -1.0f; }), {},
         "cohere: frontend mel band invalid: f_min=-1.000000 f_max=8000.000000"},
        {with([nan](auto& g) { g.frontend.f_max = nan; }), {},
         "cohere: KV stt.frontend.f_max = nan lies outside [-1e+06, 1e+06]"},
        {with([](auto& g) { g.frontend.type = "fbank"; }), {}, "cohere: unsupported frontend type \"fbank\" (only \"mel\")"},
        {with([](auto& g) { g.frontend.window = "hamming"; }), {},
         "cohere: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {with([](auto& g) { g.frontend.normalize = "none"; }), {},
         "cohere: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {with([](auto& g) { g.frontend.n_fft = g.frontend.win_length = 400; }), {},
         "cohere: frontend n_fft (400) must be a power of 2"},
        {with([](auto& g) { g.frontend.pad_mode = "edge"; }), {},
         "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
        // Values no model has, refused as stored with the bound they pass.
        {{}, ravlin::test_seams::set_u32("stt.cohere.encoder.n_layers", 0xFFFFFFFFu),
         "cohere: KV stt.cohere.encoder.n_layers = 4294967295 lies outside [0, 256] (the layer ceiling)"},
        {{}, ravlin::test_seams::set_u32("stt.cohere.encoder.subsampling_factor", 0x80000000u),
         "cohere: KV stt.cohere.encoder.subsampling_factor = 2147483648 lies outside [0, 64] (the subsampling "
         "ceiling)"},
        {{}, ravlin::test_seams::set_u32("stt.frontend.num_mels", 1000003),
         "cohere: KV stt.frontend.num_mels = 1000003 lies outside [0, 1024] (the mel-bin ceiling)"},
        {{}, ravlin::test_seams::set_f32("stt.frontend.dither", -1.0f), "cohere: KV stt.frontend.dither = -1 lies outside [0, 1]"},
        {{}, ravlin::test_seams::set_u32("stt.cohere.decoder_start_token_id", 0xFFFFFFFFu),
         "cohere: KV stt.cohere.decoder_start_token_id = 4294967295 lies outside [0, 1048575] (the vocabulary "
         "ceiling)"},
        // A context or a positional limit that would refuse every clip.
        {with([](auto& g) { g.encoder.pos_emb_max_len = 1; }), {},
         "cohere: stt.cohere.encoder.pos_emb_max_len = 1 holds 80 ms of audio, less than one second"},
        {with([](auto& g) { g.max_seq_len = 11; }), {},
         "cohere: stt.cohere.decoder.max_seq_len = 11 leaves no room after the 10-token prompt and the 2 tokens "
         "kept for output"},
        // The checks run in order: the decoder's before the front end's.
        {with([](auto& g) {
             // Two faults at once: the zero hop length would be refused too, but only the
             // activation line may appear.
             g.activation = "gelu";
             g.frontend.hop_length = 0;
         }),
         {}, "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
    };
    // These are EXPECTs because nothing later depends on hp, so one wrong message doesn't hide the
    // results of the remaining cases.
    for (const auto& c : cases) {
        co::CohereHParams hp;
        const Outcome o = read(c.g, c.edit, hp);
        EXPECT_EQ(o.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        EXPECT_EQ(o.error, c.line);
    }
}

// The header read goes further than the hyperparameters: it also fills the public model
// description, the tokenizer and the fields that the first test found unset.
TEST(CohereHeader, FillsTheModelDescription) {
    const auto h = header(fx::CohereGeometry::tiny());
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "cohere-asr");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(m.languages(), (std::vector<std::string>{"en", "de"}));
    // 5000 frames x 8 x 160 samples at 16 kHz.
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_TRUE(m.context_limited);
    EXPECT_TRUE(m.fixed_max_audio);
    // The context is the decoder's max_seq_len. Of its 64 positions the prompt takes 10 and 2 are
    // held back for output.
    EXPECT_EQ(m.max_context, 64);
    EXPECT_EQ(m.prompt_tokens, 10);
    EXPECT_EQ(m.reserve_tokens, 2);
    // One encoder frame spans 8 x 160 = 1280 samples, which is 80 ms at 16 kHz.
    EXPECT_DOUBLE_EQ(m.ms_per_context_token, 80.0);
    // Keys and values, times the decoder width of 16, times its single layer.
    EXPECT_EQ(m.kv_values_per_token, 2 * 16 * 1);
    const fx::SpVocab vocab = fx::cohere_vocab(fx::CohereGeometry::tiny());
    EXPECT_EQ(h->hp.vocab_size, vocab.size());
    EXPECT_EQ(h->hp.eos_id, vocab.id("<|endoftext|>"));
    // A missing BOS id is accepted and stays -1, whereas a missing EOS id is refused, as the next
    // test shows.
    EXPECT_EQ(h->hp.bos_id, -1);
    EXPECT_EQ(h->tok.pieces.size(), static_cast<size_t>(vocab.size()));
}

TEST(CohereHeader, FileKeysAndRefusals) {
    // Without this key the variant is "cohere-asr", as in the test above; the stored string
    // replaces it.
    const auto variant = header({}, [](auto& w) { w.set_str("stt.variant", "cohere-asr-2b"); });
    ASSERT_EQ(variant->outcome.status, RAVLIN_OK);
    EXPECT_EQ(variant->model.variant, "cohere-asr-2b");

    // The file's capability keys land over what the model held before.
    const auto caps = header({}, [](auto& w) { w.set_bool("stt.capability.translate", true); });
    ASSERT_EQ(caps->outcome.status, RAVLIN_OK);
    EXPECT_EQ(caps->model.caps.supports_translate, 1);

    // The sample rate changes both derived durations: 5000 x 8 x 160 = 6,400,000 samples last
    // 266.666... seconds at 24 kHz.
    const auto odd_rate = header(with([](auto& g) { g.frontend.sample_rate = 24000; }));
    ASSERT_EQ(odd_rate->outcome.status, RAVLIN_OK);
    EXPECT_EQ(odd_rate->model.caps.max_audio_ms, 266666);  // truncated
    // The exact value, 53.333..., has no finite binary form, so a tiny tolerance absorbs
    // differences in the order of the arithmetic.
    EXPECT_NEAR(odd_rate->model.ms_per_context_token, 160.0 * 8 * 1000 / 24000, 1e-12);

    // Decoding needs a token to stop on, so a tokenizer without one fails the load instead of a
    // later run.
    const auto no_eos = header(with([](auto& g) { g.eos = false; }));
    EXPECT_EQ(no_eos->outcome.status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(no_eos->outcome.error,
              "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");

    // The key holds 1 but as an integer, and the type alone is enough to refuse it.
    const auto bad_caps = header({}, [](auto& w) { w.set_u32("stt.capability.translate", 1); });
    EXPECT_EQ(bad_caps->outcome.status, RAVLIN_ERR_GGUF_LOAD);
    // The header read passes on the refusal of the hyperparameters with its text unchanged. Zero
    // heads must meet the positivity check before anything divides by the head count.
    const auto bad_hparams = header(with([](auto& g) { g.dec_heads = 0; }));
    EXPECT_EQ(bad_hparams->outcome.status, RAVLIN_ERR_GGUF_LOAD);
    EXPECT_EQ(bad_hparams->outcome.error, "cohere: decoder hparams must be positive");
}

// Token ids index the rows of the embedding, so the pieces may not outnumber the rows and the EOS
// id must be below the row count. Spare rows are fine: 10 pieces fit in 32 rows. With 20 rows the
// last valid id is 19, so an EOS id of 20 is refused even though the piece count fits.
TEST(CohereHeader, TokenizerMustFitTheEmbedding) {
    struct Case {
        int32_t pieces, eos;
        int64_t rows;
        const char* line;  // null: accepted
    };
    const std::vector<Case> cases = {
        {20, 1, 20, nullptr},
        {10, 9, 32, nullptr},
        {21, 1, 20, "cohere: tokenizer has 21 pieces but dec.embed.token.weight has 20 rows"},
        {20, 20, 20, "cohere: eos_token_id 20 is beyond the 20 rows of dec.embed.token.weight"},
    };
    for (const auto& c : cases) {
        // Only the two fields the check depends on are set by hand, so no file has to be
        // generated.
        co::CohereHParams hp;
        hp.vocab_size = c.pieces;
        hp.eos_id = c.eos;
        // capture runs the call and collects its status together with the error text it reports.
        const Outcome o = capture([&] { return co::check_embedding_rows(hp, c.rows); });
        EXPECT_EQ(o.status, c.line ? RAVLIN_ERR_GGUF_LOAD : RAVLIN_OK) << c.pieces << " " << c.rows;
        // An accepted case must also leave the error text empty.
        EXPECT_EQ(o.error, c.line ? c.line : "");
    }
}

TEST(CohereTaskPrompt, TenPiecesWithTheLanguageTwice) {
    const auto h = header(fx::CohereGeometry::tiny());
    ASSERT_EQ(h->outcome.status, RAVLIN_OK);
    const fx::SpVocab v = fx::cohere_vocab(fx::CohereGeometry::tiny());
    // Spells out the expected sequence on its own instead of calling task_prompt_pieces, so a
    // change to the order or wording there shows up here. The language piece fills the fifth and
    // sixth places.
    const auto ids_of = [&](const char* lang) {
        // The escaped bytes are UTF-8 for U+2581, the mark SentencePiece uses for a word boundary.
        return std::vector<int32_t>{v.id("\xE2\x96\x81"), v.id("<|startofcontext|>"), v.id("<|startoftranscript|>"),
                                    v.id("<|emo:undefined|>"), v.id(std::string("<|") + lang + "|>"),
                                    v.id(std::string("<|") + lang + "|>"), v.id("<|pnc|>"), v.id("<|noitn|>"),
                                    v.id("<|notimestamp|>"), v.id("<|nodiarize|>")};
    };
    // One vector serves all the calls on purpose: if the function appended without clearing, the
    // second call would end with 20 ids.
    std::vector<int32_t> ids;
    // A null language gives the English prompt.
    ASSERT_EQ(co::task_prompt_ids(h->tok, nullptr, ids), RAVLIN_OK);
    EXPECT_EQ(ids, ids_of("en"));
    ASSERT_EQ(co::task_prompt_ids(h->tok, "de", ids), RAVLIN_OK);
    EXPECT_EQ(ids, ids_of("de"));

    // The vocabulary has pieces for "en" and "de" only. The lookup fails at the fifth piece, after
    // four ids were found, so the empty vector below proves that partial output is dropped.
    const Outcome o = capture([&] { return co::task_prompt_ids(h->tok, "fr", ids); });
    EXPECT_EQ(o.status, RAVLIN_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(o.error, "cohere run: unknown prompt token '<|fr|>'");
    EXPECT_TRUE(ids.empty());
}
