/*
 * Checks the stream settings, the speaker cache update and the NumPy reader through their public
 * functions. The settings tests start from one set of model values and vary the preset, the
 * environment or a single key. The cache tests feed made-up embeddings whose first value is the
 * frame number, so the cache contents show which frames were kept. The reader tests build files
 * byte by byte, and the same builders write the reference selections that the last two tests offer
 * to the compression.
 */
#include "arch/nemotron3_diar/nemotron3_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/seams/test_files.h"
#include "graph/block_test_support.h"
#include "runtime/debug_dump.h"

using ravlin::block_test::ScopedEnv;
using ravlin::test_seams::TempDir;
namespace n3 = ravlin::nemotron3_diar;

namespace {

// Each value differs from the StreamParams default and from the preset rows, so a setting that was
// not copied, or was taken from the wrong source, shows up in the comparison.
n3::Nemotron3DiarHParams model_keys() {
    n3::Nemotron3DiarHParams hp;
    hp.chunk_len = 100;
    hp.chunk_right_context = 7;
    hp.fifo_len = 30;
    hp.spkcache_len = 120;
    hp.spkcache_update_period = 50;
    hp.spkcache_sil_frames_per_spk = 2;
    hp.pred_score_threshold = 0.3f;
    hp.scores_boost_latest = 0.0f;
    hp.strong_boost_rate = 0.5f;
    hp.weak_boost_rate = 1.0f;
    hp.min_pos_scores_rate = 0.25f;
    hp.max_index = 7;
    return hp;
}

// chunk_len, lc, rc, fifo_len, spkcache_len, spkcache_update_period
std::vector<int32_t> six(const n3::StreamParams& p) {
    return {p.chunk_len, p.lc, p.rc, p.fifo_len, p.spkcache_len, p.spkcache_update_period};
}

// A NumPy file: magic (first byte `lead`), version, header length, header, data.
std::string npy(int major, const std::string& header, const std::string& data, unsigned char lead = 0x93) {
    // The length goes out low byte first: 300 becomes 44, 1 in version 1 and 44, 1, 0, 0 in the
    // later ones. The header is not padded, as the reader does not ask for alignment.
    std::string out(1, char(lead));
    out += "NUMPY";
    out += char(major);
    out += char(0);
    const size_t n = header.size();
    out += char(n & 0xff);
    out += char((n >> 8) & 0xff);
    if (major != 1) {
        out += char((n >> 16) & 0xff);
        out += char((n >> 24) & 0xff);
    }
    return out + header + data;
}

// The shape text is inserted as given, so the caller supplies the comma of a one-element tuple:
// "264," becomes (264,).
std::string header(const std::string& descr, const std::string& shape) {
    return "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + shape + "), }\n";
}

// The cast to unsigned makes the shifts of negative values plain bit moves: -2 becomes FE followed
// by seven FF bytes.
std::string int64s(const std::vector<int64_t>& v) {
    std::string out;
    for (const int64_t x : v)
        for (int b = 0; b < 8; ++b) out += char((uint64_t(x) >> (8 * b)) & 0xff);
    return out;
}

// The values run -7, 999996, 1999999 and so on. They are distinct, fill several bytes and include
// a negative one, so a wrong byte order, offset or sign would not go unnoticed.
std::vector<int64_t> ramp(int64_t n) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < n; ++i) v.push_back(i * 1000003 - 7);
    return v;
}

}  // namespace

