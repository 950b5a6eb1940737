/*
 * Feeds synthetic Canary key sets to the two readers and checks what comes back, down to the exact
 * text of a refusal. A CanaryGeometry is turned into GGUF keys, an optional Edit alters the
 * written keys, and the result goes to read_canary_hparams or read_canary_header. Edits are used
 * for states such as a dropped key, a shortened list or a value of another type. Expected ids come
 * from canary_vocab for the same geometry, so they follow the fixture when its vocabulary changes.
 * In the case tables an empty {} stands for the default geometry or for no edit.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "arch/canary/canary.h"
#include "encdec/encdec_test_support.h"
#include "fixtures/canary_fixture.h"

namespace fx = ravlin::fixtures;
namespace ca = ravlin::canary;
using namespace ravlin::encdec::test;

namespace {

// Binds the key generator to the two readers once, so the helpers below need just a geometry and
// an edit. The order matters: keys first, then the hyperparameter reader, then the header reader.
const Family<fx::CanaryGeometry, ca::CanaryHParams> family{fx::canary_gguf_keys, ca::read_canary_hparams,
                                                          ca::read_canary_header};

// Returns a geometry that f has changed, so a case names just what differs. For example, setting
// dec_d_model to 32 leaves the encoder width at 16, and that gap is the point of the case without
// a bridge.
fx::CanaryGeometry with(const std::function<void(fx::CanaryGeometry&)>& f) { return family.with(f); }
Outcome read(const fx::CanaryGeometry& g, const Edit& edit, ca::CanaryHParams& hp) { return family.read(g, edit, hp); }
auto header(const fx::CanaryGeometry& g, const Edit& edit = {}) { return family.header(g, edit); }

// Builds an edit that stores v as an unsigned 32-bit value. Key and value are captured by copy
// because the edit is kept in a case table and runs after the arguments are gone. The stored type
// matters as much as the number: written over the boolean learn_positional_encodings, a 1 is
// refused for its type.
Edit set_u32(const std::string& key, uint32_t v) {
    return [key, v](fx::GgufWriter& w) { w.set_u32(key, v); };
}

bool has_bit(const ravlin_model& m, int bit) { return (m.features >> bit) & 1u; }

}  // namespace

TEST(CanaryHParams, ReadsTheTinyModel) {
    const fx::CanaryGeometry g = fx::CanaryGeometry::tiny();
    const fx::CanaryVocab cv = fx::canary_vocab(g);
    ca::CanaryHParams hp;
    const Outcome o = read(g, {}, hp);
    ASSERT_EQ(o.status, RAVLIN_OK) << o.error;
    EXPECT_EQ(hp.encoder.n_layers, 2);
    EXPECT_EQ(hp.encoder.d_model, 16);
    EXPECT_FALSE(hp.encoder.use_bias);
    EXPECT_EQ(hp.decoder.d_model, 16);
    EXPECT_EQ(hp.decoder.d_ff, 32);
    EXPECT_EQ(hp.decoder.max_positions, 64);
    EXPECT_EQ(hp.vocab_size, cv.vocab.size());
    EXPECT_TRUE(hp.pre_ln);
    EXPECT_FALSE(hp.learn_positional_encodings);
    EXPECT_FALSE(hp.encoder_decoder_proj);
    EXPECT_FALSE(hp.single_sp);
    EXPECT_EQ(hp.prompt_format, "canary2");
    EXPECT_EQ(hp.lang_codes, (std::vector<std::string>{"en", "de", "fr"}));
    EXPECT_EQ(hp.lang_offsets, cv.offsets);
    EXPECT_EQ(hp.lang_sizes, cv.sizes);
    // Codes of both lists appear once, in first-seen order.
    EXPECT_EQ(hp.lang_token_codes, (std::vector<std::string>{"en", "de", "fr"}));
    // Ids stand in the order of the codes above, since find_language_id pairs the two lists by
    // index. A reader that sorted one of them would give German the id of another language.
    EXPECT_EQ(hp.lang_token_ids,
              (std::vector<int32_t>{cv.vocab.id("<|en|>"), cv.vocab.id("<|de|>"), cv.vocab.id("<|fr|>")}));
    EXPECT_TRUE(hp.translation_pairs.empty());
    const ca::CanarySpecialIds& s = hp.special;
    // Pairs each id with the piece it should name. Two special ids swapped in the reader would
    // still be in range, and this comparison is what tells them apart.
    const std::pair<int32_t, const char*> specials[] = {
        {s.startoftranscript, "<|startoftranscript|>"}, {s.startofcontext, "<|startofcontext|>"},
        {s.endoftext, "<|endoftext|>"},                 {s.pad, "<pad>"},
        {s.nospeech, "<|nospeech|>"},                   {s.pnc, "<|pnc|>"},
        {s.nopnc, "<|nopnc|>"},                         {s.itn, "<|itn|>"},
        {s.noitn, "<|noitn|>"},                         {s.timestamp, "<|timestamp|>"},
        {s.notimestamp, "<|notimestamp|>"},             {s.diarize, "<|diarize|>"},
        {s.nodiarize, "<|nodiarize|>"},                 {s.spkchange, "<|spkchange|>"},
        {s.audioseparator, "<|audioseparator|>"},       {s.transcribe, "<|transcribe|>"},
        {s.translate, "<|translate|>"},
    };
    for (const auto& [id, piece] : specials) EXPECT_EQ(id, cv.vocab.id(piece)) << piece;
    EXPECT_EQ(hp.frontend.num_mels, 128);
    EXPECT_EQ(hp.frontend.pad_mode, "reflect");

    EXPECT_EQ(ca::read_canary_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

TEST(CanaryHParams, WhatTheKeysDecide) {
    struct Case {
        const char* what;
        fx::CanaryGeometry g;
        Edit edit;
        std::function<void(const ca::CanaryHParams&)> check;
    };
    using Codes = std::vector<std::string>;
    // Shared check for a dropped table. The three lists are used together by index, so a fault in
    // one empties all three and leaves no half-valid entry behind.
    const auto no_table = [](const ca::CanaryHParams& hp) {
        EXPECT_TRUE(hp.lang_codes.empty());
        EXPECT_TRUE(hp.lang_offsets.empty());
        EXPECT_TRUE(hp.lang_sizes.empty());
    };
    const std::vector<Case> cases = {
        {"three codes, two offsets: table dropped", {}, shorten("stt.canary.tokenizer.lang_offsets"), no_table},
        {"sizes of another type: table dropped", {}, retype("stt.canary.tokenizer.lang_sizes"), no_table},
        {"sizes absent: table dropped", {}, drop("stt.canary.tokenizer.lang_sizes"), no_table},
        {"codes of another type: table dropped, declared languages still give tokens", {},
         retype("stt.canary.tokenizer.lang_codes"),
         [no_table](const auto& hp) {
             no_table(hp);
             EXPECT_EQ(hp.lang_token_codes, (Codes{"en", "de", "fr"}));
         }},
        {"single_sp ignores the table but not its codes", {}, [](auto& w) { w.set_bool("stt.canary.tokenizer.single_sp", true); },
         [no_table](const auto& hp) {
             // With single_sp a prefix is encoded over the whole vocabulary, so the table has no
             // use. The prompt still needs the language tokens, which is why the codes survive.
             EXPECT_TRUE(hp.single_sp);
             no_table(hp);
             EXPECT_EQ(hp.lang_token_codes, (Codes{"en", "de", "fr"}));
         }},
        {"a code without its token key is left out", {}, drop("stt.canary.special.lang.de_id"),
         [](const auto& hp) { EXPECT_EQ(hp.lang_token_codes, (Codes{"en", "fr"})); }},
        {"declared languages after the table's codes",
         {},
         [](auto& w) {
             // The table gives "en", "de" and "fr" first. Of the declared codes, "es" is new and
             // has a token key, "en" is already there, and "it" has no token key, so the list ends
             // as en, de, fr, es.
             w.set_arr_str("general.languages", {"es", "en", "it"});
             w.set_i32("stt.canary.special.lang.es_id", 3);
         },
         [](const auto& hp) {
             EXPECT_EQ(hp.lang_token_codes, (Codes{"en", "de", "fr", "es"}));
             EXPECT_EQ(hp.lang_token_ids.back(), 3);
         }},
        {"optional special id absent is -1", {}, drop("stt.canary.special.pnc_id"),
         [](const auto& hp) { EXPECT_EQ(hp.special.pnc, -1); }},
        {"negative optional id still means absent", {},
         [](auto& w) { w.set_i32("stt.canary.special.nospeech_id", -1); },
         [](const auto& hp) { EXPECT_EQ(hp.special.nospeech, -1); }},
        {"signed special ids", {}, [](auto& w) { w.set_i32("stt.canary.special.translate_id", 5); },
         [](const auto& hp) { EXPECT_EQ(hp.special.translate, 5); }},
        {"pre_ln false still loads", {}, [](auto& w) { w.set_bool("stt.canary.decoder.pre_ln", false); },
         [](const auto& hp) { EXPECT_FALSE(hp.pre_ln); }},
        {"bridge between different widths",
         with([](auto& g) {
             // The encoder stays 16 wide while the decoder becomes 32. The flag makes this legal;
             // the same widths without it are refused in the next test.
             g.encoder_decoder_proj = true;
             g.dec_d_model = 32;
         }),
         {},
         [](const auto& hp) {
             EXPECT_TRUE(hp.encoder_decoder_proj);
             EXPECT_EQ(hp.decoder.d_model, 32);
         }},
        {"translation pairs", with([](auto& g) { g.translation_pairs = {"en>de", "de>en"}; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.translation_pairs, (Codes{"en>de", "de>en"})); }},
        {"canary prompt format", with([](auto& g) { g.prompt_format = "canary"; }), {},
         [](const auto& hp) { EXPECT_EQ(hp.prompt_format, "canary"); }},
        // The mel band is not Canary's to check.
        {"inverted mel band", with([](auto& g) { g.frontend.f_min = 9000.0f; }), {},
         [](const auto& hp) { EXPECT_FLOAT_EQ(hp.frontend.f_min, 9000.0f); }},
    };
    for (const auto& c : cases) {
        ca::CanaryHParams hp;
        const Outcome o = read(c.g, c.edit, hp);
        // Stops the whole test on a failed load, since check would otherwise read a record that
        // was not filled to the end.
        ASSERT_EQ(o.status, RAVLIN_OK) << c.what << ": " << o.error;
        c.check(hp);
    }
}

// Runs faulty key sets through the hyperparameter reader. One status covers them all, so the
// message is what shows which check fired; it is compared in full, and rewording one in the reader
// means changing it here.
TEST(CanaryHParams, EveryRefusalIsALoadErrorWithItsLine) {
    struct Case {
        fx::CanaryGeometry g;
        Edit edit;
        std::string line;
    };
    // With V tokens the valid ids run from 0 to V - 1, so V itself is the smallest id to be
    // refused for its size and V + 5 lies further out.
    const int32_t V = fx::canary_vocab(fx::CanaryGeometry::tiny()).vocab.size();
    const std::string v = std::to_string(V);
    // Ids meet two bounds below: a fixed one, 1048575, that does not depend on the file, and the
    // file's own vocabulary. V passes the first and fails the second, while 4294967295 fails the
    // first and is reported under a different message.
    const std::vector<Case> cases = {
        // Key readers.
        {{}, drop("stt.canary.encoder.subsampling_factor"),
         "canary: required KV \"stt.canary.encoder.subsampling_factor\" missing or wrong type"},
        {{}, retype("stt.canary.encoder.use_bias"), "canary: optional KV \"stt.canary.encoder.use_bias\" has wrong type"},
        {{}, drop("stt.canary.decoder.vocab_size"),
         "canary: required KV \"stt.canary.decoder.vocab_size\" missing or wrong type"},
        {{}, retype("stt.canary.decoder.max_position"),
         "canary: required KV \"stt.canary.decoder.max_position\" missing or wrong type"},
        {{}, retype("stt.canary.decoder.encoder_decoder_proj"),
         "canary: optional KV \"stt.canary.decoder.encoder_decoder_proj\" has wrong type"},
        {{}, set_u32("stt.canary.decoder.learn_positional_encodings", 1),
         "canary: optional KV \"stt.canary.decoder.learn_positional_encodings\" has wrong type"},
        {{}, drop("stt.canary.tokenizer.prompt_format"),
         "canary: required KV \"stt.canary.tokenizer.prompt_format\" missing or wrong type"},
        {{}, retype("stt.canary.tokenizer.single_sp"),
         "canary: optional KV \"stt.canary.tokenizer.single_sp\" has wrong type"},
        {{}, drop("stt.canary.special.pad_id"), "canary: required special-token KV missing: stt.canary.special.pad_id"},
        {{}, retype("stt.canary.special.startoftranscript_id"),
         "canary: special-token KV stt.canary.special.startoftranscript_id has wrong type"},
        {{}, retype("stt.canary.special.translate_id"),
         "canary: optional special-token KV stt.canary.special.translate_id has wrong type"},
        {{}, retype("stt.canary.special.lang.de_id"), "canary: stt.canary.special.lang.de_id wrong type"},
        {with([](auto& g) { g.translation_pairs = {"en>de"}; }), retype("stt.translation.pairs"),
         "canary: stt.translation.pairs wrong type"},
        {{}, drop("stt.frontend.pre_emphasis"), "canary: required KV \"stt.frontend.pre_emphasis\" missing or wrong type"},
        // 1-5: geometry.
        {with([](auto& g) { g.encoder.d_ff = 0; }), {}, "canary: encoder hparams must be positive"},
        {with([](auto& g) { g.encoder.n_heads = 3; }), {}, "canary: encoder d_model (16) not divisible by n_heads (3)"},
        {{}, set_u32("stt.canary.decoder.vocab_size", 0),
         "canary: decoder hparams must be positive"},
        {with([](auto& g) { g.dec_layers = 0; }), {}, "canary: decoder hparams must be positive"},
        {with([](auto& g) {
             // Width 15 with 2 heads leaves a remainder of 1. The bridge is switched on so that 15
             // against the encoder's 16 is allowed and the head check is the one left to fail.
             g.encoder_decoder_proj = true;
             g.dec_d_model = 15;
         }),
         {}, "canary: decoder d_model (15) not divisible by n_heads (2)"},
        {with([](auto& g) { g.activation = "tanh"; }), {},
         "canary: unsupported decoder activation \"tanh\" (only relu, silu, swish are implemented)"},
        // Without a bridge the encoder width must be the decoder's.
        {with([](auto& g) { g.dec_d_model = 32; }), {},
         "canary: encoder d_model (16) != decoder d_model (32) and no encoder_decoder_proj bridge"},
        // Front-end sizes, as Cohere checks them.
        {with([](auto& g) { g.frontend.n_fft = 0; }), {}, "canary: frontend dimensions must be positive"},
        {with([](auto& g) { g.frontend.hop_length = 0; }), {}, "canary: frontend dimensions must be positive"},
        {with([](auto& g) { g.frontend.num_mels = 0; }), {}, "canary: frontend dimensions must be positive"},
        {with([](auto& g) { g.frontend.win_length = 1024; }), {}, "canary: frontend win_length (1024) > n_fft (512)"},
        // 6-11: strings, FFT size, prompt format.
        {with([](auto& g) { g.frontend.type = "fbank"; }), {}, "canary: unsupported frontend type \"fbank\" (only \"mel\")"},
        {with([](auto& g) { g.frontend.window = "hann_periodic"; }), {},
         "canary: unsupported frontend window \"hann_periodic\" (only \"hann\")"},
        {with([](auto& g) { g.frontend.normalize = "none"; }), {}, "canary: unsupported frontend normalize \"none\""},
        {with([](auto& g) { g.frontend.n_fft = 400; }), {}, "canary: frontend n_fft (400) must be a power of 2"},
        {with([](auto& g) { g.frontend.pad_mode = "edge"; }), {}, "canary: unsupported frontend pad_mode \"edge\""},
        {with([](auto& g) { g.prompt_format = "canary3"; }), {},
         "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
        // Ids the embedding cannot hold.
        {{}, set_u32("stt.canary.special.nospeech_id", static_cast<uint32_t>(V)),
         "canary: special-token KV stt.canary.special.nospeech_id (" + v + ") is outside the " + v +
             "-token vocabulary"},
        {{}, set_u32("stt.canary.special.pad_id", static_cast<uint32_t>(V + 5)),
         "canary: special-token KV stt.canary.special.pad_id (" + std::to_string(V + 5) + ") is outside the " + v +
             "-token vocabulary"},
        {{}, set_u32("stt.canary.special.lang.fr_id", static_cast<uint32_t>(V)),
         "canary: language-token KV stt.canary.special.lang.fr_id (" + v + ") is outside the " + v +
             "-token vocabulary"},
        // Values no model has, refused as stored with the bound they pass: an
        // unsigned id is not -1 (no id).
        {{}, set_u32("stt.canary.special.nospeech_id", 0xFFFFFFFFu),
         "canary: KV stt.canary.special.nospeech_id = 4294967295 lies outside [-1, 1048575] (the vocabulary "
         "ceiling)"},
        {{}, set_u32("stt.canary.decoder.vocab_size", 0x80000000u),
         "canary: KV stt.canary.decoder.vocab_size = 2147483648 lies outside [0, 1048576] (the vocabulary ceiling)"},
        {{}, set_u32("stt.canary.decoder.n_layers", 0xFFFFFFFFu),
         "canary: KV stt.canary.decoder.n_layers = 4294967295 lies outside [0, 256] (the layer ceiling)"},
        {{}, ravlin::test_seams::set_i32s("stt.canary.tokenizer.lang_sizes", {-1, 4, 4, 4}),
         "canary: KV stt.canary.tokenizer.lang_sizes[0] = -1 lies outside [0, 1048576] (the vocabulary ceiling)"},
        // A context or a positional limit that would refuse every clip.
        {with([](auto& g) { g.max_position = 10; }), {},
         "canary: stt.canary.decoder.max_position = 10 leaves no room after the 9-token decoder prompt"},
        {with([](auto& g) {
             // The shorter format needs 5 tokens, so 6 positions would leave one, and that is
             // still refused. The case above is the same step for canary2: 10 positions less 9
             // tokens.
             g.prompt_format = "canary";
             g.max_position = 6;
         }),
         {}, "canary: stt.canary.decoder.max_position = 6 leaves no room after the 5-token decoder prompt"},
        {with([](auto& g) { g.encoder.pos_emb_max_len = 12; }), {},
         "canary: stt.canary.encoder.pos_emb_max_len = 12 holds 960 ms of audio, less than one second"},
        // In order: the activation before the front end.
        {with([](auto& g) {
             // Two faults at once: n_fft 0 alone gives the message about front-end dimensions, so
             // seeing the activation named pins the order of the checks.
             g.activation = "gelu";
             g.frontend.n_fft = 0;
         }),
         {}, "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
    };
    for (const auto& c : cases) {
        ca::CanaryHParams hp;
        const Outcome o = read(c.g, c.edit, hp);
        EXPECT_EQ(o.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        EXPECT_EQ(o.error, c.line);
    }
}

// Follows the tiny file through the header reader, which fills a model, a tokenizer and the
// hyperparameters in one call. The literals hold for the tiny geometry and have to change with it.
TEST(CanaryHeader, FillsTheModelDescription) {
    const fx::CanaryGeometry g = fx::CanaryGeometry::tiny();
    const fx::CanaryVocab cv = fx::canary_vocab(g);
    const auto h = header(g);
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "canary");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.supports_translate, 1);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_TRUE(has_bit(m, 3));
    EXPECT_TRUE(has_bit(m, RAVLIN_FEATURE_PNC));
    EXPECT_TRUE(has_bit(m, RAVLIN_FEATURE_TRANSCRIPT_PREFIX));
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_TRUE(m.context_limited);
    EXPECT_TRUE(m.fixed_max_audio);
    EXPECT_EQ(m.max_context, 64);
    EXPECT_EQ(m.prompt_tokens, 0);
    EXPECT_EQ(m.reserve_tokens, 512);
    // The same 80 ms step explains the refusal of a pos_emb_max_len of 12 above: 12 times 80 is
    // 960 ms, short of a second.
    EXPECT_DOUBLE_EQ(m.ms_per_context_token, 80.0);
    EXPECT_EQ(m.kv_values_per_token, 2 * 16 * 1);
    // Compared by piece, since in this file end of text closes a sequence. The start id next to it
    // is -1, the mark for no id.
    EXPECT_EQ(h->hp.eos_id, cv.vocab.id("<|endoftext|>"));
    EXPECT_EQ(h->hp.bos_id, -1);
    EXPECT_EQ(m.languages(), (std::vector<std::string>{"en", "de", "fr"}));

    // The file's capability keys land over the invariants.
    const auto no_translate = header(g, [](auto& w) { w.set_bool("stt.capability.translate", false); });
    ASSERT_EQ(no_translate->outcome.status, RAVLIN_OK);
    EXPECT_EQ(no_translate->model.caps.supports_translate, 0);
}

// Pins when the model claims to accept a transcript prefix: the format must be canary2, and there
// must be either a sub-vocabulary table or a single vocabulary. With neither,
// encode_canary2_prefix would refuse any non-empty prefix, so the feature would promise what a run
// cannot do.
TEST(CanaryHeader, TranscriptPrefixFeature) {
    struct Case {
        const char* what;
        fx::CanaryGeometry g;
        Edit edit;
        bool prefix;
    };
    const std::vector<Case> cases = {
        {"canary2 with a sub-vocabulary table", {}, {}, true},
        {"canary2 with one vocabulary", with([](auto& g) { g.single_sp = true; }), {}, true},
        {"canary2 whose table was dropped", {}, shorten("stt.canary.tokenizer.lang_offsets"), false},
        {"canary format", with([](auto& g) { g.prompt_format = "canary"; }), {}, false},
        {"canary format with one vocabulary",
         with([](auto& g) {
             g.prompt_format = "canary";
             g.single_sp = true;
         }),
         {}, false},
    };
    for (const auto& c : cases) {
        const auto h = header(c.g, c.edit);
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << c.what;
        EXPECT_EQ(has_bit(h->model, RAVLIN_FEATURE_TRANSCRIPT_PREFIX), c.prefix) << c.what;
    }
    // A bit the model held before is cleared too.
    Header<ca::CanaryHParams> stale;
    // Sets all 64 bits beforehand. A reader that sets the bit when it applies but never clears it
    // could pass the table above and would fail here.
    stale.model.features = ~uint64_t{0};
    // Goes around the header helper, which hands back a model it made itself and gives no chance
    // to fill in stale bits.
    KeyFile f(family.keys(with([](auto& g) { g.prompt_format = "canary"; })), {});
    ASSERT_EQ(ca::read_canary_header(f.loader, stale.model, stale.tok, stale.hp), RAVLIN_OK);
    EXPECT_FALSE(has_bit(stale.model, RAVLIN_FEATURE_TRANSCRIPT_PREFIX));
}

// Checks where the end-of-sequence id comes from and that it fits the vocabulary. The tokenizer's
// own id has priority, the end-of-text special is the fallback, and a file with neither is
// refused.
TEST(CanaryHeader, EndOfSequenceAndVocabulary) {
    const fx::CanaryGeometry g = fx::CanaryGeometry::tiny();
    const fx::CanaryVocab cv = fx::canary_vocab(g);
    const int32_t V = cv.vocab.size();

    // Without the tokenizer's id the end-of-text special ends a sequence.
    const auto fallback = header(with([](auto& g) { g.eos = false; }));
    ASSERT_EQ(fallback->outcome.status, RAVLIN_OK) << fallback->outcome.error;
    EXPECT_EQ(fallback->hp.eos_id, cv.vocab.id("<|endoftext|>"));
    // Gives the tokenizer an id of its own while the end-of-text special is still in the file, so
    // both sources are there and the tokenizer's has to win.
    const auto own = header(g, set_u32("tokenizer.ggml.eos_token_id", 1));
    ASSERT_EQ(own->outcome.status, RAVLIN_OK);
    EXPECT_EQ(own->hp.eos_id, 1);

    struct Case {
        fx::CanaryGeometry g;
        Edit edit;
        std::string line;
    };
    // Three ways to fail: a declared size of V + 24 against the V pieces present; no tokenizer id
    // together with an end-of-text id of -1, which counts as absent; and an end-of-sequence id of
    // V, one past the last piece.
    const std::vector<Case> cases = {
        {with([V](auto& g) { g.vocab_size = V + 24; }), {},
         "canary: tokenizer vocab (" + std::to_string(V) + ") != stt.canary.decoder.vocab_size (" +
             std::to_string(V + 24) + ")"},
        {with([](auto& g) { g.eos = false; }), [](auto& w) { w.set_i32("stt.canary.special.endoftext_id", -1); },
         "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id \xE2\x80\x94 regenerate "
         "GGUF"},
        {{}, set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(V)),
         "canary: eos_token_id " + std::to_string(V) + " is outside the " + std::to_string(V) + "-token vocabulary"},
    };
    for (const auto& c : cases) {
        const auto h = header(c.g, c.edit);
        EXPECT_EQ(h->outcome.status, RAVLIN_ERR_GGUF_LOAD) << c.line;
        EXPECT_EQ(h->outcome.error, c.line);
    }
}
