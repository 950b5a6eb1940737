// Scripted layers for testing the program logic without decoders or a recognizer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/failure.h"
#include "app/layers.h"
#include "tests/fixtures.h"

namespace capture::test {

// An image whose pixel (x, y) has red x % 256 and green y % 256.
inline Image gradient(int width, int height) {
  // Pixels are four bytes each and the first two encode the position, modulo 256, so a test can
  // tell where a copied pixel came from.
  Image img(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = img.row(y) + size_t(x) * 4;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
    }
  }
  return img;
}

// Stands in for the still decoder. The source it opens keeps a reference back to this object and
// reads the settings at each call, so the fake must outlive its sources and its counters remain
// readable after a run.
class FakeStills : public StillDecoder {
 public:
  bool opens = true;
  size_t count = 1;
  bool has_properties = true;
  StillProperties properties{100, 100};
  std::optional<Image> image = gradient(100, 100);
  int opened = 0;
  int thumbnails = 0;
  int asked_side = 0;

  std::unique_ptr<StillSource> open(std::span<const uint8_t>) override {
    // Counted before the check, so a refused open counts as well.
    ++opened;
    if (!opens) return nullptr;
    struct Source : StillSource {
      FakeStills& f;
      explicit Source(FakeStills& s) : f(s) {}
      size_t count() override { return f.count; }
      std::optional<StillProperties> properties(size_t) override {
        if (!f.has_properties) return std::nullopt;
        return f.properties;
      }
      std::optional<Image> thumbnail(size_t, int side) override {
        // Counted even when `image` is empty, which is how a test tells failed decoding from a
        // check that stopped earlier.
        ++f.thumbnails;
        f.asked_side = side;
        return f.image;
      }
    };
    return std::make_unique<Source>(*this);
  }
};

// Stands in for the movie reader. The movie and its frame generator both refer back to this
// object, so settings made before the run apply to them and the requested times can be read
// afterwards.
class FakeMovies : public MovieReader {
 public:
  double duration = 1.0;
  bool is_protected = false;
  size_t tracks = 1;
  FrameSize size{64, 48};
  int64_t duration_error = 0;   // thrown by duration() when not 0
  int64_t frame_error = 0;      // thrown by the frame request number `failing_frame`
  int failing_frame = -1;
  std::vector<double> requested;  // seconds of each frame request
  Container container = Container::QuickTime;
  int opened = 0;

  std::unique_ptr<Movie> open(std::span<const uint8_t>, Container c) override {
    ++opened;
    container = c;
    struct Frames : FrameGenerator {
      FakeMovies& f;
      explicit Frames(FakeMovies& m) : f(m) {}
      Image frame_at(int64_t value, int32_t timescale) override {
        // The number of requests served so far is the index of this one, counted from 0; the
        // default of -1 never matches. A failing request throws before it is recorded, so
        // `requested` holds successful ones only.
        if (int(f.requested.size()) == f.failing_frame) throw CaptureError(f.frame_error);
        f.requested.push_back(double(value) / timescale);
        // A fractional size is cut to whole pixels, 10.5 becoming 10. The size limits given to
        // frame_generator() are ignored.
        return gradient(int(f.size.width), int(f.size.height));
      }
    };
    struct M : Movie {
      FakeMovies& f;
      explicit M(FakeMovies& m) : f(m) {}
      double duration() override {
        if (f.duration_error) throw CaptureError(f.duration_error);
        return f.duration;
      }
      bool has_protected_content() override { return f.is_protected; }
      size_t video_track_count() override { return f.tracks; }
      FrameSize natural_size(size_t) override { return f.size; }
      std::unique_ptr<FrameGenerator> frame_generator(size_t, int, int) override {
        return std::make_unique<Frames>(f);
      }
    };
    return std::make_unique<M>(*this);
  }
};

// Cuts and draws with nearest-neighbour sampling; "encodes" as bytes of a set size.
class FakeGraphics : public Graphics {
 public:
  size_t jpeg_size = 100;
  bool draw_fails = false;
  std::vector<std::pair<int, int>> drawn;  // sizes asked of draw()
  std::optional<PixelRect> last_cut;

