/*
 * Checks the hyper-parameter reader, the model header load and the front-end factory against small
 * GGUF key sets. The fixture writes a valid set of keys for a geometry, a test changes the
 * geometry or edits single keys, and the helpers below run the reader on the result. Accepted
 * files are compared field by field, and refused ones by status and exact message. The expected
 * numbers follow from the fixture's default geometry, so changing that geometry means changing
 * them too.
 */
#include <gtest/gtest.h>

#include <memory>

#include "arch/sensevoice/sensevoice.h"
#include "core/model.h"
#include "core/seams/key_file.h"
#include "fixtures/sensevoice_fixture.h"
#include "tokenizer/tokenizer.h"

namespace fx = ravlin::fixtures;
namespace sv = ravlin::sensevoice;
namespace ts = ravlin::test_seams;

namespace {

// Prefix of the family's own keys. The front-end keys in the cases below sit under "stt.frontend."
// and are written out without it.
const std::string P = "stt.sensevoice.";

// The geometry is captured by value, so the returned writer stays usable after the caller's
// temporary is gone.
ts::KeyWrite keys(const fx::SenseVoiceGeometry& g = {}) {
    return [g](fx::GgufWriter& w) { fx::sensevoice_gguf_keys(w, g); };
}

// hp is filled through the captured reference while the key file is open; the returned record
// carries the status and the logged errors. The empty second argument means that no edit is
// applied on top of the keys.
ts::KeyRead read(const ts::KeyWrite& write, sv::SenseVoiceHParams& hp) {
    return ts::read_keys(write, {}, [&](const ravlin::Loader& l) { return sv::read_sensevoice_hparams(l.gguf, hp); });
}

// Starts from the default geometry, so a case spells out only what differs from it.
fx::SenseVoiceGeometry with(const std::function<void(fx::SenseVoiceGeometry&)>& change) {
    fx::SenseVoiceGeometry g;
    change(g);
    return g;
}

using Header = ts::HeaderRead<sv::SenseVoiceHParams, ravlin::Tokenizer>;
// Loads a whole header, with edit applied over the base keys. The adapter swaps the last two
// arguments, since the seam hands over hp before the tokenizer and read_model_header takes them
// the other way round.
std::unique_ptr<Header> header(const ts::KeyWrite& write, const ts::KeyWrite& edit = {}) {
    return ts::read_header<sv::SenseVoiceHParams, ravlin::Tokenizer>(
        write, edit, [](const ravlin::Loader& l, ravlin_model& m, sv::SenseVoiceHParams& hp, ravlin::Tokenizer& tok) {
            return sv::read_model_header(l, m, tok, hp);
        });
}

}  // namespace

