// Still images through the PNG and JPEG decoders: properties as stored, upright
// scaled decoding, EXIF orientation, animated PNG, pixel formats.
#include <gtest/gtest.h>

#include <cmath>
#include <zlib.h>

#include "platform/orientation.h"
#include "platform/still_decoder.h"
#include "tests/fixtures.h"

namespace capture::test {
namespace {

// An asymmetric picture: a red block top-left, a blue block bottom-right, on white.
std::string marked_png() {
  // The red block is 20x10 and the blue one 10x10, in opposite corners of a 60x40 field. No flip
  // or quarter turn maps the picture onto itself, so a wrong orientation shows up in a pixel
  // comparison.
  return fixture("marked.png",
                 "convert -size 60x40 xc:white -fill red -draw 'rectangle 0,0 19,9' "
                 "-fill blue -draw 'rectangle 50,30 59,39' {out}");
}

Image decode(const std::vector<uint8_t>& bytes, int side = 1600) {
  // Failures become exceptions, which GoogleTest reports as a failed test, so callers can use the
  // result without checking it. The image is returned by value because the decoder, the source and
  // the optional result all end with this call.
  ImageDecoder decoder;
  auto source = decoder.open(bytes);
  if (!source) throw std::runtime_error("not opened");
  auto image = source->thumbnail(0, side);
  if (!image) throw std::runtime_error("not decoded");
  return *image;
}

// Mean absolute difference per channel of two images of one size.
double difference(const Image& a, const Image& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // Images of different sizes can't be compared by index. 255 is the largest mean possible, so any
  // limit used by the callers fails as well.
  if (a.width != b.width || a.height != b.height) return 255;
  double sum = 0;
  // Pixels take four bytes and the inner loop reads the first three, so the fourth doesn't count.
  // If one channel is off by 30 everywhere and the other two match, the result is 10.
  for (size_t i = 0; i < a.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) sum += std::abs(int(a.pixels[i + c]) - int(b.pixels[i + c]));
  }
  return sum / (double(a.width) * a.height * 3);
}

TEST(Still, PngPropertiesAndDecode) {
  ImageDecoder decoder;
  const auto bytes = read_file(text_png());
  auto source = decoder.open(bytes);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->count(), 1u);
  const auto props = source->properties(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixel_width, 900);
  EXPECT_EQ(props->pixel_height, 200);
  // The index is zero-based, so 1 is already past the single frame and has to give no properties.
  EXPECT_FALSE(source->properties(1));
  // 1600 is an upper limit on the longer side, not a target: a 900x200 picture keeps its size. At
  // 450 below, the same picture is halved to 450x100.
  const auto full = source->thumbnail(0, 1600);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 900);
  EXPECT_EQ(full->height, 200);
  const auto small = source->thumbnail(0, 450);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 450);
  EXPECT_EQ(small->height, 100);
}

TEST(Still, EveryExifOrientationTurnedUpright) {
  // The operation that turns a picture stored with orientation N upright, as ImageMagick names it.
  const char* upright_ops[] = {"", "-flop", "-rotate 180", "-flip",
                               "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
  // The reference pictures are derived from this JPEG rather than from the PNG, so compression
  // loss is present on both sides and the limit can stay as low as 2.0.
  const std::string stored = fixture("marked.jpg", "convert " + marked_png() + " -quality 95 {out}");
  const auto plain = read_file(stored);
  for (int o = 1; o <= 8; ++o) {
    SCOPED_TRACE(o);
    const std::string upright = fixture("upright" + std::to_string(o) + ".png",
                                        "convert " + stored + " " + upright_ops[o - 1] + " {out}");
    // The last argument is true for even orientations and false for odd ones, so both settings are
    // exercised, four orientations each.
    const auto bytes = with_exif_orientation(plain, o, o % 2 == 0);
    EXPECT_EQ(jpeg_orientation(bytes), o);
    ImageDecoder decoder;
    auto source = decoder.open(bytes);
    ASSERT_TRUE(source);
    // Orientations 5 to 8 decode to 40x60, but the reported width remains 60 for all eight:
    // properties describe the stored picture and only decoding turns it.
    EXPECT_EQ(source->properties(0)->pixel_width, 60);  // as stored
    EXPECT_LT(difference(decode(bytes), decode(read_file(upright))), 2.0);
  }
}

TEST(Still, OrientedJpegKeepsStoredSizeAndDecodesUpright) {
  const auto bytes = read_file(orientation_jpeg());
  ImageDecoder decoder;
  auto source = decoder.open(bytes);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->properties(0)->pixel_width, 200);
  EXPECT_EQ(source->properties(0)->pixel_height, 900);
  const Image upright = decode(bytes);
  EXPECT_EQ(upright.width, 900);
  EXPECT_EQ(upright.height, 200);
  // The limit is looser than in the previous test because a JPEG is compared with the PNG, so its
  // compression loss counts here.
  EXPECT_LT(difference(upright, decode(read_file(text_png()))), 6.0);
}