TEST(Nemotron3StreamParams, ModelValuesPresetsAndEnvironment) {
    struct Case {
        const char* what;
        int32_t preset;
        const char* env;
        std::vector<int32_t> want;
    };
    const std::vector<int32_t> model = {100, 0, 7, 30, 120, 50};
    // Numbers outside 1-4 and names that do not match exactly must fall through to what was set
    // before. "Small" therefore leaves preset 2 in force, while "small2" over preset 0 leaves the
    // model's values.
    const std::vector<Case> cases = {
        {"model default", 0, nullptr, model},
        {"very high latency", 1, nullptr, {340, 0, 40, 40, 264, 300}},
        {"low latency", 2, nullptr, {9, 0, 4, 264, 264, 222}},
        {"very low latency", 3, nullptr, {6, 0, 2, 264, 264, 222}},
        {"ultra low latency", 4, nullptr, {3, 0, 1, 264, 264, 222}},
        {"preset 5", 5, nullptr, model},
        {"preset -1", -1, nullptr, model},
        {"small from the environment", 2, "small", {20, 0, 2, 10, 24, 20}},
        {"environment over the model", 0, "low_latency", {9, 0, 4, 264, 264, 222}},
        {"other capitals", 2, "Small", {9, 0, 4, 264, 264, 222}},
        {"a blank for the underscore", 0, "very high_latency", model},
        {"a longer name", 0, "small2", model},
    };
    for (const Case& c : cases) {
        ScopedEnv env("RAVLIN_NEMOTRON3_DIAR_PRESET", c.env);
        const n3::StreamParams p = n3::resolve_stream_params(model_keys(), c.preset);
        EXPECT_EQ(six(p), c.want) << c.what;
        // The score settings come from the model as stored, whatever the preset.
        EXPECT_EQ(p.spkcache_sil_frames_per_spk, 2) << c.what;
        EXPECT_EQ(p.pred_score_threshold, 0.3f) << c.what;
        EXPECT_EQ(p.scores_boost_latest, 0.0f) << c.what;
        EXPECT_EQ(p.strong_boost_rate, 0.5f) << c.what;
        EXPECT_EQ(p.weak_boost_rate, 1.0f) << c.what;
        EXPECT_EQ(p.min_pos_scores_rate, 0.25f) << c.what;
        EXPECT_EQ(p.max_index, 7) << c.what;
    }
    // The range goes two past each bound, so both edges are crossed.
    for (int32_t preset = -2; preset <= 6; ++preset)
        EXPECT_EQ(n3::preset_is_valid(preset), preset >= 0 && preset <= 4) << preset;
}

TEST(Nemotron3StreamParams, Validation) {
    // A preset named in the caller's environment would overwrite the very sizes these cases spoil.
    ScopedEnv env("RAVLIN_NEMOTRON3_DIAR_PRESET", nullptr);
    struct Case {
        const char* what;
        void (*edit)(n3::Nemotron3DiarHParams&);
        int32_t preset;
        ravlin_status want;
    };
    // Validation sees the resolved settings, not the stored ones: chunk_len 0 fails by itself but
    // passes under preset 1, which replaces it with 340. Silence slots are in no preset row, so
    // that value always comes from the model.
    const std::vector<Case> cases = {
        {"model values", [](n3::Nemotron3DiarHParams&) {}, 0, RAVLIN_OK},
        {"chunk_len 0", [](n3::Nemotron3DiarHParams& hp) { hp.chunk_len = 0; }, 0, 1},
        {"chunk_len 0 under a preset", [](n3::Nemotron3DiarHParams& hp) { hp.chunk_len = 0; }, 1, RAVLIN_OK},
        // u32 keys above 2^31 arrive negative.
        {"negative right context", [](n3::Nemotron3DiarHParams& hp) { hp.chunk_right_context = -1; }, 0, 1},
        {"negative fifo_len", [](n3::Nemotron3DiarHParams& hp) { hp.fifo_len = -40; }, 0, 1},
        {"negative silence slots", [](n3::Nemotron3DiarHParams& hp) { hp.spkcache_sil_frames_per_spk = -1; }, 0, 1},
        {"negative cache length", [](n3::Nemotron3DiarHParams& hp) { hp.spkcache_len = -264; }, 0, 1},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case keeps one edit from leaking into the next.
        n3::Nemotron3DiarHParams hp = model_keys();
        c.edit(hp);
        EXPECT_EQ(n3::validate_stream_params(n3::resolve_stream_params(hp, c.preset)), c.want) << c.what;
    }
}