  std::optional<Image> cut(const Image& image, const PixelRect& r) override {
    // Recorded as requested, before it is clipped to the image.
    last_cut = r;
    // Keeps the part of the rectangle that lies inside the image. With x = -5 and width 20 on an
    // image 100 wide, the columns run from 0 to 15 and the result is 15 wide. A rectangle wholly
    // outside gives no image.
    const int64_t l = std::max<int64_t>(r.x, 0), t = std::max<int64_t>(r.y, 0);
    const int64_t rr = std::min<int64_t>(r.x + r.width, image.width);
    const int64_t b = std::min<int64_t>(r.y + r.height, image.height);
    if (rr <= l || b <= t) return std::nullopt;
    Image out(int(rr - l), int(b - t));
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        std::copy_n(image.row(int(t) + y) + (l + x) * 4, 4, out.row(y) + x * 4);
      }
    }
    return out;
  }
  std::optional<Image> draw(const Image& image, int w, int h) override {
    // Recorded before the failure setting is looked at, so failed attempts are listed too.
    drawn.emplace_back(w, h);
    if (draw_fails) return std::nullopt;
    Image out(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Scales the position with whole-number division: from 100 columns to 50, column 3 reads
        // column 3 * 100 / 50 = 6. As x stays below w and y below h, the source position stays
        // inside the image.
        std::copy_n(image.row(y * image.height / h) + (x * image.width / w) * 4, 4,
                    out.row(y) + x * 4);
      }
    }
    return out;
  }
  std::optional<std::vector<uint8_t>> encode_jpeg(const Image&, double) override {
    // The length depends on neither image nor quality, so a test alone decides how large the
    // result looks.
    return std::vector<uint8_t>(jpeg_size, 0xAB);
  }
};

// Returns the observations it was given, whatever the image shows. Requests and image sizes are
// recorded before an error is thrown, so a failing call can be inspected as well.
class FakeRecognizer : public TextRecognizer {
 public:
  std::vector<std::string> fast{"en-US", "fr-FR"};
  // Holds the fast languages and three more, so a language such as "ja-JP" is found at the
  // accurate level alone.
  std::vector<std::string> accurate{"en-US", "fr-FR", "zh-Hans", "zh-Hant", "ja-JP"};
  std::vector<TextObservation> observations;
  int64_t languages_error = 0;
  int64_t recognize_error = 0;
  std::vector<RecognitionRequest> requests;
  std::vector<std::pair<int, int>> image_sizes;

  std::string name() const override { return "tesseract"; }
  int revision() const override { return 7; }
  std::vector<std::string> supported_languages(RecognitionLevel level) override {
    if (languages_error) throw CaptureError(languages_error);
    return level == RecognitionLevel::Fast ? fast : accurate;
  }
  std::vector<TextObservation> recognize(const Image& image,
                                         const RecognitionRequest& request) override {
    requests.push_back(request);
    image_sizes.emplace_back(image.width, image.height);
    if (recognize_error) throw CaptureError(recognize_error);
    return observations;
  }
};

// All fakes bundled with memory streams.
struct FakeRun {
  // Ten bytes, because empty input fails before any decoder is opened; the still and movie fakes
  // ignore the content.
  MemoryInput input{std::vector<uint8_t>(10, 1)};
  TextOutput output;
  TextOutput error;
  FakeStills stills;
  FakeMovies movies;
  FakeGraphics graphics;
  FakeRecognizer recognizer;

  // The result refers to the members of this object, which must outlive it; that is also why a
  // test can read `output` and `error` after the run.
  Services services() {
    return Services{input, output, error, stills, movies, graphics, recognizer, "linux-6.1.0"};
  }
  int run(const std::vector<std::string>& args) {
    Services s = services();
    // The qualified name is needed, since inside this struct a plain run would find the member
    // function.
    return capture::run(args, s);
  }
};

}  // namespace capture::test