TEST(Still, ApplyOrientationCorners) {
  // 3x2 image; each pixel's red value is its index y*3+x.
  Image img(3, 2);
  // The index times 4 lands on the red byte of each pixel; the loop below reads the results back
  // with the same step.
  for (int i = 0; i < 6; ++i) img.pixels[size_t(i) * 4] = uint8_t(i);
  struct Case {
    int orientation;
    int w, h;
    std::vector<int> want;  // red values row by row
  };
  // Orientations 5 to 8 exchange width and height. With 6, the rows 0 1 2 and 3 4 5 are turned
  // clockwise: the left column read from the bottom up, 3 0, becomes the first row, followed by 4
  // 1 and 5 2.
  const Case cases[] = {
      {1, 3, 2, {0, 1, 2, 3, 4, 5}}, {2, 3, 2, {2, 1, 0, 5, 4, 3}},
      {3, 3, 2, {5, 4, 3, 2, 1, 0}}, {4, 3, 2, {3, 4, 5, 0, 1, 2}},
      {5, 2, 3, {0, 3, 1, 4, 2, 5}}, {6, 2, 3, {3, 0, 4, 1, 5, 2}},
      {7, 2, 3, {5, 2, 4, 1, 3, 0}}, {8, 2, 3, {2, 5, 1, 4, 0, 3}},
  };
  for (const auto& c : cases) {
    const Image out = apply_orientation(img, c.orientation);
    ASSERT_EQ(out.width, c.w);
    ASSERT_EQ(out.height, c.h);
    std::vector<int> got;
    for (size_t i = 0; i < out.pixels.size(); i += 4) got.push_back(out.pixels[i]);
    EXPECT_EQ(got, c.want) << "orientation " << c.orientation;
  }
}

TEST(Still, TiffOrientationMalformed) {
  const std::vector<uint8_t> cases[] = {
      {},
      {'I', 'I', 42, 0},
      {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0},                  // entry cut off
      {'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0},                  // bad byte order
      {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x12, 0, 3, 0, 0, 0, 1, 0, 9, 0, 0},  // value 9
      {'I', 'I', 42, 0, 0xff, 0xff, 0xff, 0xff},            // IFD past the end
  };
  // Input that can't be used gives 1, the orientation that leaves the picture as stored, so a
  // broken tag doesn't stop an image from decoding.
  for (const auto& c : cases) EXPECT_EQ(tiff_orientation(c), 1);
  // This matches the malformed 'M', 'M' case byte for byte except for 6 in place of 9, so that
  // case is refused for its value alone and not for its layout.
  const std::vector<uint8_t> good = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                                     1, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0};
  EXPECT_EQ(tiff_orientation(good), 6);
}

TEST(Still, PixelFormatsDecode) {
  // Each a variant of the marked picture; all must decode to about the same colours.
  struct Variant {
    const char* name;
    const char* options;
    const char* writer;  // ImageMagick output coder prefix
  };
  // The coder prefix forces how the PNG is stored; without it ImageMagick picks a layout from the
  // file name and the picture's content.
  const Variant variants[] = {
      {"gray.png", "-colorspace Gray", ""},
      {"palette.png", "-type Palette", "PNG8:"},
      {"deep.png", "-depth 16", "PNG48:"},
      {"alpha.png", "-alpha set", "PNG32:"},
      {"interlaced.png", "-interlace PNG", ""},
      {"gray.jpg", "-colorspace Gray", ""},
      {"progressive.jpg", "-interlace JPEG -quality 95", ""},
      {"cmyk.jpg", "-colorspace CMYK -quality 95", ""},
  };
  const Image ref = decode(read_file(marked_png()));
  for (const auto& [name, options, writer] : variants) {
    SCOPED_TRACE(name);
    const std::string path = fixture(
        name, "convert " + marked_png() + " " + options + " " + writer + "{out}");
    const Image img = decode(read_file(path));
    // Gray variants lose the colour of the two blocks, 300 of 2400 pixels. That can move the mean
    // by up to 255/8, about 32, which the limit of 60 allows and 8 might not.
    const bool gray = std::string(name).starts_with("gray");
    EXPECT_LT(difference(img, ref), gray ? 60.0 : 8.0);
  }
}

TEST(Still, TransparentPartsAreBlack) {
  const std::string path =
      fixture("clear.png", "convert -size 8x8 xc:none -fill black -draw 'point 0,0' PNG32:{out}");
  const Image img = decode(read_file(path));
  // This is the red byte of the pixel at column 4 in row 4, well away from the one opaque point at
  // 0,0.
  EXPECT_EQ(img.row(4)[4 * 4], 0);
}