TEST(Nemotron3Cache, CachePredictionsFollowTheStepUntilTheFirstCompression) {
    // The "small" sizes: FIFO 10, cache 24, 20 frames moved at once; 2 speakers.
    n3::StreamParams p;
    p.spkcache_len = 24;
    p.fifo_len = 10;
    p.spkcache_update_period = 20;
    p.spkcache_sil_frames_per_spk = 1;
    const std::vector<float> sil_emb = {-4.0f, 4.0f};
    n3::StreamState st;
    // Step k: 20 chunk frames (plus one right context frame), speaker k % 2 in every frame.
    auto step = [&](int k, float cache_p) {
        // embs holds the chunk rows only, while preds must also have a row for each cache and FIFO
        // frame in front of them. The loop over the state's current counts supplies those, so step
        // 1 starts with 20 cache rows.
        std::vector<float> embs, preds;
        for (int r = 0; r < st.spkcache_frames + st.fifo_frames; ++r) preds.insert(preds.end(), {cache_p, 0.1f});
        for (int i = 0; i <= 20; ++i) {
            // The first value numbers the frame across steps: frame 0 of step 1 is 20. The context
            // frame of step 0 is also 20, but it never enters the FIFO.
            embs.insert(embs.end(), {float(20 * k + i), 0.0f});
            preds.insert(preds.end(), {k % 2 ? 0.1f : 0.8f, k % 2 ? 0.8f : 0.1f});
        }
        n3::streaming_update(st, p, 2, 2, embs, 21, preds, 0, 1, sil_emb);
    };
    step(0, 0.0f);
    // The 20 core frames overflow the FIFO of 10, and the update period moves 20 at once, which
    // empties it. The cache has room for 24, so nothing is compressed yet.
    EXPECT_EQ(st.spkcache_frames, 20);
    EXPECT_EQ(st.fifo_frames, 0);
    EXPECT_FALSE(st.spkcache_preds_ready);
    // 20 frames x 2 speakers. The values are those of step 0 itself, hence 0.8 for speaker 0.
    EXPECT_EQ(st.spkcache_preds.size(), 40u);
    EXPECT_EQ(st.spkcache_preds[0], 0.8f);
    // The next step re-predicts the cache rows as silence: they are taken from it.
    step(1, 0.2f);
    // Another 20 frames make 40 for 24 slots, which forces the first compression. From then on the
    // cache keeps its own predictions.
    EXPECT_TRUE(st.spkcache_preds_ready);
    EXPECT_EQ(st.compress_count, 1);
    ASSERT_EQ(st.spkcache_frames, 24);
    // Speaker 0 has no frame above 0.5 any more: its silence slot comes first,
    // then all 20 frames of speaker 1 in order, its silence slot and two empty
    // choices; silence and empty slots hold sil_emb and zero predictions.
    for (int j = 0; j < 24; ++j) {
        const float* e = st.spkcache.data() + j * 2;
        if (j >= 1 && j <= 20) {
            // Slot 1 holds frame 20, the first of step 1, and slot 20 holds frame 39.
            EXPECT_EQ(e[0], float(19 + j)) << j;
            EXPECT_EQ(st.spkcache_preds[j * 2 + 1], 0.8f) << j;
        } else {
            EXPECT_EQ(std::vector<float>(e, e + 2), sil_emb) << j;
            EXPECT_EQ(st.spkcache_preds[j * 2] + st.spkcache_preds[j * 2 + 1], 0.0f) << j;
        }
    }
}

