// Bad input of every kind through the whole run with the system's layers: each
// ends with the failure line and exit status 2. Also built under AddressSanitizer.
#include <gtest/gtest.h>

#include <random>
#include <zlib.h>

#include "tests/fixtures.h"

namespace capture::test {
namespace {

constexpr const char* kPrefix = "capture-decode-or-locale-failed:";

std::vector<std::string> args(const std::string& type) {
  return {"capture", type, "en-US", "0", "0", "1", "1"};
}

// With an empty code any failure code except 0 will do; otherwise the error output must match
// exactly. Either way nothing may have been written to the output, so this suits runs that fail
// before their first line.
void expect_failure(const Outcome& o, const std::string& code) {
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.out.empty());
  if (code.empty()) {
    EXPECT_EQ(o.err.rfind(kPrefix, 0), 0u) << o.err;
    EXPECT_EQ(o.err.back(), '\n');
    EXPECT_NE(o.err, std::string(kPrefix) + "0\n");
  } else {
    EXPECT_EQ(o.err, kPrefix + code + "\n");
  }
}

// The standard fixes the sequence of mt19937, so a seed gives the same bytes on every platform and
// a failing case can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = uint8_t(gen());
  return out;
}

// Writes the highest byte first, the order PNG uses; the four bytes from `at` must already exist.
void put_be32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + size_t(k)] = uint8_t(v >> (24 - 8 * k));
}

// A PNG whose header claims width x height (CRC kept valid).
std::vector<uint8_t> png_claiming(uint32_t width, uint32_t height) {
  auto d = read_file(text_png());
  // The signature takes 8 bytes, the chunk length 4 and the name IHDR 4, which puts the width at
  // 16 and the height at 20. The checksum at 29 covers the name and 13 data bytes, 17 from offset
  // 12. Left stale, it could get the file refused for its checksum instead of its size.
  put_be32(d, 16, width);
  put_be32(d, 20, height);
  put_be32(d, 29, uint32_t(crc32(0, d.data() + 12, 17)));
  return d;
}

// A JPEG whose frame header claims width x height.
std::vector<uint8_t> jpeg_claiming(uint16_t width, uint16_t height) {
  auto d = read_file(orientation_jpeg());
  // Starts after the two-byte start marker and changes the first baseline (C0) or progressive (C2)
  // frame header. Marker, length and precision take 5 bytes, so the height is at i + 5 and the
  // width at i + 7, high byte first. The loop bound keeps i + 8 inside the data.
  for (size_t i = 2; i + 9 < d.size(); ++i) {
    if (d[i] == 0xFF && (d[i + 1] == 0xC0 || d[i + 1] == 0xC2)) {
      d[i + 5] = uint8_t(height >> 8);
      d[i + 6] = uint8_t(height);
      d[i + 7] = uint8_t(width >> 8);
      d[i + 8] = uint8_t(width);
      break;
    }
  }
  return d;
}

std::vector<uint8_t> half(std::vector<uint8_t> d) {
  d.resize(d.size() / 2);
  return d;
}

TEST(BadInput, RandomBytesForEveryType) {
  for (const char* type : {"png", "jpg", "jpeg", "mov", "mp4"}) {
    for (const uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(type) + " seed " + std::to_string(seed));
      // Still types must fail with code 1; for "mov" and "mp4" any code other than 0 is accepted.
      expect_failure(run_capture(args(type), random_bytes(4096, seed)),
                     std::string(type).starts_with("m") ? "" : "1");
    }
  }
  // Random bytes behind a valid signature.
  auto png = random_bytes(2048, 3);
  const uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::copy(std::begin(sig), std::end(sig), png.begin());
  expect_failure(run_capture(args("png"), png), "1");
  auto jpg = random_bytes(2048, 4);
  jpg[0] = 0xFF, jpg[1] = 0xD8, jpg[2] = 0xFF;
  expect_failure(run_capture(args("jpg"), jpg), "1");
}

