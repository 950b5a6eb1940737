/*
 * Checks which headers the loader accepts, what it reads from them and how it refuses the rest. A
 * geometry describes a tiny valid model, a case changes a few of its values or edits the written
 * keys, and the loader runs on the outcome. Accepted cases inspect the hyper-parameters and the
 * model; refused ones compare the status and the whole message. Several cases carry more than one
 * fault to pin down the order in which the loader looks at things.
 */
#include <gtest/gtest.h>

#include <functional>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "encdec/encdec_test_support.h"
#include "fixtures/granite5_ctc_fixture.h"

namespace fx = ravlin::fixtures;
namespace g5 = ravlin::granite5_ctc;
using namespace ravlin::encdec::test;

namespace {

// Ties the key writer to the two readers under test, so the cases below deal with geometries and
// edits, not with files.
const Family<fx::Granite5CtcGeometry, g5::Granite5CtcHParams> family{
    fx::granite5_ctc_gguf_keys, g5::read_granite5_ctc_hparams, g5::read_granite5_ctc_header};

// Starts from the default geometry and applies the change, so a case spells out just what differs
// from the valid model.
fx::Granite5CtcGeometry with(const std::function<void(fx::Granite5CtcGeometry&)>& f) { return family.with(f); }

const std::string E = "stt.granite5_ctc.encoder.";

// Captures by value, because the edit runs long after the arguments of this call are gone.
Edit set_u32(const std::string& key, uint32_t v) {
    return [key, v](fx::GgufWriter& w) { w.set_u32(key, v); };
}
Edit set_str(const std::string& key, const std::string& v) {
    return [key, v](fx::GgufWriter& w) { w.set_str(key, v); };
}

}  // namespace

TEST(Granite5CtcHeader, ReadsTheTinyModel) {
    const auto h = family.header({});
    // Asserted first: the fields below mean nothing after a failed load, and the error text shows
    // why it failed.
    ASSERT_EQ(h->outcome.status, RAVLIN_OK) << h->outcome.error;
    const g5::Granite5CtcHParams& hp = h->hp;
    EXPECT_EQ(hp.n_layers, 4);
    EXPECT_EQ(hp.hidden, 16);
    EXPECT_EQ(hp.intermediate, 32);
    EXPECT_EQ(hp.input_dim, 64);  // 16 mels, deltas, 2 frames
    // The output layer has one class per vocabulary piece, and the blank, id 0, is among them.
    EXPECT_EQ(hp.output_dim, fx::granite5_ctc_vocab().size());
    EXPECT_EQ(hp.context_size, 4);
    EXPECT_EQ(hp.max_pos_emb, 8);
    EXPECT_EQ(hp.self_cond_layer, 2);
    EXPECT_EQ(hp.subsample_layers, (std::vector<int32_t>{1, 3}));
    EXPECT_EQ(hp.blank_id, 0);
    EXPECT_EQ(hp.frontend_type, "mel");
    EXPECT_EQ(hp.sample_rate, 16000);
    EXPECT_EQ(hp.hop_length, 160);
    EXPECT_EQ(hp.window, "hann_periodic");
    EXPECT_EQ(hp.pad_mode, "reflect");
    EXPECT_EQ(hp.mel_norm, "htk");
    EXPECT_TRUE(hp.deltas);
    EXPECT_EQ(hp.stack_factor, 2);
    EXPECT_EQ(hp.delta_win_length, 3);
    EXPECT_FLOAT_EQ(hp.logmel_floor_db, -100.0f);

    const ravlin_model& m = h->model;
    // From here on the values come from the shared header reader and the family defaults, not from
    // the hyper-parameter keys.
    EXPECT_EQ(m.variant, "granite-speech-5.0-470m-turboctc");
    EXPECT_EQ(m.caps.sample_rate, 16000);
    EXPECT_EQ(m.caps.timestamp_granularity, RAVLIN_TIMESTAMPS_NONE);
    EXPECT_EQ(m.caps.supports_translate, 0);
    EXPECT_EQ(m.caps.max_audio_ms, 0);
    // Compared for equality, so a further feature bit would fail here too, not just a missing one.
    EXPECT_EQ(m.features, uint64_t{1} << 3);
    EXPECT_FALSE(m.context_limited);
    EXPECT_EQ(h->tok.pieces.size(), static_cast<size_t>(fx::granite5_ctc_vocab().size()));

    // Without a context there is nothing to read, and this counts as a bad argument, not as a load
    // error.
    EXPECT_EQ(g5::read_granite5_ctc_hparams(nullptr, h->hp), RAVLIN_ERR_INVALID_ARGUMENT);
}

