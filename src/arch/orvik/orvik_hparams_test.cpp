/*
 * Drives read_hparams and read_host_tables against small GGUF models whose geometry, keys or
 * tensors each test alters. An edit changes a fixture, a helper writes it out and runs the reader
 * under a log capture, and the test compares the status, the error texts and the values read. The
 * hparams tests work on keys held in memory, while the host table tests go through a file on disk,
 * because those need tensor data as well. Expected messages are spelled out in full, so rewording
 * an error or moving a ceiling in the reader needs the same change here.
 */
#include "arch/orvik/orvik_hparams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/seams/test_files.h"
#include "fixtures/orvik_fixture.h"

namespace ravlin::orvik {
namespace {

using fixtures::GgufWriter;
using fixtures::OrvikFixture;
using fixtures::OrvikGeometry;
using test_seams::LogCapture;
using test_seams::TempDir;

// Outcome of one parse. The error texts are copies, so they outlast the log capture that supplied
// them.
struct Parsed {
    ravlin_status status;
    HParams hp;
    std::vector<std::string> errors;
};

// Runs the fixture's keys through read_hparams without touching the disk. The capture starts only
// after the keys are written, so the texts come from the reader and not from building the fixture.
Parsed parse(const OrvikFixture& f) {
    GgufWriter w;
    f.write_keys(w);
    LogCapture log;
    Parsed r;
    // The sample rate check accepts 16000 alone, so -7 cannot come from a file. Finding it
    // afterwards proves that a failed read left the caller's record as it was.
    r.hp.sample_rate = -7;  // stays when reading fails
    r.status = read_hparams(w.gguf(), r.hp);
    // Lower levels are dropped, so a warning would not upset the tests that count errors.
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) r.errors.push_back(text);
    return r;
}

// Even indices get "mamba" and odd ones "attention": 64 entries hold 32 of each, 65 hold one more
// "mamba".
std::vector<std::string> layers(size_t n) {
    std::vector<std::string> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = i % 2 ? "attention" : "mamba";
    return v;
}

// Counts up from 0 because the first horizon has to be 0; a list of 65 is then refused for its
// length and not for its first value.
std::vector<int32_t> horizons(int n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

using Edit = std::function<void(OrvikFixture&)>;

// Wraps a change to the geometry as an Edit. The callable is captured by value because the Edit
// sits in a case table and runs after this call has ended.
Edit geometry(std::function<void(OrvikGeometry&)> e) {
    return [e](OrvikFixture& f) { e(f.geometry); };
}

// Stores a hook in the fixture and changes no key at once, as the keys exist only when the fixture
// is written. The fixture has one such hook, so a second keys() edit would replace the first,
// while a geometry() edit can be combined with it.
Edit keys(std::function<void(GgufWriter&)> e) {
    return [e](OrvikFixture& f) { f.edit_keys = e; };
}

// The pointer is captured, not its text, so key must outlive the Edit. The callers pass string
// literals.
Edit remove_key(const char* key) {
    return keys([key](GgufWriter& w) { gguf_remove_key(w.gguf(), key); });
}

// Makes the trunk attention only and then applies the given edit, in that order so that the edit
// has the last word. The cases built on it show that the mamba keys are required and checked even
// when no layer is mamba.
Edit attention_only(Edit then) {
    return [then](OrvikFixture& f) {
        f.geometry.layers = {"attention", "attention"};
        then(f);
    };
}

// Each case must return the GGUF load status, log one error with the exact text and leave the
// record unwritten. The texts are put together from the shared pieces below.
TEST(OrvikHparams, RefusesEachBadKeyWithItsMessage) {
    const std::string invalid = "orvik: invalid hparams: ";
    const std::string context = invalid + "frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length";
    const std::string share = invalid + "every attention layer must share head_dim and rope_theta";
    const std::string layers_absent = "orvik: required KV \"stt.orvik.layers\" missing or wrong type";
    // The count is a parameter because both ends are tested: 0 entries, and 65, one past the
    // ceiling.
    const auto layer_count = [](int n) {
        return "orvik: KV stt.orvik.layers has " + std::to_string(n) + " entries, outside [1, 64] (the layer ceiling)";
    };
    const auto horizon_count = [](int n) {
        return "orvik: KV stt.orvik.turn_horizons has " + std::to_string(n) +
               " entries, outside [1, 64] (the horizon ceiling)";
    };
    // key_value is the key already joined with its value, as in "stt.orvik.threshold = 1.5". It
    // has to follow the reader's number format, which gives "nan", "inf" and "-1e+06".
    const auto outside = [](const std::string& key_value, const char* bound) {
        return "orvik: KV " + key_value + " lies outside " + bound;
    };
    // The cases using this stay far below the 65536 limit and fail on the other two rules. With 2
    // heads, 1 key head and head_dim 63 the product is (2 + 2 x 1) x 63 = 252, but 63 is odd; with
    // 3 key heads, 2 is not a multiple of 3.
    const auto attention_sizes = [&](const std::string& record) {
        return invalid + "attention sizes (" + record +
               "; num_heads must be a multiple of num_kv_heads, head_dim even, (num_heads + 2 x num_kv_heads) x "
               "head_dim at most 65536)";
    };
    // n_fft 160 and hop_length 80 are fixed in the text, so it fits only cases that leave both
    // alone. They call for context_samples 160 - 80 = 80 and a frame_samples divisible by 80,
    // which 79, 81 and a frame of 120 each miss.
    const auto framing = [&](int frame, int context_samples) {
        return context + " (stt.orvik.frame_samples " + std::to_string(frame) + ", stt.orvik.context_samples " +
               std::to_string(context_samples) + ", stt.frontend.n_fft 160, stt.frontend.hop_length 80)";
    };
    const std::string bad_threshold = "orvik: KV \"stt.orvik.threshold\" missing or not float64";
    // NaN compares false with any number, so a check that only asks "below the low bound or above
    // the high one" would accept it. The NaN cases hold the reader to refusing it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        Edit edit;
        std::string message;
    };
    // Some edits break two rules, and the expected text then fixes which check comes first. A
    // trunk head_dim of 1 is odd as well as too small, yet the range is named; a hop_length of 200
    // also breaks the framing rule, yet the front end sizes are named. A lookahead of 4294967295
    // would turn into -1 as a signed 32-bit value, so it must be checked before any narrowing. A
    // value of the wrong type is refused even where the number itself would do, such as a
    // threshold of 0.5 stored as float32.
    const Case cases[] = {
        {"no layers", geometry([](auto& g) { g.layers = {}; }), layer_count(0)},
        {"65 layers", geometry([](auto& g) { g.layers = layers(65); }), layer_count(65)},
        {"layers not strings", keys([](GgufWriter& w) { w.set_arr_i32("stt.orvik.layers", {1, 2}); }), layers_absent},
        {"layers missing", remove_key("stt.orvik.layers"), layers_absent},
        {"layer kind in other case", geometry([](auto& g) { g.layers = {"attention", "Mamba"}; }),
         "orvik: KV stt.orvik.layers[1] = \"Mamba\" is not one of: mamba, attention"},
        {"horizons [5, 10]", geometry([](auto& g) { g.turn_horizons = {5, 10}; }),
         "orvik: KV stt.orvik.turn_horizons[0] = 5 is not 0"},
        {"no horizons", geometry([](auto& g) { g.turn_horizons = {}; }), horizon_count(0)},
        {"65 horizons", geometry([](auto& g) { g.turn_horizons = horizons(65); }), horizon_count(65)},
        {"threshold as float32", keys([](GgufWriter& w) { w.set_f32("stt.orvik.threshold", 0.5f); }), bad_threshold},
        {"threshold missing", remove_key("stt.orvik.threshold"), bad_threshold},
        {"threshold above 1", geometry([](auto& g) { g.threshold = 1.5; }),
         outside("stt.orvik.threshold = 1.5", "[0, 1]")},
        {"threshold NaN", geometry([](auto& g) { g.threshold = std::nan(""); }),
         outside("stt.orvik.threshold = nan", "[0, 1]")},
        {"mixer context 3", geometry([](auto& g) { g.mixer_context_frames = 3; }),
         outside("stt.orvik.mixer_context_frames = 3", "[2, 2] (the two frames the mixer joins)")},
        {"trunk head_dim 63", geometry([](auto& g) { g.attention.head_dim = 63; }),
         attention_sizes("stt.orvik.attention: num_heads 2, num_kv_heads 1, head_dim 63")},
        {"heads not a multiple of kv heads", geometry([](auto& g) { g.vad_branch.attention.num_kv_heads = 3; }),
         attention_sizes("stt.orvik.vad_branch.attention: num_heads 2, num_kv_heads 3, head_dim 4")},
        {"xsa_alpha infinite", geometry([](auto& g) { g.turn_branch.attention.xsa_alpha = INFINITY; }),
         outside("stt.orvik.turn_branch.attention.xsa_alpha = inf", "[-1e+06, 1e+06]")},
        {"trunk head_dim 1", geometry([](auto& g) { g.attention.head_dim = 1; }),
         outside("stt.orvik.attention.head_dim = 1", "[2, 65536] (the size ceiling)")},
        {"rope_theta differs", geometry([](auto& g) { g.turn_branch.attention.rope_theta = 500000.0f; }),
         share + " (stt.orvik.turn_branch.attention: 4 and 500000; stt.orvik.attention: 4 and 10000)"},
        {"head_dim differs", geometry([](auto& g) { g.vad_branch.attention.head_dim = 8; }),
         share + " (stt.orvik.vad_branch.attention: 8 and 10000; stt.orvik.attention: 4 and 10000)"},
        {"context one short", geometry([](auto& g) { g.context_samples = 79; }), framing(160, 79)},
        {"context one over", geometry([](auto& g) { g.context_samples = 81; }), framing(160, 81)},
        {"frame not a multiple of hop", geometry([](auto& g) { g.frame_samples = 120; }), framing(120, 80)},
        {"attention trunk without mamba.expand", attention_only(remove_key("stt.orvik.mamba.expand")),
         "orvik: required KV \"stt.orvik.mamba.expand\" missing or wrong type"},
        {"attention trunk without mamba.conv_kernel", attention_only(remove_key("stt.orvik.mamba.conv_kernel")),
         "orvik: required KV \"stt.orvik.mamba.conv_kernel\" missing or wrong type"},
        {"attention trunk with kernel 1", attention_only(geometry([](auto& g) { g.mamba_conv_kernel = 1; })),
         outside("stt.orvik.mamba.conv_kernel = 1", "[2, 64] (the kernel ceiling)")},
        {"attention trunk with head_dim 3", attention_only(geometry([](auto& g) { g.mamba_head_dim = 3; })),
         invalid + "expand * hidden must divide by mamba head_dim (8, stt.orvik.mamba.head_dim 3)"},
        {"sample rate 8000", geometry([](auto& g) { g.sample_rate = 8000; }),
         outside("stt.frontend.sample_rate = 8000", "[16000, 16000] (the only sample rate)")},
        {"n_fft 5000", geometry([](auto& g) { g.n_fft = 5000; }),
         outside("stt.frontend.n_fft = 5000", "[1, 4096] (the FFT ceiling)")},
        {"hop above n_fft", geometry([](auto& g) { g.hop_length = 200; }),
         invalid + "front end sizes (stt.frontend.hop_length 200 exceeds stt.frontend.n_fft 160)"},
        {"rms_eps 0", geometry([](auto& g) { g.rms_eps = 0.0f; }), outside("stt.orvik.rms_eps = 0", "(0, 1]")},
        {"mel_floor NaN", geometry([nan](auto& g) { g.mel_floor = nan; }),
         outside("stt.orvik.mel_floor = nan", "(0, 1]")},
        {"hidden 0", geometry([](auto& g) { g.hidden_size = 0; }),
         outside("stt.orvik.hidden_size = 0", "[1, 65536] (the size ceiling)")},
        {"inner width above 65536", geometry([](auto& g) { g.hidden_size = 2048, g.mamba_expand = 64; }),
         invalid + "mamba inner / conv widths (stt.orvik.mamba.expand x stt.orvik.hidden_size = 131072, at most "
                   "65536; with 2 x num_groups x state_size: 131076, at most 262144)"},
        // 65536 positions of 65 key heads of 4 values, and a state of 65536 x 4096 values.
        {"cache past its ceiling", geometry([](auto& g) {
             // 65536 x 65 x 4 = 17039360 is over 16777216, which 64 key heads would meet exactly.
             // num_heads rises with num_kv_heads to stay a multiple of it, and (65 + 2 x 65) x 4 =
             // 780 keeps the attention sizes within their own limit.
             g.attention.num_heads = 65, g.attention.num_kv_heads = 65, g.attention.sliding_window = 65536;
         }),
         invalid + "a key or value cache exceeds 16777216 values (stt.orvik.attention: sliding_window 65536 x "
                   "num_kv_heads 65 x head_dim 4)"},
        {"state past its ceiling",
         geometry([](auto& g) { g.hidden_size = 1024, g.mamba_expand = 64, g.mamba_state_size = 4096; }),
         invalid + "the state-space state exceeds 16777216 values (stt.orvik.mamba.expand x stt.orvik.hidden_size "
                   "65536 x stt.orvik.mamba.state_size 4096)"},
        {"heads not divisible by groups", geometry([](auto& g) { g.mamba_num_groups = 4; }),
         invalid + "mamba heads must divide by num_groups (2 heads, stt.orvik.mamba.num_groups 4)"},
        {"embedding 0", geometry([](auto& g) { g.vad_embed_size = 0; }),
         outside("stt.orvik.vad_embed_size = 0", "[1, 65536] (the size ceiling)")},
        {"lookahead 65", geometry([](auto& g) { g.lookahead_frames = 65; }),
         outside("stt.orvik.lookahead_frames = 65", "[0, 64] (the lookahead ceiling)")},
        {"lookahead beyond INT32_MAX", geometry([](auto& g) { g.lookahead_frames = 0xFFFFFFFFu; }),
         outside("stt.orvik.lookahead_frames = 4294967295", "[0, 64] (the lookahead ceiling)")},
        {"xsa missing", remove_key("stt.orvik.vad_branch.attention.xsa"),
         "orvik: KV \"stt.orvik.vad_branch.attention.xsa\" missing or not a bool"},
        {"xsa not a bool", keys([](GgufWriter& w) { w.set_u32("stt.orvik.attention.xsa", 1); }),
         "orvik: KV \"stt.orvik.attention.xsa\" missing or not a bool"},
        {"hidden size as int32", keys([](GgufWriter& w) { w.set_i32("stt.orvik.hidden_size", 8); }),
         "orvik: required KV \"stt.orvik.hidden_size\" missing or wrong type"},
    };
    for (const Case& c : cases) {
        // A new fixture in each round keeps one case's edit out of the next.
        OrvikFixture f;
        c.edit(f);
        const Parsed r = parse(f);
        EXPECT_EQ(r.status, RAVLIN_ERR_GGUF_LOAD) << c.what;
        // An ASSERT, because errors[0] is read below. It leaves the whole test, so the cases after
        // a miss here do not run.
        ASSERT_EQ(r.errors.size(), 1u) << c.what;
        EXPECT_EQ(r.errors[0], c.message) << c.what;
        EXPECT_EQ(r.hp.sample_rate, -7) << c.what << ": the record was written";
    }
}

TEST(OrvikHparams, ChecksRunInTheirOrder) {
    // Two faults at once: the earlier check's text is the one given.
    OrvikFixture f;
    // Each of these three values is refused on its own. Together only the mixer context may be
    // reported, so its check has to come before the other two.
    f.geometry.mixer_context_frames = 3;
    f.geometry.threshold = 2.0;
    f.geometry.attention.head_dim = 63;
    EXPECT_EQ(parse(f).errors, std::vector<std::string>{"orvik: KV stt.orvik.mixer_context_frames = 3 lies outside "
                                                        "[2, 2] (the two frames the mixer joins)"});
    // A bad key read later is not reached when an earlier key is missing.
    f = OrvikFixture();
    // A first horizon of 5 is refused as well, so seeing the rms_eps message shows that rms_eps is
    // read earlier.
    f.geometry.turn_horizons = {5};
    f.edit_keys = [](GgufWriter& w) { gguf_remove_key(w.gguf(), "stt.orvik.rms_eps"); };
    EXPECT_EQ(parse(f).errors,
              std::vector<std::string>{"orvik: required KV \"stt.orvik.rms_eps\" missing or wrong type"});
}

// Takes the fixture's default geometry, apart from the turn branch's xsa settings, and compares
// the derived sizes with values worked out by hand.
TEST(OrvikHparams, ReadsTheTinyGeometryAndDerivesItsSizes) {
    OrvikFixture f;
    // Set in one branch only, so that the vad branch still reading false shows that each record
    // takes its own key.
    f.geometry.turn_branch.attention.xsa = true;
    f.geometry.turn_branch.attention.xsa_alpha = 0.75f;
    const Parsed r = parse(f);
    ASSERT_EQ(r.status, RAVLIN_OK);
    EXPECT_TRUE(r.errors.empty());
    const HParams& h = r.hp;
    // true stands for a mamba layer, so this trunk is mamba followed by attention.
    EXPECT_EQ(h.layers, (std::vector<bool>{true, false}));
    // One attention layer in the trunk and one in each of the two branches.
    EXPECT_EQ(h.n_attn_caches(), 3);
    // Addresses are compared because the records can hold equal sizes, so values could not tell
    // them apart. The caches are numbered trunk first, then vad, then turn, and the accessor must
    // refer to the member and not to a copy.
    EXPECT_EQ(&h.cache_attention(0), &h.attention);
    EXPECT_EQ(&h.cache_attention(1), &h.vad_branch.attention);
    EXPECT_EQ(&h.cache_attention(2), &h.turn_branch.attention);
    EXPECT_EQ(h.context_samples, 80);
    EXPECT_EQ(h.attention.num_heads, 2);
    EXPECT_EQ(h.attention.num_kv_heads, 1);
    EXPECT_EQ(h.attention.sliding_window, 4);
    EXPECT_TRUE(h.turn_branch.attention.xsa);
    EXPECT_FLOAT_EQ(h.turn_branch.attention.xsa_alpha, 0.75f);
    EXPECT_FALSE(h.vad_branch.attention.xsa);
    EXPECT_EQ(h.vad_branch.hidden_size, 4);
    EXPECT_EQ(h.turn_branch.ffn_size, 8);
    EXPECT_EQ(h.n_horizons, 2);
    EXPECT_EQ(h.vad_embed_size, 2);
    EXPECT_EQ(h.lookahead_frames, 2);
    EXPECT_FLOAT_EQ(h.no_speech_logit, -5.0f);
    EXPECT_DOUBLE_EQ(h.threshold, 0.5);
    // frame_samples 160 / hop_length 80.
    EXPECT_EQ(h.mel_frames_per_frame, 2);
    // 160 / 2 + 1, the bins of a real transform.
    EXPECT_EQ(h.n_bins, 81);
    // 4 mel bands x 2 mel frames. The frame's input below holds one value more.
    EXPECT_EQ(h.frame_mel_size, 8);
    EXPECT_EQ(h.frame_input_size, 9);
    // mamba.expand x hidden_size. conv_dim adds 2 x num_groups x state_size = 4 to it and comes to
    // 12.
    EXPECT_EQ(h.d_inner, 8);
    EXPECT_EQ(h.n_ssm_heads, 2);
    EXPECT_EQ(h.conv_dim, 12);
    EXPECT_EQ(h.ssm_in_size(), 22);
}

// The counterpart of the refusals: values that lie right on a bound, and a few unusual but valid
// shapes, must load. A ceiling that is off by one shows up here or in the 65-entry cases above.
TEST(OrvikHparams, AcceptsTheLimits) {
    struct Case {
        const char* what;
        Edit edit;
        std::function<void(const HParams&)> check;
    };
    const Case cases[] = {
        {"64 layers", geometry([](auto& g) { g.layers = layers(64); }),
         [](const HParams& h) {
             EXPECT_EQ(h.n_layers(), 64);
             // The list alternates from index 0, so the even index 62 is mamba and the odd index
             // 63 attention.
             EXPECT_TRUE(h.is_mamba(62));
             EXPECT_FALSE(h.is_mamba(63));
             // 32 attention layers in the trunk plus the two branches.
             EXPECT_EQ(h.n_attn_caches(), 34);
         }},
        {"one horizon", geometry([](auto& g) { g.turn_horizons = {0}; }),
         [](const HParams& h) { EXPECT_EQ(h.n_horizons, 1); }},
        {"64 horizons", geometry([](auto& g) { g.turn_horizons = horizons(64); }),
         [](const HParams& h) { EXPECT_EQ(h.n_horizons, 64); }},
        {"threshold 0", geometry([](auto& g) { g.threshold = 0.0; }),
         [](const HParams& h) { EXPECT_EQ(h.threshold, 0.0); }},
        {"threshold 1", geometry([](auto& g) { g.threshold = 1.0; }),
         [](const HParams& h) { EXPECT_EQ(h.threshold, 1.0); }},
        {"one-second frames", geometry([](auto& g) {
             // The four sizes have to move together: context_samples is 400 - 160 = 240, and 16000
             // samples are 100 whole hops of 160.
             g.n_fft = 400;
             g.hop_length = 160;
             g.context_samples = 240;
             g.frame_samples = 16000;
         }),
         [](const HParams& h) {
             EXPECT_EQ(h.mel_frames_per_frame, 100);
             // 4 bands x 100 mel frames + 1.
             EXPECT_EQ(h.frame_input_size, 401);
         }},
        {"attention-only trunk", geometry([](auto& g) { g.layers = {"attention"}; }),
         [](const HParams& h) {
             EXPECT_EQ(h.layers, std::vector<bool>{false});
             // Still derived from the mamba keys although no layer here is mamba.
             EXPECT_EQ(h.d_inner, 8);
         }},
        {"no lookahead", geometry([](auto& g) { g.lookahead_frames = 0; }),
         [](const HParams& h) { EXPECT_EQ(h.lookahead_frames, 0); }},
        {"lookahead 64", geometry([](auto& g) { g.lookahead_frames = 64; }),
         [](const HParams& h) { EXPECT_EQ(h.lookahead_frames, 64); }},
    };
    for (const Case& c : cases) {
        OrvikFixture f;
        c.edit(f);
        const Parsed r = parse(f);
        // errors[0] is chosen only if there is one, as a failure that logged nothing would
        // otherwise index an empty vector.
        ASSERT_EQ(r.status, RAVLIN_OK) << c.what << ": " << (r.errors.empty() ? "" : r.errors[0]);
        c.check(r.hp);
    }
}

// ---- host tables ---------------------------------------------------------------

struct Tables {
    ravlin_status status = RAVLIN_OK;
    HostTables t;
    std::vector<std::string> errors;
};

// Writes the fixture to a file, reads its hparams and then its host tables. The checks inside are
// EXPECTs because a gtest ASSERT returns without a value and cannot stand in a function that
// returns one.
Tables tables_of(const OrvikFixture& f) {
    TempDir dir;
    const std::string path = f.write_file(dir.file("m.gguf"));
    // no_alloc is set and no ggml context is asked for, so opening the file gives metadata only.
    // The tensor values have to be fetched through the path passed along below.
    gguf_init_params gp{true, nullptr};
    gguf_context* g = gguf_init_from_file(path.c_str(), gp);
    EXPECT_NE(g, nullptr);
    HParams hp;
    EXPECT_EQ(read_hparams(g, hp), RAVLIN_OK);
    // Started after read_hparams, so the texts collected are those of read_host_tables alone.
    LogCapture log;
    Tables r;
    r.status = read_host_tables(g, path.c_str(), hp, r.t);
    for (const auto& [level, text] : log.lines())
        if (level == RAVLIN_LOG_ERROR) r.errors.push_back(text);
    gguf_free(g);
    return r;
}

// Runs at transform sizes 160 and 400. Both divide by 4, so the half and quarter points checked
// below are exact indices.
TEST(OrvikHostTables, HoldTheFileTensorsAndTheTransformTables) {
    for (uint32_t n_fft : {160u, 400u}) {
        OrvikFixture f;
        f.geometry = f.geometry.with_n_fft(n_fft);
        f.edit_tensor = [](const std::string& name, std::vector<int64_t>&, std::vector<float>& v) {
            // Two values, half of the head_dim of 4.
            if (name == "rope.freqs") v = {1.0f, 0.01f};
            if (name == "frontend.mel_filterbank")
                for (size_t i = 0; i < v.size(); ++i) v[i] = 0.001f * static_cast<float>(i);
            // true keeps the tensor in the file; false leaves it out, which the refusal cases use.
            return true;
        };
        const Tables r = tables_of(f);
        ASSERT_EQ(r.status, RAVLIN_OK) << n_fft;
        EXPECT_EQ(r.t.rope_freqs, (std::vector<float>{1.0f, 0.01f}));
        const size_t bins = n_fft / 2 + 1;
        ASSERT_EQ(r.t.mel_filterbank.size(), 4 * bins);
        // Exact equality holds because widening float to double loses nothing. The product has to
        // be formed in float here too, as it was when the file was written.
        for (size_t i = 0; i < r.t.mel_filterbank.size(); ++i)
            ASSERT_EQ(r.t.mel_filterbank[i], static_cast<double>(0.001f * static_cast<float>(i)));
        // Band 0 begins with its one zero value; the others have none.
        EXPECT_EQ(r.t.band_begin, (std::vector<int32_t>{1, 0, 0, 0}));
        // The end is one past the last nonzero bin. The ramp is nonzero from its second value on,
        // so each band runs to the last bin.
        EXPECT_EQ(r.t.band_end, std::vector<int32_t>(4, static_cast<int32_t>(bins)));
        ASSERT_EQ(r.t.window.size(), n_fft);
        ASSERT_EQ(r.t.dft_cos.size(), n_fft);
        ASSERT_EQ(r.t.dft_sin.size(), n_fft);
        // Periodic Hann: 0 at the start, 1 in the middle, symmetric about it.
        EXPECT_EQ(r.t.window[0], 0.0);
        EXPECT_NEAR(r.t.window[n_fft / 2], 1.0, 1e-15);
        EXPECT_NEAR(r.t.window[n_fft / 4], 0.5, 1e-15);
        // Tells the periodic window from the symmetric one, whose last value would be 0 like its
        // first.
        EXPECT_NEAR(r.t.window[1], r.t.window[n_fft - 1], 1e-15);
        EXPECT_NEAR(r.t.dft_cos[n_fft / 4], 0.0, 1e-15);
        // The table holds the negated sine, the sign of a forward transform: a quarter turn gives
        // -sin(pi / 2) = -1.
        EXPECT_NEAR(r.t.dft_sin[n_fft / 4], -1.0, 1e-15);
        EXPECT_NEAR(r.t.dft_cos[n_fft / 2], -1.0, 1e-15);
    }
}

TEST(OrvikHostTables, RefuseMisshapenTensors) {
    const std::string rope = "orvik: rope.freqs missing or not [2] F32";
    const std::string bank = "orvik: frontend.mel_filterbank missing or not [4, 81] F32";
    struct Case {
        const char* what;
        fixtures::OrvikTensorHook hook;
        std::string message;
    };
    const Case cases[] = {
        {"rope.freqs of head_dim values",
         [](const std::string& n, std::vector<int64_t>& ne, std::vector<float>& v) {
             // Shape and data change together, so the tensor is well formed and only its length is
             // wrong: 4 values where head_dim / 2 = 2 are wanted.
             if (n == "rope.freqs") ne = {4}, v.assign(4, 1.0f);
             return true;
         },
         rope},
        {"rope.freqs missing", [](const std::string& n, auto&, auto&) { return n != "rope.freqs"; }, rope},
        {"filterbank one band short",
         [](const std::string& n, std::vector<int64_t>& ne, std::vector<float>& v) {
             // ggml lists the fastest-varying dimension first, so this is 81 bins by 3 bands,
             // while the message puts the bands first.
             if (n == "frontend.mel_filterbank") ne = {81, 3}, v.resize(81 * 3);
             return true;
         },
         bank},
        {"filterbank missing", [](const std::string& n, auto&, auto&) { return n != "frontend.mel_filterbank"; },
         bank},
    };
    for (const Case& c : cases) {
        OrvikFixture f;
        f.edit_tensor = c.hook;
        const Tables r = tables_of(f);
        EXPECT_EQ(r.status, RAVLIN_ERR_GGUF_LOAD) << c.what;
        ASSERT_FALSE(r.errors.empty()) << c.what;
        // Only the last error is compared and the number of errors is left open, unlike in the
        // hparams test.
        EXPECT_EQ(r.errors.back(), c.message) << c.what;
    }
    // A filterbank stored as F16 is refused too.
    GgufWriter w;
    OrvikFixture f;
    // Holds back the fixture's own filterbank so that the F16 tensor can take its name.
    f.edit_tensor = [](const std::string& n, auto&, auto&) { return n != "frontend.mel_filterbank"; };
    f.write(w);
    // The shape is the valid one, which leaves the type as the only fault.
    w.add_tensor_f32("frontend.mel_filterbank", {81, 4}, std::vector<float>(81 * 4, 0.5f), GGML_TYPE_F16);
    TempDir dir;
    w.write(dir.file("f16.gguf"));
    gguf_init_params gp{true, nullptr};
    gguf_context* g = gguf_init_from_file(dir.file("f16.gguf").c_str(), gp);
    ASSERT_NE(g, nullptr);
    HParams hp;
    ASSERT_EQ(read_hparams(g, hp), RAVLIN_OK);
    LogCapture log;
    HostTables t;
    EXPECT_EQ(read_host_tables(g, dir.file("f16.gguf").c_str(), hp, t), RAVLIN_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(bank));
    gguf_free(g);
}

}  // namespace
}  // namespace ravlin::orvik
