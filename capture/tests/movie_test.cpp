// Movies through FFmpeg from memory: duration, tracks, natural size, frames at
// exact times (also with reordered frames), rotation, and the byte-range source.
#include <gtest/gtest.h>

#include <cmath>

#include "app/capture.h"
#include "app/failure.h"
#include "platform/ffmpeg_movie.h"
#include "platform/memory_asset.h"
#include "platform/still_decoder.h"
#include "tests/fixtures.h"

namespace capture::test {
namespace {

// Makes short clips with ffmpeg, opens them from memory through FfmpegMovieReader, and checks the
// track facts and the frames returned for given times. A time is a value and a timescale, so 300
// with 600 means 0.5 s. In the counting clips brightness encodes the frame number, so the average
// red of a returned image tells which frame it is. Rotation is checked against a picture decoded
// by ffmpeg itself. The byte-range source is tested on its own with a five-byte array.
constexpr const char* kFfmpeg = "ffmpeg -nostdin -y -loglevel error ";

// Frame n of this clip has luma 16 + 7n (10 frames per second, 3 s).
std::string counting_clip(const std::string& codec) {
  // The codec is part of the name because a fixture is made once per name. Neutral chroma makes
  // red follow luma, and the lossless or finest quantizer settings keep the steps between frames
  // intact. Frame 29 reaches luma 219, still inside the limited range that ends at 235.
  return fixture("count-" + codec + ".mov",
                 std::string(kFfmpeg) +
                     "-f lavfi -i nullsrc=s=32x32:r=10:d=3,geq=lum='16+7*N':cb=128:cr=128 "
                     "-c:v " + codec + (codec == "libx264" ? " -bf 3 -qp 0" : " -q:v 1") +
                     " -pix_fmt yuv420p {out}");
}

// Red of frame n after the conversion from limited-range luma.
double red_of_frame(int n) { return 7.0 * n * 255 / 219; }

// Averages the first of each pixel's four bytes. The image must not be empty, or the division is
// zero by zero.
double mean_red(const Image& img) {
  double sum = 0;
  for (size_t i = 0; i < img.pixels.size(); i += 4) sum += img.pixels[i];
  return sum / (double(img.width) * img.height);
}

// Members are destroyed in reverse order, so the movie goes before the bytes it was opened on.
// Keep this order.
struct Opened {
  std::vector<uint8_t> bytes;
  std::unique_ptr<Movie> movie;
};

Opened open_movie(const std::string& path, Container c = Container::QuickTime) {
  static FfmpegMovieReader reader;
  Opened o;
  o.bytes = read_file(path);
  // Opened on the stored vector, not a temporary, because reading can happen later:
  // OtherContainersAreRefused sees the error at the first query, not here.
  o.movie = reader.open(o.bytes, c);
  return o;
}

TEST(Movie, DurationTracksAndSize) {
  struct Case {
    double seconds;
    int fps;
    const char* size;
    double want_duration;
  };
  const Case cases[] = {{0.2, 10, "32x32", 0.2}, {1.0, 10, "48x32", 1.0}, {1.01, 100, "16x16", 1.01}};
  for (const auto& c : cases) {
    auto o = open_movie(small_mov(c.seconds, c.fps, c.size));
    EXPECT_NEAR(o.movie->duration(), c.want_duration, 1e-6);
    EXPECT_FALSE(o.movie->has_protected_content());
    EXPECT_EQ(o.movie->video_track_count(), 1u);
    const FrameSize s = o.movie->natural_size(0);
    // Rebuilds ffmpeg's size argument, so the same string serves as input and expectation.
    EXPECT_EQ(std::to_string(int(s.width)) + "x" + std::to_string(int(s.height)), c.size);
  }
}

TEST(Movie, FramesAtExactTimes) {
  // With B-frames the decoder returns frames out of storage order; times still hold.
  for (const std::string codec : {"mpeg4", "libx264"}) {
    SCOPED_TRACE(codec);
    auto o = open_movie(counting_clip(codec));
    auto gen = o.movie->frame_generator(0, 1600, 1600);
    for (int i = 0; i < 6; ++i) {
      const Image f = gen->frame_at(i * 300, 600);
      EXPECT_EQ(f.width, 32);
      // Frame 5i is shown at i * 0.5 s.
      EXPECT_NEAR(mean_red(f), red_of_frame(5 * i), 3.0) << "at " << i * 0.5 << " s";
    }
  }
}

TEST(Movie, TimesBetweenAndAfterFrames) {
  auto o = open_movie(counting_clip("mpeg4"));
  auto gen = o.movie->frame_generator(0, 1600, 1600);
  // Neighbouring frames differ by 7 * 255 / 219, about 8.15, so a tolerance of 3 cannot accept the
  // wrong one.
  EXPECT_NEAR(mean_red(gen->frame_at(0, 600)), red_of_frame(0), 3);
  EXPECT_NEAR(mean_red(gen->frame_at(119, 600)), red_of_frame(1), 3);  // 0.198 s: frame 1 shown
  EXPECT_NEAR(mean_red(gen->frame_at(120, 600)), red_of_frame(2), 3);  // 0.2 s: frame 2
  EXPECT_NEAR(mean_red(gen->frame_at(6000, 600)), red_of_frame(29), 3);  // past the end: the last
}

TEST(Movie, RotationMatchesReferenceDecoder) {
  const std::string plain = fixture(
      "plain.mov", std::string(kFfmpeg) + "-f lavfi -i testsrc=s=64x32:r=10:d=1 -c:v libx264 {out}");
  for (const int rotate : {90, 180, 270}) {
    SCOPED_TRACE(rotate);
    const std::string tag = std::to_string(rotate);
    // The streams are copied, so the stored pixels stay the same and only the track's rotation
    // changes.
    const std::string rotated =
        fixture("rot" + tag + ".mov", std::string(kFfmpeg) + "-i " + plain +
                                          " -c copy -metadata:s:v:0 rotate=" + tag + " {out}");
    // ffmpeg applies the rotation when it decodes, which makes this the upright reference.
    const std::string ref = fixture("rot" + tag + ".png", std::string(kFfmpeg) + "-i " + rotated +
                                                              " -frames:v 1 {out}");
    auto o = open_movie(rotated);
    EXPECT_EQ(o.movie->natural_size(0).width, 64);  // before rotation
    auto gen = o.movie->frame_generator(0, 1600, 1600);
    const Image ours = gen->frame_at(0, 600);
    ImageDecoder decoder;
    const auto png = read_file(ref);
    const Image theirs = *decoder.open(png)->thumbnail(0, 1600);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    double diff = 0;
    // Compares green only. The size checks cannot tell 90 from 270 degrees, both 32x64, so the
    // pixels must; the average allows for small differences in colour conversion.
    for (size_t i = 0; i < ours.pixels.size(); i += 4) {
      diff += std::abs(int(ours.pixels[i + 1]) - int(theirs.pixels[i + 1]));
    }
    EXPECT_LT(diff / (ours.width * ours.height), 12.0);
  }
}

TEST(Movie, MatrixOrientation) {
  // 1.0 in the matrix's 16.16 fixed point; the last element is 2.30, so there 1.0 is 1 << 30.
  constexpr int32_t one = 1 << 16;
  struct Case {
    int32_t a, b, c, d;
    int want;
  };
  // Each row is one of the eight Exif orientations. A matrix of zeros, like a missing one, counts
  // as upright.
  const Case cases[] = {{one, 0, 0, one, 1},   {-one, 0, 0, one, 2}, {-one, 0, 0, -one, 3},
                        {one, 0, 0, -one, 4},  {0, one, one, 0, 5},  {0, one, -one, 0, 6},
                        {0, -one, -one, 0, 7}, {0, -one, one, 0, 8}, {0, 0, 0, 0, 1}};
  for (const auto& c : cases) {
    const int32_t m[9] = {c.a, c.b, 0, c.c, c.d, 0, 0, 0, 1 << 30};
    EXPECT_EQ(matrix_orientation(m), c.want);
  }
  EXPECT_EQ(matrix_orientation(nullptr), 1);
}

TEST(Movie, FramesFitWithinMaximumSize) {
  auto o = open_movie(small_mov(0.2, 10, "1920x1080", "mpeg4"));
  auto gen = o.movie->frame_generator(0, 1600, 1600);
  const Image f = gen->frame_at(0, 600);
  // 1920 to 1600 is a factor of 5/6, and 1080 * 5/6 = 900.
  EXPECT_EQ(f.width, 1600);
  EXPECT_EQ(f.height, 900);
}

TEST(Movie, Mp4AndAudioOnly) {
  const std::string mp4 = fixture(
      "clip.mp4", std::string(kFfmpeg) + "-f lavfi -i color=s=32x32:r=10:d=1 -c:v libx264 {out}");
  auto o = open_movie(mp4, Container::Mpeg4);
  EXPECT_NEAR(o.movie->duration(), 1.0, 1e-6);
  EXPECT_EQ(o.movie->video_track_count(), 1u);
  auto audio = open_movie(audio_only_mov());
  EXPECT_GT(audio.movie->duration(), 0.9);
  // No video track is a count of zero, not an error, and the duration stays readable.
  EXPECT_EQ(audio.movie->video_track_count(), 0u);
}

TEST(Movie, EncryptedTrackIsProtected) {
  auto o = open_movie(encrypted_mp4(), Container::Mpeg4);
  // The duration can be read without a key; only the protection flag differs from a plain clip.
  EXPECT_NEAR(o.movie->duration(), 1.0, 1e-6);
  EXPECT_TRUE(o.movie->has_protected_content());
  auto plain = open_movie(small_mov(1.0, 10));
  EXPECT_FALSE(plain.movie->has_protected_content());
}

TEST(Movie, OtherContainersAreRefused) {
  const std::string mkv = fixture(
      "clip.mkv", std::string(kFfmpeg) + "-f lavfi -i color=s=32x32:r=10:d=1 -c:v mpeg4 {out}");
  auto o = open_movie(mkv);
  try {
    o.movie->duration();
    ADD_FAILURE() << "a Matroska file opened as a movie";
  } catch (const CaptureError& e) {
    // Codes from FFmpeg are negative, which sets them apart from the general code 1.
    EXPECT_LT(e.code(), 0);
  }
  EXPECT_THROW(o.movie->video_track_count(), CaptureError);  // the same outcome again
}

TEST(MemoryAsset, Ranges) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  const MemoryAsset asset(data, Container::Mpeg4);
  EXPECT_EQ(asset.content_information().type, "video/mp4");
  EXPECT_EQ(asset.content_information().length, 5);
  EXPECT_TRUE(asset.content_information().byte_range_access);
  EXPECT_EQ(MemoryAsset(data, Container::QuickTime).content_information().type, "video/quicktime");
  struct Case {
    int64_t offset, length;
    bool to_end;
    int64_t want;  // bytes answered, -1 refused
  };
  // An offset equal to the length gives an empty answer, while one past it or below zero is
  // refused. A range running over the end is shortened, and to_end ignores the length: from offset
  // 1 that leaves 4 bytes.
  const Case cases[] = {{0, 2, false, 2}, {3, 10, false, 2}, {5, 1, false, 0}, {6, 1, false, -1},
                        {-1, 1, false, -1}, {1, 0, true, 4}, {0, 5, false, 5}};
  for (const auto& c : cases) {
    const auto r = asset.respond(c.offset, c.length, c.to_end);
    if (c.want < 0) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(int64_t(r->size()), c.want);
      // At offset 5 the answer is empty and data has no such element, so neither may be indexed.
      if (!r->empty()) {
        EXPECT_EQ((*r)[0], data[size_t(c.offset)]);
      }
    }
  }
}

}  // namespace
}  // namespace capture::test