// Headers that must load although they differ from the tiny model: optional keys left out, and
// values at the edge of their range.
TEST(Granite5CtcHeader, WhatTheKeysDecide) {
    struct Case {
        const char* what;
        fx::Granite5CtcGeometry g;
        Edit edit;
        std::function<void(const g5::Granite5CtcHParams&, const ravlin_model&)> check;
    };
    // The edges are chosen against 4 layers and a context of 4. Self-conditioning may sit at 0 or
    // 4, and max_pos_emb may go down to 3, the farthest distance between two frames of a block.
    const std::vector<Case> cases = {
        {"no subsampling list", with([](auto& g) { g.subsample_layers.clear(); }), {},
         [](const auto& hp, const auto&) { EXPECT_TRUE(hp.subsample_layers.empty()); }},
        {"the list is sorted, duplicates kept", with([](auto& g) { g.subsample_layers = {3, 1, 3}; }), {},
         [](const auto& hp, const auto&) { EXPECT_EQ(hp.subsample_layers, (std::vector<int32_t>{1, 3, 3})); }},
        {"self-conditioning off", with([](auto& g) { g.self_cond_layer = 0; }), {},
         [](const auto& hp, const auto&) { EXPECT_EQ(hp.self_cond_layer, 0); }},
        {"self-conditioning after the last block", with([](auto& g) { g.self_cond_layer = 4; }), {},
         [](const auto& hp, const auto&) { EXPECT_EQ(hp.self_cond_layer, 4); }},
        {"no deltas: two stacked mel frames", with([](auto& g) { g.deltas = false; }), {},
         [](const auto& hp, const auto&) {
             EXPECT_FALSE(hp.deltas);
             // The case does not set the width itself; the geometry follows the switch, 16 x 1 x 2
             // = 32. Had it stayed at 64, the width check would refuse the file.
             EXPECT_EQ(hp.input_dim, 32);
         }},
        {"deltas absent mean on", {}, drop("stt.frontend.deltas"),
         [](const auto& hp, const auto&) { EXPECT_TRUE(hp.deltas); }},
        {"optional front-end keys absent", with([](auto& g) { g.frontend.pad_mode.clear(); }),
         drop("stt.frontend.mel_norm"),
         [](const auto& hp, const auto&) {
             // The two keys go missing in different ways, one by an empty geometry field and one
             // by an edit; both must end in the loader's default.
             EXPECT_EQ(hp.pad_mode, "reflect");
             EXPECT_EQ(hp.mel_norm, "htk");
         }},
        {"max_pos_emb one below the block length", with([](auto& g) { g.max_pos_emb = 3; }), {},
         [](const auto& hp, const auto&) { EXPECT_EQ(hp.max_pos_emb, 3); }},
        {"a file's translation switch", {}, [](fx::GgufWriter& w) { w.set_bool("stt.capability.translate", true); },
         [](const auto&, const auto& m) { EXPECT_EQ(m.caps.supports_translate, 1); }},
        {"the file's variant", with([](auto& g) { g.variant = "granite-speech-5.0-x"; }), {},
         [](const auto& hp, const auto& m) {
             // The name is stored twice, by the header reader in the model and by the key reader
             // in hp, and the two must match.
             EXPECT_EQ(m.variant, "granite-speech-5.0-x");
             EXPECT_EQ(hp.variant, "granite-speech-5.0-x");
         }},
    };
    for (const Case& c : cases) {
        const auto h = family.header(c.g, c.edit);
        ASSERT_EQ(h->outcome.status, RAVLIN_OK) << c.what << ": " << h->outcome.error;
        // The status was asserted above, so a check may rely on a complete read.
        c.check(h->hp, h->model);
    }
}