TEST(Nemotron3Cache, ReadsNpyFiles) {
    TempDir dir;
    const std::vector<int64_t> v264 = ramp(264);
    // The explicit length is needed because the data begins with a zero byte, which would end a C
    // string. The byte 2 must come back as 2, not as 1.
    const std::string b1 = std::string("\x00\x01\x01\x00\x02", 5);
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::vector<int64_t> want;
    };
    // The refused files each stop at a different check or edge. 265 values need 2120 bytes where
    // 2112 are present, and 4611686018427387904 is 2^62, whose byte count would wrap to 0 in 64
    // bits. An empty shape "()" has no digits to convert, and the file cut to 30 bytes still
    // announces its full header length.
    const std::vector<Case> cases = {
        {"version 1, int64", npy(1, header("<i8", "264,"), int64s(v264)), true, v264},
        {"version 2: 4-byte header length", npy(2, header("<i8", "264,"), int64s(v264)), true, v264},
        {"version 3: 4-byte header length", npy(3, header("<i8", "3,"), int64s({1, -2, 3})), true, {1, -2, 3}},
        {"bools", npy(1, header("|b1", "5,"), b1), true, {0, 1, 1, 0, 2}},
        {"first magic byte unchecked", npy(1, header("<i8", "1,"), int64s({9}), 'x'), true, {9}},
        {"trailing bytes", npy(1, header("<i8", "1,"), int64s({9, 10})), true, {9}},
        {"only the first extent", npy(1, header("<i8", "2, 3"), int64s({4, 5})), true, {4, 5}},
        {"empty", npy(1, header("<i8", "0,"), ""), true, {}},
        {"32-bit floats", npy(1, header("<f4", "2,"), int64s({0})), false, {}},
        {"big-endian int64", npy(1, header(">i8", "1,"), int64s({1})), false, {}},
        {"not NUMPY", "\x93NUMPZ" + npy(1, header("<i8", "1,"), int64s({1})).substr(6), false, {}},
        {"header shorter than 10", npy(1, "{'<i8'}", ""), false, {}},
        {"no shape", npy(1, "{'descr': '<i8', 'dims': (1,), }", int64s({1})), false, {}},
        {"scalar shape", npy(1, header("<i8", ""), int64s({1})), false, {}},
        {"negative extent", npy(1, header("<i8", "-5,"), int64s({1})), false, {}},
        {"extent beyond the data", npy(1, header("<i8", "265,"), int64s(v264)), false, {}},
        {"extent beyond any file", npy(1, header("<i8", "4611686018427387904,"), int64s({1})), false, {}},
        {"extent beyond 64 bits", npy(1, header("<i8", "99999999999999999999,"), int64s({1})), false, {}},
        {"header longer than the file", npy(2, header("<i8", "1,"), "").substr(0, 30), false, {}},
        {"cut in the preamble", "\x93NUM", false, {}},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = dir.write("f" + std::to_string(k++) + ".npy", c.bytes);
        // The old content must not survive a successful read; the "empty" case shows this best, as
        // it has to end with no values at all.
        std::vector<int64_t> out = {42};
        EXPECT_EQ(n3::read_npy_1d(path, out), c.ok) << c.what;
        if (c.ok) { EXPECT_EQ(out, c.want) << c.what; }
    }
    std::vector<int64_t> out;
    EXPECT_FALSE(n3::read_npy_1d(dir.file("missing.npy"), out));
}

namespace {

// Six popped frames of one speaker go into a cache of 4 slots (no silence slots).
n3::StreamState compress_six(const std::vector<float>& sil_emb) {
    n3::StreamParams p;
    // With no FIFO and no context rows all six frames go straight to the cache, and six frames for
    // four slots force compression 0 in a single update.
    p.spkcache_len = 4;
    p.fifo_len = 0;
    p.spkcache_update_period = 0;
    p.spkcache_sil_frames_per_spk = 0;
    p.scores_boost_latest = 0.0f;
    n3::StreamState st;
    std::vector<float> embs, preds;
    for (int i = 0; i < 6; ++i) {
        embs.insert(embs.end(), {float(i), 1.0f});
        // The probabilities rise from 0.6 to 0.85, so the compression's own choice is the last
        // four frames, 2 to 5.
        preds.push_back(0.6f + 0.05f * float(i));
    }
    n3::streaming_update(st, p, 1, 2, embs, 6, preds, 0, 0, sil_emb);
    return st;
}

std::vector<float> first_column(const std::vector<float>& m) {
    std::vector<float> out;
    // The rows have two values, so every second one is a frame number, or -1 where a slot took
    // sil_emb.
    for (size_t i = 0; i < m.size(); i += 2) out.push_back(m[i]);
    return out;
}

}  // namespace