TEST(BadInput, EmptyStream) {
  for (const char* type : {"png", "mov", "mp4", "bogus"}) expect_failure(run_capture(args(type), {}), "1");
}

TEST(BadInput, HugeClaimedSizes) {
  // The sizes break the limits in different ways: too many pixels (4001 x 4000 is 16,004,000), one
  // side too long, or a side of zero. The JPEG rows also run under "png", which takes the same
  // still-image path as "jpg".
  const std::vector<uint8_t> cases[] = {
      png_claiming(100000, 100000), png_claiming(0x7FFFFFFF, 1), png_claiming(4001, 4000),
      png_claiming(16385, 1), png_claiming(0, 10),
      jpeg_claiming(65000, 65000), jpeg_claiming(4001, 4000),
  };
  for (const auto& bytes : cases) expect_failure(run_capture(args("png"), bytes), "1");
}

TEST(BadInput, TruncatedFiles) {
  expect_failure(run_capture(args("png"), half(read_file(text_png()))), "1");
  expect_failure(run_capture(args("jpg"), half(read_file(orientation_jpeg()))), "1");
  const auto mov = read_file(small_mov(1.0, 10));
  expect_failure(run_capture(args("mov"), half(mov)), "");
  // Forty bytes cut the file off near its very start, unlike the half above.
  expect_failure(run_capture(args("mov"), std::vector<uint8_t>(mov.begin(), mov.begin() + 40)), "");
}

TEST(BadInput, AnimatedImage) { expect_failure(run_capture(args("png"), read_file(animated_png())), "1"); }

TEST(BadInput, VideoWithoutVideoTrack) {
  expect_failure(run_capture(args("mov"), read_file(audio_only_mov())), "1");
}

TEST(BadInput, ProtectedVideo) {
  expect_failure(run_capture(args("mp4"), read_file(encrypted_mp4())), "1");
}

TEST(BadInput, VideoTooLong) {
  // One second over the limit of 300; one tiny frame per second keeps the fixture small.
  expect_failure(run_capture(args("mov"), read_file(small_mov(301, 1, "16x16"))), "1");
}

TEST(BadInput, MutatedFiles) {
  // Small valid files with bytes overwritten at random: each run ends cleanly, either way.
  const std::string marked = fixture(
      "mutate.png", "convert -size 40x30 xc:white -fill black -draw 'rectangle 5,5 20,20' {out}");
  const std::string jpeg = fixture("mutate.jpg", "convert " + marked + " {out}");
  const std::pair<std::string, std::string> files[] = {
      {"png", marked}, {"jpg", jpeg}, {"mov", small_mov(1.0, 10, "32x32", "libx264")}};
  for (const auto& [type, path] : files) {
    const auto original = read_file(path);
    std::mt19937 gen(7);
    for (int round = 0; round < 40; ++round) {
      // A fresh copy each round, so damage does not build up from one round to the next.
      auto bytes = original;
      const int flips = 1 + int(gen() % 8);
      // The right side of an assignment is evaluated first, so the new value is drawn before the
      // position and the sequence stays repeatable. Two draws may hit the same byte.
      for (int k = 0; k < flips; ++k) bytes[gen() % bytes.size()] = uint8_t(gen());
      SCOPED_TRACE(type + " round " + std::to_string(round));
      const Outcome o = run_capture(args(type), bytes);
      if (o.status == 0) {
        EXPECT_FALSE(o.out.empty());
        EXPECT_TRUE(o.err.empty());
      } else {
        // The output is not checked here, because a damaged video can fail after lines for earlier
        // frames were written.
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.rfind(kPrefix, 0), 0u) << o.err;
      }
    }
  }
}

TEST(BadInput, StillImageAsVideo) {
  expect_failure(run_capture(args("mov"), read_file(text_png())), "");
}

}  // namespace
}  // namespace capture::test