// Covers the refusals in the order the loader makes them: missing or mistyped keys, values out of
// bounds, then the consistency checks. Messages are matched in full, so rewording one in the
// loader means changing it here as well.
TEST(Granite5CtcHeader, EveryRefusalIsALoadErrorWithItsMessage) {
    struct Case {
        fx::Granite5CtcGeometry g;
        Edit edit;
        std::string message;
    };
    // A changed geometry yields a file with a wrong value. Dropped keys, wrong types and values
    // the geometry cannot express, such as 4294967295, need an edit of the written keys.
    const std::vector<Case> cases = {
        {{}, drop(E + "n_layers"), "granite5_ctc: required KV \"stt.granite5_ctc.encoder.n_layers\" missing or wrong type"},
        {{}, retype(E + "self_cond_layer"),
         "granite5_ctc: required KV \"stt.granite5_ctc.encoder.self_cond_layer\" missing or wrong type"},
        {{}, drop("stt.granite5_ctc.blank_id"),
         "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
        // Present although nothing reads their values.
        {{}, drop("stt.frontend.type"), "granite5_ctc: required KV \"stt.frontend.type\" missing or wrong type"},
        {{}, drop("stt.frontend.dither"), "granite5_ctc: required KV \"stt.frontend.dither\" missing or wrong type"},
        {{}, retype("stt.frontend.logmel_floor_db"),
         "granite5_ctc: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type"},
        {{}, retype("stt.frontend.deltas"), "granite5_ctc: optional KV \"stt.frontend.deltas\" has wrong type"},
        {{}, retype("stt.frontend.pad_mode"), "granite5_ctc: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        {{}, [](fx::GgufWriter& w) { w.set_arr_u32(E + "subsample_layers", {1}); },
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {{}, retype(E + "subsample_layers"), "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {with([](auto& g) { g.subsample_layers = {1, 4}; }), {},
         "granite5_ctc: subsample_layers entry 4 out of range [0, 4)"},
        {with([](auto& g) { g.subsample_layers = {2, -1}; }), {},
         "granite5_ctc: KV stt.granite5_ctc.encoder.subsample_layers[1] = -1 lies outside [0, 256] (the layer "
         "ceiling)"},
        // Read as it is met: before the keys after it.
        {with([](auto& g) { g.subsample_layers = {9}; }), drop("stt.granite5_ctc.blank_id"),
         "granite5_ctc: subsample_layers entry 9 out of range [0, 4)"},
        // The checks, in order.
        {with([](auto& g) { g.frontend.normalize = "per_feature"; }), {},
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {with([](auto& g) { g.frontend.window = "hann"; }), {},
         "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {{}, set_str("stt.frontend.mel_norm", "slaney"),
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {with([](auto& g) {
             g.stack_factor = 3;
             // The width is pinned to the one that fits a stack of 2, so the stack factor is the
             // only thing wrong with this file.
             g.input_dim = 64;
         }),
         {}, "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {with([](auto& g) { g.delta_win_length = 5; }), {},
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3; the host delta kernel is the win_length=3 "
         "special case)"},
        {with([](auto& g) { g.input_dim = 32; }), {},
         "granite5_ctc: frontend produces 64 features (16 mel x 2 delta x 2 stack) but encoder.input_dim is 32"},
        {with([](auto& g) {
             g.deltas = false;
             // Pinned as well, or the width would follow the switch and fit: 16 x 1 x 2 = 32
             // features against 64.
             g.input_dim = 64;
         }),
         {}, "granite5_ctc: frontend produces 32 features (16 mel x 1 delta x 2 stack) but encoder.input_dim is 64"},
        {with([](auto& g) { g.conv_kernel = 4; }), {},
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {with([](auto& g) { g.context_size = 0; }), {}, "granite5_ctc: context_size must be positive, got 0"},
        {with([](auto& g) { g.self_cond_layer = 5; }), {}, "granite5_ctc: self_cond_layer 5 out of range [0, 4]"},
        {{}, set_u32(E + "self_cond_layer", 0xFFFFFFFFu),
         "granite5_ctc: KV stt.granite5_ctc.encoder.self_cond_layer = 4294967295 lies outside [0, 256] (the layer "
         "ceiling)"},
        // Position rows the table does not hold.
        {with([](auto& g) { g.max_pos_emb = 2; }), {},
         "granite5_ctc: max_pos_emb (2) < context_size - 1 (3): the block attention would read past the "
         "relative-position table"},
        // First failure wins.
        {with([](auto& g) {
             // Three faults at once. The window is checked before the kernel and the position
             // table, so it alone is reported.
             g.frontend.window = "hann";
             g.conv_kernel = 2;
             g.max_pos_emb = 0;
         }),
         {}, "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {with([](auto& g) {
             // Both values are bad; the context check stands before the self-conditioning one.
             // Swapping them in the loader would change this message.
             g.context_size = 0;
             g.self_cond_layer = 9;
         }),
         {}, "granite5_ctc: context_size must be positive, got 0"},
    };
    for (const Case& c : cases) {
        // A fresh object per case, so values from a previous read cannot hide a key that was not
        // read.
        g5::Granite5CtcHParams hp;
        const Outcome o = family.read(c.g, c.edit, hp);
        EXPECT_EQ(o.status, RAVLIN_ERR_GGUF_LOAD) << c.message;
        EXPECT_EQ(o.error, c.message);
    }
}