TEST(Nemotron3Cache, OwnSelectionWithoutDebugDumps) {
    TempDir dir;
    dir.write("compress.000.topk_indices.npy", npy(1, header("<i8", "4,"), int64s({5, 4, 0, 1})));
    dir.write("compress.000.is_disabled.npy", npy(1, header("|b1", "4,"), std::string("\0\1\0\0", 4)));
    // The reference is complete and usable, yet it must be ignored without a message while debug
    // dumps are off. Had it been used, the column would read 5, -1, 0, 1.
    ScopedEnv ref("RAVLIN_NEMOTRON3_DIAR_COMPRESS_FROM_REF", dir.path().c_str());
    testing::internal::CaptureStderr();
    const n3::StreamState st = compress_six({-1.0f, -1.0f});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(first_column(st.spkcache), (std::vector<float>{2, 3, 4, 5}));
}

TEST(Nemotron3Cache, ReferenceSelectionsWhileDumping) {
    struct Case {
        const char* what;
        std::vector<int64_t> frames;
        std::string disabled;
        std::vector<float> want;  // first embedding column of the cache
    };
    const std::vector<float> own = {2, 3, 4, 5};
    // Only the low 32 bits of a frame index count, so 2^32 + 3 selects frame 3. The six frames are
    // 0 to 5, which makes 6 the first index out of range. A disabled slot takes sil_emb whatever
    // its index says. One bad entry or a missing file rejects the whole reference, and the
    // compression falls back to its own choice.
    const std::vector<Case> cases = {
        {"usable", {5, 4, 0, 1}, std::string("\0\1\0\0", 4), {5, -1, 0, 1}},
        {"high bits are dropped", {(int64_t(1) << 32) + 3, 0, 0, 0}, std::string("\0\1\1\1", 4), {3, -1, -1, -1}},
        {"a frame past the cache", {5, 6, 0, 1}, std::string("\0\1\0\0", 4), own},
        {"a negative frame", {5, -1, 0, 1}, std::string("\0\1\0\0", 4), own},
        {"too few slots", {5, 4, 0}, std::string("\0\1\0", 3), own},
        {"no disabled file", {5, 4, 0, 1}, "", own},
    };
    for (const Case& c : cases) {
        TempDir dir, dumps;
        dir.write("compress.000.topk_indices.npy", npy(1, header("<i8", std::to_string(c.frames.size()) + ","), int64s(c.frames)));
        // An empty string means that the file is not written at all.
        if (!c.disabled.empty())
            dir.write("compress.000.is_disabled.npy",
                      npy(1, header("|b1", std::to_string(c.disabled.size()) + ","), c.disabled));
        ScopedEnv dump_dir("RAVLIN_DUMP_DIR", dumps.path().c_str());
        ScopedEnv ref("RAVLIN_NEMOTRON3_DIAR_COMPRESS_FROM_REF", dir.path().c_str());
        // The dump files are expected below even though the value is "0".
        ScopedEnv dump("RAVLIN_NEMOTRON3_DIAR_COMPRESS_DUMP", "0");
        RAVLIN_IN_FRESH_PROCESS([&] {
            testing::internal::CaptureStderr();
            // The variables are set before init runs, and the fresh process keeps the dump state
            // away from tests that need it off.
            ASSERT_TRUE(ravlin::debug::init());
            const n3::StreamState st = compress_six({-1.0f, -1.0f});
            const std::string err = testing::internal::GetCapturedStderr();
            // This works because no usable reference here yields 2, 3, 4, 5. The message must
            // appear exactly when the reference was refused.
            const bool used = c.want != own;
            EXPECT_EQ(err.find("nemotron3_diar: COMPRESS_FROM_REF: no usable reference picks for compression 0\n") !=
                          std::string::npos,
                      !used)
                << c.what << ": " << err;
            EXPECT_EQ(first_column(st.spkcache), c.want) << c.what;
            // The dumps are written whether or not the reference was used.
            for (const char* name : {"input_preds", "topk_indices", "is_disabled", "spkcache_preds"})
                EXPECT_TRUE(std::filesystem::exists(dumps.path() / ("compress.000." + std::string(name) + ".f32")))
                    << c.what << " " << name;
        });
    }
}