TEST(Still, LargeImagesDecodeScaled) {
  const std::string jpg =
      fixture("big.jpg", "convert -size 4000x3000 gradient:white-black -quality 80 {out}");
  const Image j = decode(read_file(jpg));
  // The longer side goes from 4000 to 1600, a factor of 0.4, so 3000 becomes 1200. The brightness
  // checks below look at the first and last rows, which also catches a picture decoded upside down
  // or cut short.
  EXPECT_EQ(j.width, 1600);
  EXPECT_EQ(j.height, 1200);
  EXPECT_GT(j.row(0)[0], 200);   // white top
  EXPECT_LT(j.row(1199)[0], 50);  // black bottom
  const std::string png = fixture("square.png", "convert -size 4000x4000 xc:white {out}");
  const Image p = decode(read_file(png));
  EXPECT_EQ(p.width, 1600);
  EXPECT_EQ(p.height, 1600);
  // 3 * 1600 / 1601 is about 2.998, so the short side must round to 3 where cutting off the
  // fraction would give 2. In the next case 1 * 1600 / 16000 is 0.1, and the result is held at 1
  // so that no side becomes zero.
  EXPECT_EQ(thumbnail_size(3, 1601, 1600), std::make_pair(3, 1600));
  EXPECT_EQ(thumbnail_size(1, 16000, 1600), std::make_pair(1, 1600));
}

// PNG bytes with an eXIf chunk recording `orientation` inserted after IHDR.
std::vector<uint8_t> png_with_exif(const std::vector<uint8_t>& png, int orientation) {
  // The TIFF body of an Exif segment made for a JPEG, without its 12-byte APP1 head.
  const auto jpeg = with_exif_orientation({0xFF, 0xD8}, orientation);
  // The 12 bytes are the two of the JPEG start marker, two for the APP1 marker, two for its length
  // and six for the Exif identifier.
  const std::vector<uint8_t> tiff(jpeg.begin() + 12, jpeg.end());
  // A PNG chunk length has four bytes, big-endian, and counts the data without type or checksum.
  // Only the lowest byte is filled in, so the body must stay under 256 bytes.
  std::vector<uint8_t> chunk = {0, 0, 0, uint8_t(tiff.size()), 'e', 'X', 'I', 'f'};
  chunk.insert(chunk.end(), tiff.begin(), tiff.end());
  // The checksum covers the type and the data but not the length field, hence the skipped first
  // four bytes.
  const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
  for (int k = 3; k >= 0; --k) chunk.push_back(uint8_t(crc >> (8 * k)));
  // 33 is 8 bytes of signature plus the IHDR chunk: 4 length, 4 type, 13 data and 4 checksum. IHDR
  // must stay the first chunk, so nothing can be inserted earlier.
  std::vector<uint8_t> out(png.begin(), png.begin() + 33);  // signature and IHDR
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

TEST(Still, PngExifOrientation) {
  const auto plain = read_file(marked_png());
  const auto turned = png_with_exif(plain, 6);
  EXPECT_EQ(png_header(turned)->orientation, 6);
  const Image img = decode(turned);
  // The stored picture is 60x40, so swapped sides show that the tag was applied while decoding and
  // not merely read by png_header.
  EXPECT_EQ(img.width, 40);
  EXPECT_EQ(img.height, 60);
  const std::string ref = fixture("marked-cw.png", "convert " + marked_png() + " -rotate 90 {out}");
  EXPECT_LT(difference(img, decode(read_file(ref))), 1.0);
}

TEST(Still, AnimatedPngCountsFrames) {
  const auto bytes = read_file(animated_png());
  const auto header = png_header(bytes);
  ASSERT_TRUE(header);
  // The header parser and the opened source each report a count, and the two must agree.
  EXPECT_EQ(header->count, 2u);
  ImageDecoder decoder;
  auto source = decoder.open(bytes);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->count(), 2u);
}

TEST(Still, FormatFromBytesNotName) {
  ImageDecoder decoder;
  const auto png = read_file(text_png());
  EXPECT_TRUE(decoder.open(png));
  const std::vector<uint8_t> other[] = {{}, {0x89, 'P', 'N'}, {'G', 'I', 'F', '8', '9', 'a'},
                                        {0xFF, 0xD8, 0xFF}};
  for (const auto& bytes : other) {
    auto source = decoder.open(bytes);
    // Refusing to open and opening without yielding an image both count as a rejection, since a
    // decoder may notice a cut-off file only when it reads the pixels.
    EXPECT_TRUE(!source || !source->thumbnail(0, 1600));
  }
}

}  // namespace
}  // namespace capture::test
