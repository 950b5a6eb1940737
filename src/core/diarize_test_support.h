// Test builds only: audio and a stream drive shared by the diarization
// families' tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/model.h"
#include "core/roles.h"

namespace ravlin::diarize_test {

// A tone whose pitch rises from `f0` Hz by `rise` Hz a second, with a little
// noise, at 16 kHz.
inline std::vector<float> sweep(int n, uint32_t seed, double f0, double rise) {
    std::vector<float> x(static_cast<size_t>(std::max(n, 0)));
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = double(i) / 16000.0;
        x[i] = float(0.3 * std::sin(2 * M_PI * (f0 + rise * t) * t) + 0.02 * ((seed >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

// The tests' front end on a family's hyper-parameter record: 16 mel bins of
// 25 ms Hann windows every 10 ms, pre-emphasis, no normalisation (so a
// stream's frames are the recording's).
template <typename HParams>
void small_front_end(HParams& hp) {
    hp.num_mels = 16;
    hp.sample_rate = 16000;
    hp.n_fft = 512;
    hp.win_length = 400;
    hp.hop_length = 160;
    hp.normalize = "none";
    hp.pre_emphasis = 0.97f;
}

// Every row a stream hands out for `x` fed in pieces of `piece` samples and
// then flushed: feed(data, n, out) and flush(out) return statuses, expected 0;
// `after_feed` runs after each feed.
template <typename Feed, typename Flush, typename AfterFeed>
std::vector<float> stream_in_pieces(const std::vector<float>& x, int piece, Feed&& feed, Flush&& flush,
                                    AfterFeed&& after_feed) {
    std::vector<float> rows;
    for (size_t at = 0; at < x.size(); at += size_t(piece)) {
        DiarizeProbs out;
        EXPECT_EQ(feed(x.data() + at, int(std::min(x.size() - at, size_t(piece))), out), RAVLIN_OK);
        EXPECT_EQ(out.probs.size(), size_t(out.n_frames) * size_t(out.n_speakers));
        rows.insert(rows.end(), out.probs.begin(), out.probs.end());
        after_feed();
    }
    DiarizeProbs out;
    EXPECT_EQ(flush(out), RAVLIN_OK);
    rows.insert(rows.end(), out.probs.begin(), out.probs.end());
    return rows;
}

// A family's diarize extension record and the functions that take it.
template <typename Ext>
struct ExtUnderTest {
    void (*init)(Ext*);
    const char* tag;        // the record's four characters
    const char* other_tag;  // another family's
    ravlin_status (*validate)(const ravlin_diarize_params&);
    int32_t (*preset)(const ravlin_diarize_params&);
    bool (*accepts)(const ravlin_model*, ravlin_ext_slot, uint32_t);
};

// A record of `size` bytes with its own tag or the other one and `preset`.
struct ExtCase {
    uint64_t size;
    bool own_tag;
    int32_t preset;
    ravlin_status want;
};

inline uint32_t tag_of(const char* t) { return RAVLIN_EXT_TAG(t[0], t[1], t[2], t[3]); }

// The initializer (nothing for null; a record of 0xFF bytes becomes 24 bytes,
// the tag and zeros), the slot the record is accepted in, and the validation
// and preset of each case.
template <typename Ext>
void check_extension(const ExtUnderTest<Ext>& x, const std::vector<ExtCase>& cases) {
    static_assert(sizeof(Ext) == 24 && offsetof(Ext, preset) == 16);
    x.init(nullptr);
    Ext ext;
    std::memset(&ext, 0xFF, sizeof ext);
    x.init(&ext);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&ext);
    EXPECT_EQ(ext.struct_size, 24u);
    EXPECT_EQ(std::memcmp(bytes + 8, x.tag, 4), 0);
    for (size_t i = 12; i < sizeof ext; ++i) EXPECT_EQ(bytes[i], 0) << i;

    for (const ExtCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << (c.own_tag ? " " : " other tag ") << "preset "
                                        << c.preset);
        Ext e;
        x.init(&e);
        e.struct_size = c.size;
        e.kind = tag_of(c.own_tag ? x.tag : x.other_tag);
        e.preset = c.preset;
        ravlin_diarize_params params;
        ravlin_diarize_params_init(&params);
        params.ext = &e;
        EXPECT_EQ(x.validate(params), c.want);
        EXPECT_EQ(x.preset(params), c.preset);
    }
    ravlin_diarize_params none;
    ravlin_diarize_params_init(&none);
    EXPECT_EQ(x.preset(none), 0);

    ravlin_model model;
    const uint32_t own = tag_of(x.tag), other = tag_of(x.other_tag);
    EXPECT_TRUE(x.accepts(&model, RAVLIN_EXT_SLOT_DIARIZE, own));
    EXPECT_FALSE(x.accepts(&model, RAVLIN_EXT_SLOT_RUN, own));
    EXPECT_FALSE(x.accepts(&model, RAVLIN_EXT_SLOT_STREAM, own));
    EXPECT_FALSE(x.accepts(&model, RAVLIN_EXT_SLOT_DIARIZE, other));
    EXPECT_FALSE(x.accepts(nullptr, RAVLIN_EXT_SLOT_DIARIZE, own));
}

}  // namespace ravlin::diarize_test
