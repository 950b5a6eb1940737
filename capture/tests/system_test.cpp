// Standard streams over file descriptors, the system name, and whole runs over
// the system's decoders with a scripted recognizer (frame counts, size limits).
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "app/capture.h"
#include "platform/system.h"
#include "platform/system_layers.h"
#include "tests/fakes.h"

namespace capture::test {
namespace {

TEST(System, NameFromKernelRelease) {
  const std::pair<const char*, const char*> cases[] = {
      {"6.18.44-fc-v4990", "linux-6.18.44"}, {"5.10.0-18-amd64", "linux-5.10.0"},
      {"6.1", "linux-6.1.0"},                {"4.19.0+", "linux-4.19.0"},
      {"", "linux-0.0.0"},                   {"abc", "linux-0.0.0"},
      {"6.2.1.7", "linux-6.2.1"},
  };
  for (const auto& [release, want] : cases) EXPECT_EQ(system_name(release), want) << release;
  EXPECT_TRUE(running_system_name().starts_with("linux-"));
}

TEST(System, ReadAndWriteErrorsKeepErrno) {
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error without a special device.
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  FdReader reader(dir);
  uint8_t buf[16];
  try {
    reader.read(buf, sizeof buf);
    ADD_FAILURE();
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), -EISDIR);
  }
  ::close(dir);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Writing to a pipe with no reader raises SIGPIPE, which ends the process by default. With the
  // signal ignored, write() returns EPIPE and the writer can report it.
  const auto old = std::signal(SIGPIPE, SIG_IGN);
  FdWriter strict(fds[1], true);
  try {
    strict.write("x");
    ADD_FAILURE();
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), -EPIPE);
  }
  // The same broken pipe is used again, so the flag is the only difference: true throws the error
  // and false swallows it.
  FdWriter lenient(fds[1], false);
  EXPECT_NO_THROW(lenient.write("x"));
  // The signal setting belongs to the whole process, so the old handler is put back for the tests
  // that follow.
  std::signal(SIGPIPE, old);
  ::close(fds[1]);
}

// The system's decoders and graphics, a scripted recognizer.
struct DecodingRun {
  // The outputs and the recognizer's record belong to the object and aren't reset by run(), so the
  // tests make a new DecodingRun for each run they check.
  SystemLayers layers;
  FakeRecognizer recognizer;
  TextOutput out, err;

  int run(const std::string& type, const std::string& path) {
    MemoryInput in(read_file(path));
    Services s{in, out, err, layers.stills, layers.movies, layers.graphics, recognizer, "linux-1.2.3"};
    const std::vector<std::string> args = {"capture", type, "en-US", "0", "0", "1", "1"};
    return capture::run(args, s);
  }
};

TEST(WholeRun, VideoFrameCounts) {
  struct Case {
    double seconds;
    int fps;
    int lines;  // -1: fails with code 1
  };
  // Frames are taken every 500 ms from 0 and the end itself isn't included: 1.0 s gives 0 and 500,
  // while 1.01 s adds 1000. 300 s gives 600 lines, the last at 299500 ms, and slightly more than
  // 300 s is refused.
  const Case cases[] = {{0.2, 10, 1}, {1.0, 10, 2}, {1.01, 100, 3}, {300, 2, 600}, {300.01, 100, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    DecodingRun r;
    const int status = r.run("mp4", small_mov(c.seconds, c.fps, "16x16"));
    if (c.lines < 0) {
      // The exit status is 2, while the 1 in the message is the error's own code.
      EXPECT_EQ(status, 2);
      EXPECT_EQ(r.err.text, "capture-decode-or-locale-failed:1\n");
      EXPECT_TRUE(r.out.text.empty());
      continue;
    }
    ASSERT_EQ(status, 0) << r.err.text;
    const auto lines = r.out.lines();
    ASSERT_EQ(int(lines.size()), c.lines);
    EXPECT_NE(lines.back().find("\"timeMs\":" + std::to_string((c.lines - 1) * 500) + ","),
              std::string::npos);
    EXPECT_NE(lines.back().find("\"width\":16}"), std::string::npos);
  }
}

TEST(WholeRun, StillSizeLimit) {
  DecodingRun r;
  // 4000x4000 is accepted and reaches the recognizer scaled to 1600x1600. One more column,
  // 4001x4000, is refused, so the limit applies to the stored size and not to the scaled one.
  EXPECT_EQ(r.run("png", fixture("square.png", "convert -size 4000x4000 xc:white {out}")), 0)
      << r.err.text;
  ASSERT_EQ(r.recognizer.image_sizes.size(), 1u);
  EXPECT_EQ(r.recognizer.image_sizes[0], std::make_pair(1600, 1600));
  DecodingRun wide;
  EXPECT_EQ(wide.run("png", fixture("wide.png", "convert -size 4001x4000 xc:white {out}")), 2);
  EXPECT_EQ(wide.err.text, "capture-decode-or-locale-failed:1\n");
  // No recorded size means the refusal came before the recognizer was called.
  EXPECT_TRUE(wide.recognizer.image_sizes.empty());
}

}  // namespace
}  // namespace capture::test

namespace capture::test {
namespace {

TEST(WholeRun, TinyAndThinImages) {
  for (const char* size : {"1x1", "3x2", "1x600", "1600x1"}) {
    SCOPED_TRACE(size);
    const std::string path = fixture(std::string("tiny-") + size + ".png",
                                     std::string("convert -size ") + size + " xc:white {out}");
    const Outcome o = run_capture({"capture", "png", "en", "0", "0", "1", "1"}, read_file(path));
    // A picture too small to hold text is still a success: one output line with an empty list, not
    // an error.
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(o.lines().size(), 1u);
    EXPECT_NE(o.out.find("\"lines\":[]"), std::string::npos);
  }
}

}  // namespace
}  // namespace capture::test