TEST(SenseVoiceHParams, ReadsEveryKey) {
    sv::SenseVoiceHParams hp;
    const ts::KeyRead r = read(keys(), hp);
    // On failure the last logged error is printed, which names the key at fault; the empty check
    // keeps back() from being called on an empty list.
    ASSERT_EQ(r.status, RAVLIN_OK) << (r.errors.empty() ? "" : r.errors.back());
    EXPECT_EQ(hp.enc.n_blocks, 3);
    EXPECT_EQ(hp.enc.tp_blocks, 1);
    EXPECT_EQ(hp.enc.d_model, 16);
    EXPECT_EQ(hp.enc.d_input, 56);
    EXPECT_EQ(hp.enc.n_heads, 2);
    EXPECT_EQ(hp.enc.d_ff, 32);
    EXPECT_EQ(hp.enc.kernel_size, 5);
    EXPECT_EQ(hp.enc.attention_type, "sanm");
    // The row numbers differ from one another, so two swapped entries in the table of special rows
    // would show up here.
    EXPECT_EQ(hp.lang_auto, 0);
    EXPECT_EQ(hp.lang_zh, 3);
    EXPECT_EQ(hp.lang_en, 4);
    EXPECT_EQ(hp.lang_yue, 7);
    EXPECT_EQ(hp.lang_ja, 11);
    EXPECT_EQ(hp.lang_ko, 12);
    EXPECT_EQ(hp.lang_nospeech, 13);
    EXPECT_EQ(hp.withitn, 14);
    EXPECT_EQ(hp.woitn, 15);
    EXPECT_EQ(hp.fe.type, "kaldi_fbank_lfr");
    EXPECT_EQ(hp.fe.num_mels, 8);
    EXPECT_EQ(hp.fe.sample_rate, 16000);
    EXPECT_EQ(hp.fe.n_fft, 512);
    EXPECT_EQ(hp.fe.win_length, 400);
    EXPECT_EQ(hp.fe.hop_length, 160);
    EXPECT_EQ(hp.fe.lfr_m, 7);
    EXPECT_EQ(hp.fe.lfr_n, 6);
    EXPECT_EQ(hp.vocab_size, 0);  // the header load's to set

    // A null context is an argument error and not a load error, and it is answered before any key
    // is read.
    EXPECT_EQ(sv::read_sensevoice_hparams(nullptr, hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Each case changes the default geometry in one respect and checks only the fields that the change
// reaches.
TEST(SenseVoiceHParams, AcceptedForms) {
    struct Case {
        const char* what;
        fx::SenseVoiceGeometry g;
        std::function<void(const sv::SenseVoiceHParams&)> check;
    };
    const std::vector<Case> cases = {
        {"stored-only flags absent are true", with([](auto& g) {
             // The geometry says false for all three flags while the optional keys are left out,
             // so the true values expected below can only be the reader's defaults.
             g.optional_keys = false;
             g.encoder.normalize_before = false;
             g.frontend.upscale_samples = false;
             g.frontend.snip_edges = false;
         }),
         [](const auto& hp) {
             EXPECT_TRUE(hp.enc.normalize_before);
             EXPECT_TRUE(hp.fe.upscale_samples);
             EXPECT_TRUE(hp.fe.snip_edges);
         }},
        {"flags as written", with([](auto& g) { g.frontend.upscale_samples = false; }),
         [](const auto& hp) { EXPECT_FALSE(hp.fe.upscale_samples); }},
        {"no second stack", with([](auto& g) { g.encoder.tp_blocks = 0; }),
         [](const auto& hp) { EXPECT_EQ(hp.enc.tp_blocks, 0); }},
        {"kernel 11", with([](auto& g) { g.encoder.kernel_size = 11; }),
         [](const auto& hp) { EXPECT_EQ(hp.enc.kernel_size, 11); }},
        {"the published geometry", fx::SenseVoiceGeometry::small(),
         [](const auto& hp) {
             EXPECT_EQ(hp.enc.d_input, 560);
             EXPECT_EQ(hp.fe.num_mels, 80);
         }},
        {"every row 15 and row 0", with([](auto& g) {
             // Uses both ends of the allowed range 0 to 15, which shows that the bounds are
             // inclusive.
             g.lang_auto = 15;
             g.woitn = 0;
         }),
         [](const auto& hp) {
             EXPECT_EQ(hp.lang_auto, 15);
             EXPECT_EQ(hp.woitn, 0);
         }},
    };
    for (const Case& c : cases) {
        // A fresh hp for each case keeps a value read by an earlier case from satisfying a later
        // one.
        sv::SenseVoiceHParams hp;
        const ts::KeyRead r = read(keys(c.g), hp);
        ASSERT_EQ(r.status, RAVLIN_OK) << c.what << ": " << (r.errors.empty() ? "" : r.errors.back());
        c.check(hp);
    }
}

// Status 4 with exactly one error line; where several things are wrong the
// first check in order speaks.
TEST(SenseVoiceHParams, EveryRefusalIsALoadErrorWithItsMessage) {
    const auto u32 = ts::set_u32;
    const auto str = ts::set_str;
    const auto drop = ts::drop;
    const auto retype = ts::retype;
    // Builds the shared encoder message for the two values that the cases vary; the rest are the
    // fixture's defaults. The text ends with the kernel rule whichever value is at fault: with
    // n_blocks 1 the kernel is a valid 5 and the same words appear.
    const auto invalid_with = [](int n_blocks, int kernel) {
        return "sensevoice: encoder hparams invalid (n_blocks=" + std::to_string(n_blocks) +
               " tp_blocks=1 d_model=16 d_input=56 n_heads=2 d_ff=32 kernel=" + std::to_string(kernel) +
               " \xE2\x80\x94 kernel must be positive and odd)";
    };
    // Each entry pairs one edit of the valid keys with the exact message expected. An edit may
    // combine two faults, which pins down the order in which they are found.
    const std::vector<ts::Refusal> cases = {
        // Key readers, in reading order.
        {drop(P + "encoder.n_blocks"),
         "sensevoice: required KV \"stt.sensevoice.encoder.n_blocks\" missing or wrong type"},
        {retype(P + "encoder.attention_type"),
         "sensevoice: required KV \"stt.sensevoice.encoder.attention_type\" missing or wrong type"},
        {retype(P + "encoder.normalize_before"),
         "sensevoice: optional KV \"stt.sensevoice.encoder.normalize_before\" has wrong type"},
        {drop(P + "special.woitn"), "sensevoice: required KV \"stt.sensevoice.special.woitn\" missing or wrong type"},
        {retype("stt.frontend.dither"), "sensevoice: required KV \"stt.frontend.dither\" missing or wrong type"},
        {retype("stt.frontend.snip_edges"), "sensevoice: optional KV \"stt.frontend.snip_edges\" has wrong type"},
        {drop("stt.frontend.lfr_n"), "sensevoice: required KV \"stt.frontend.lfr_n\" missing or wrong type"},
        // A key error ends the read before any check.
        {[&](fx::GgufWriter& w) {
             // Both faults are needed here: the missing type key must be reported although
             // n_blocks = 1 would fail the encoder check on its own.
             u32(P + "encoder.n_blocks", 1)(w);
             drop("stt.frontend.type")(w);
         },
         "sensevoice: required KV \"stt.frontend.type\" missing or wrong type"},
        // The checks, in order.
        {u32(P + "encoder.n_blocks", 1), invalid_with(1, 5)},
        {u32(P + "encoder.kernel_size", 4), invalid_with(3, 4)},
        {u32(P + "encoder.kernel_size", 0), invalid_with(3, 0)},
        {u32(P + "encoder.d_ff", 0),
         "sensevoice: encoder hparams invalid (n_blocks=3 tp_blocks=1 d_model=16 d_input=56 n_heads=2 d_ff=0 "
         "kernel=5 \xE2\x80\x94 kernel must be positive and odd)"},
        {u32(P + "encoder.n_heads", 3), "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
        {u32("stt.frontend.hop_length", 0), "sensevoice: frontend dimensions must be positive"},
        {u32("stt.frontend.n_fft", 0), "sensevoice: frontend dimensions must be positive"},
        {u32("stt.frontend.lfr_m", 6), "sensevoice: encoder d_input (56) must equal num_mels (8) \xC3\x97 lfr_m (6) = 48"},
        {str(P + "encoder.attention_type", "SANM"),
         "sensevoice: unsupported attention type \"SANM\" (only \"sanm\" is implemented)"},
        {str("stt.frontend.type", "mel"),
         "sensevoice: unsupported frontend type \"mel\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {str("stt.frontend.window", "Hamming"),
         "sensevoice: unsupported frontend window \"Hamming\" (only \"hamming\" is implemented)"},
        {str("stt.frontend.normalize", "none"),
         "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
        {str("stt.frontend.fbank_style", "kaldi"),
         "sensevoice: unsupported fbank_style \"kaldi\" (only \"kaldi_htk\" is implemented)"},
        // Query rows outside the 16-row embedding, as stored, before any check.
        {u32(P + "special.woitn", 16),
         "sensevoice: KV stt.sensevoice.special.woitn = 16 lies outside [0, 15] (the 16-row query embedding)"},
        {u32(P + "special.lang_en", 0xFFFFFFFFu),
         "sensevoice: KV stt.sensevoice.special.lang_en = 4294967295 lies outside [0, 15] (the 16-row query "
         "embedding)"},
        {[&](fx::GgufWriter& w) {
             // The window would be refused by a later check, but the row bound is tested during
             // reading and so speaks first.
             u32(P + "special.lang_zh", 40)(w);
             str("stt.frontend.window", "hann")(w);
         },
         "sensevoice: KV stt.sensevoice.special.lang_zh = 40 lies outside [0, 15] (the 16-row query embedding)"},
        // First failing check wins.
        {[&](fx::GgufWriter& w) {
             // The style fault is written first, yet the head count is reported: the order of the
             // checks counts, not the order of the edits. 16 is not divisible by 3, and the
             // encoder check runs before the one for the style.
             str("stt.frontend.fbank_style", "kaldi")(w);
             u32(P + "encoder.n_heads", 3)(w);
         },
         "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
    };
    // hp is local to the callback, so nothing carries over from one refused file to the next.
    ts::expect_refusals(keys(), cases, [](const ravlin::Loader& l) {
        sv::SenseVoiceHParams hp;
        return sv::read_sensevoice_hparams(l.gguf, hp);
    });
    // The published model's own d_input check.
    fx::SenseVoiceGeometry g = fx::SenseVoiceGeometry::small();
    // Repeats the width check at full size, where 80 mels x 6 frames = 480 cannot fill an input of
    // 560; the stored factor of 7 does.
    ts::expect_refusals(keys(g), {{u32("stt.frontend.lfr_m", 6),
                                   "sensevoice: encoder d_input (560) must equal num_mels (80) \xC3\x97 lfr_m (6) = "
                                   "480"}},
                        [](const ravlin::Loader& l) {
                            sv::SenseVoiceHParams hp;
                            return sv::read_sensevoice_hparams(l.gguf, hp);
                        });
}

// Covers what the header adds to the hyper-parameters: variant, capabilities, languages and
// vocabulary size, first from the plain keys and then with the file's own values.
TEST(SenseVoiceHParams, ModelHeader) {
    auto h = header(keys());
    ASSERT_EQ(h->status, RAVLIN_OK);
    const ravlin_model& m = h->model;
    EXPECT_EQ(m.variant, "sensevoice-small");
    EXPECT_TRUE(m.backend_name.empty());
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.supports_translate, 0);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    // The limit is set by the header load itself, after the keys have been read.
    EXPECT_EQ(m.caps.max_audio_ms, 30000);
    // Compares the whole mask, so a feature bit that is set by mistake fails the test as well as
    // one that is lost.
    EXPECT_EQ(m.features, (uint64_t{1} << 3) | (uint64_t{1} << RAVLIN_FEATURE_ITN));
    // The alias is kept apart from the language list, which is empty here because the keys name no
    // languages.
    EXPECT_EQ(m.language_aliases(), std::vector<std::string>{"auto"});
    EXPECT_TRUE(m.languages().empty());
    // The size is compared with the fixture's vocabulary and then with the loaded tokenizer, so a
    // piece lost in loading would be noticed.
    EXPECT_EQ(h->hp.vocab_size, fx::sensevoice_vocab().size());
    EXPECT_EQ(h->hp.vocab_size, static_cast<int32_t>(h->extra.pieces.size()));

    // The file's variant, capability flags and languages.
    h = header(keys(), [](fx::GgufWriter& w) {
        w.set_str("stt.variant", "sensevoice-large");
        w.set_bool("stt.capability.lang_detect", true);
        w.set_bool("stt.capability.translate", true);
        w.set_arr_str("general.languages", {"zh", "en"});
    });
    ASSERT_EQ(h->status, RAVLIN_OK);
    EXPECT_EQ(h->model.variant, "sensevoice-large");
    EXPECT_EQ(h->model.caps.supports_lang_detect, 1);
    EXPECT_EQ(h->model.caps.supports_translate, 1);
    EXPECT_EQ(h->model.languages(), (std::vector<std::string>{"zh", "en"}));
    // "auto" is accepted through the alias although the list holds just zh and en; "fr" is in
    // neither and is refused.
    EXPECT_TRUE(h->model.accepts_language("auto"));
    EXPECT_FALSE(h->model.accepts_language("fr"));

    // Refusals end the header with the reader's status.
    h = header(keys(), [](fx::GgufWriter& w) { w.set_u32("stt.sensevoice.encoder.n_heads", 3); });
    EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
    // The flag was written as a bool above; the same key stored as an integer is refused instead
    // of being converted.
    h = header(keys(), [](fx::GgufWriter& w) { w.set_u32("stt.capability.translate", 1); });
    EXPECT_EQ(h->status, RAVLIN_ERR_GGUF_LOAD);
    // A tokenizer kind that is not supported has a status of its own, and the header must pass it
    // on without turning it into a load error.
    h = header(keys(), [](fx::GgufWriter& w) { w.set_str("tokenizer.ggml.model", "nonesuch"); });
    EXPECT_EQ(h->status, RAVLIN_ERR_NOT_IMPLEMENTED);
}

TEST(SenseVoiceHParams, FrontEndFromTheKeys) {
    sv::SenseVoiceHParams hp;
    ASSERT_EQ(read(keys(), hp).status, RAVLIN_OK);
    // The tables need one entry for each value of a stacked row: 8 mels x 7 frames = 56.
    const std::vector<float> shift(56, -1.0f), scale(56, 0.5f);
    std::unique_ptr<ravlin::KaldiFbankFrontend> fe;
    ASSERT_EQ(sv::make_frontend(hp, shift, scale, fe), RAVLIN_OK);
    ASSERT_TRUE(fe);
    const ravlin::KaldiFbankParams& p = fe->params();
    EXPECT_EQ(p.num_mels, 8);
    EXPECT_EQ(p.win_length, 400);
    EXPECT_EQ(p.hop_length, 160);
    EXPECT_EQ(p.lfr_m, 7);
    EXPECT_EQ(p.lfr_n, 6);
    EXPECT_EQ(p.feat_dim, 56);
    EXPECT_TRUE(p.upscale_samples);
    EXPECT_TRUE(p.apply_cmvn);
    // The tables must arrive unchanged and in their own places; the distinct fill values -1 and
    // 0.5 would expose a swap.
    EXPECT_EQ(p.cmvn_shift, shift);
    EXPECT_EQ(p.cmvn_scale, scale);
    // One second: 98 frames, 17 stacked rows of (x + shift) x scale.
    std::vector<float> pcm(16000, 0.0f), out;
    // A window of 400 moved by 160 fits 1 + (16000 - 400) / 160 = 98 times, rounded down. Taking a
    // stacked row every 6 frames gives 98 / 6, rounded up, which is 17.
    EXPECT_EQ(fe->compute(pcm.data(), pcm.size(), out), 17);

    // CMVN tables of the wrong length are refused, not run.
    std::vector<std::string> errors;
    // The scale table is still right, so the refusal can only come from the shift table, which is
    // one entry short of 56.
    EXPECT_EQ(ts::logged([&] { return sv::make_frontend(hp, std::vector<float>(55), scale, fe); }, errors),
              RAVLIN_ERR_GGUF_LOAD);
    // fe held the working front end from above, so a refused build also clears the output and does
    // not leave the old object in place.
    EXPECT_FALSE(fe);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches only at the start of the string, so the rest of the message
    // stays free to change.
    EXPECT_EQ(errors[0].rfind("sensevoice: front-end settings refused (KaldiFbankFrontend: CMVN shift has 55", 0),
              0u);
}
