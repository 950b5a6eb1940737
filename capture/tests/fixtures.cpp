/*
 * Makes the test files and runs the program on them, either inside the test process or as a
 * separate command. Fixtures are built by shell commands on first request, kept in one temporary
 * folder and looked up by name from then on. That folder is created on first use and removed when
 * the process ends normally. The in-process run joins memory streams to the system's layers, and
 * the separate run goes through the shell and collects its output from files; both return the same
 * kind of outcome.
 */
#include "tests/fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "app/capture.h"
#include "app/failure.h"
#include "platform/system_layers.h"

namespace capture::test {
namespace {

struct Scratch {
  std::string path;
  Scratch() {
    // mkdtemp() writes the chosen name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/capture-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    // The form with an error code does not throw for a file system error, which matters in a
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
};

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. quoted() depends on this: its replacement for a
  // quote contains quotes itself, and searching it again would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  out += replace_all(s, "'", "'\\''");
  out += "'";
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A line end at the very end adds no empty line, and a last line without one still counts.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

constexpr const char* kFfmpeg = "ffmpeg -nostdin -y -loglevel error ";

}  // namespace

const std::string& scratch_dir() {
  // Created on the first call and destroyed at normal exit, which removes the folder and each
  // fixture in it.
  static const Scratch scratch;
  return scratch.path;
}

std::string fixture(const std::string& name, const std::string& command) {
  static std::map<std::string, std::string> made;
  // The name alone decides: a known name returns the earlier file and its command is not looked
  // at, so different commands need different names.
  const auto found = made.find(name);
  if (found != made.end()) return found->second;
  const std::string path = scratch_dir() + "/" + name;
  const std::string cmd = replace_all(command, "{out}", quoted(path)) + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("fixture failed: " + cmd);
  // Recorded only after the command succeeded, so a failed fixture is tried again at the next
  // request.
  made[name] = path;
  return path;
}

std::vector<uint8_t> read_file(const std::string& path) {
  const std::string s = read_text(path);
  return {s.begin(), s.end()};
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Puts an Exif segment holding nothing but the orientation in front of the rest of a JPEG, in
// either byte order. The input is expected to begin with the two-byte start marker, which is
// dropped because the new head brings its own.
std::vector<uint8_t> with_exif_orientation(const std::vector<uint8_t>& jpeg, int orientation,
                                           bool big_endian) {
  const auto u16 = [&](std::vector<uint8_t>& v, unsigned x) {
    if (big_endian) {
      v.push_back(uint8_t(x >> 8));
      v.push_back(uint8_t(x));
    } else {
      v.push_back(uint8_t(x));
      v.push_back(uint8_t(x >> 8));
    }
  };
  std::vector<uint8_t> tiff;
  tiff.push_back(big_endian ? 'M' : 'I');
  tiff.push_back(big_endian ? 'M' : 'I');
  u16(tiff, 42);
  // Four-byte numbers are written as two halves, and the byte order decides which comes first: 8
  // is 0, 8 in big-endian and 8, 0 in little-endian.
  u16(tiff, big_endian ? 0 : 8);  // IFD0 at offset 8
  u16(tiff, big_endian ? 8 : 0);
  u16(tiff, 1);                   // one entry: orientation, SHORT, count 1
  u16(tiff, 0x0112);
  u16(tiff, 3);
  u16(tiff, big_endian ? 0 : 1);
  u16(tiff, big_endian ? 1 : 0);
  // A two-byte value sits at the start of its four-byte field in both byte orders, so the zero
  // filler follows it either way.
  u16(tiff, unsigned(orientation));
  u16(tiff, 0);
  tiff.insert(tiff.end(), 4, 0);  // no next IFD
  // The segment length counts its own two bytes, the six of the Exif label and the 26 of the TIFF
  // part, 34 in all, but not the marker before it.
  const size_t length = 2 + 6 + tiff.size();
  const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length),
                          'E', 'x', 'i', 'f', 0, 0};
  const size_t skip = std::min<size_t>(2, jpeg.size());
  std::vector<uint8_t> out(sizeof head + tiff.size() + jpeg.size() - skip);
  std::memcpy(out.data(), head, sizeof head);
  std::memcpy(out.data() + sizeof head, tiff.data(), tiff.size());
  std::memcpy(out.data() + sizeof head + tiff.size(), jpeg.data() + skip, jpeg.size() - skip);
  return out;
}

std::vector<uint8_t> fixture_bytes(const std::string& name, const std::string& command) {
  return read_file(fixture(name, command));
}

std::string text_png() {
  return fixture("text.png",
                 "convert -size 900x200 xc:white -font DejaVu-Sans -pointsize 44 -fill black "
                 "-annotate +30+115 'The quick brown fox jumps' {out}");
}

// The picture is stored turned 90 degrees anticlockwise and tagged 6, which tells a reader to turn
// it clockwise. Whoever honours the tag sees the upright 900 x 200 text; whoever ignores it sees
// 200 x 900.
std::string orientation_jpeg() {
  const std::string stored =
      fixture("turned.jpg", "convert " + quoted(text_png()) + " -rotate -90 -quality 92 {out}");
  const std::string path = scratch_dir() + "/oriented.jpg";
  // This file does not go through fixture(), so the flag takes the place of its lookup and the
  // file is written once.
  static bool made = false;
  if (!made) {
    write_file(path, with_exif_orientation(read_file(stored), 6));  // turn 90 degrees clockwise
    made = true;
  }
  return path;
}

// Two frames a second for one second give two frames, enough to make the file more than a single
// image.
std::string animated_png() {
  return fixture("animated.png", std::string(kFfmpeg) +
                                     "-f lavfi -i color=c=red:s=32x32:r=2:d=1 -plays 0 -f apng {out}");
}

std::string small_mov(double seconds, int fps, const std::string& size, const std::string& codec) {
  std::ostringstream name;
  // Every parameter goes into the name, because fixture() would otherwise return a clip made with
  // other settings. One second at 10 frames of 32x32 in libx264 is clip-1-10-32x32-libx264.mov.
  name << "clip-" << seconds << "-" << fps << "-" << size << "-" << codec << ".mov";
  std::ostringstream cmd;
  cmd << kFfmpeg << "-f lavfi -i color=c=gray:s=" << size << ":r=" << fps << ":d=" << seconds
      << " -c:v " << codec << " {out}";
  return fixture(name.str(), cmd.str());
}

std::string audio_only_mov() {
  return fixture("audio.mov", std::string(kFfmpeg) + "-f lavfi -i sine=d=1 -c:a aac {out}");
}

std::string encrypted_mp4() {
  return fixture("encrypted.mp4", std::string(kFfmpeg) +
                                      "-f lavfi -i color=s=32x32:r=10:d=1 -c:v libx264 "
                                      "-encryption_scheme cenc-aes-ctr "
                                      "-encryption_key 76a6c65c5ea762046bd749a2e632ccbb "
                                      "-encryption_kid a7e61c373e219033c21091fa607bf3b8 {out}");
}

size_t MemoryInput::read(uint8_t* buf, size_t capacity) {
  ++reads;
  // The smallest of the room offered, the piece size and the bytes left. At the end this is 0,
  // which means end of stream unless a failure code is set, in which case that is thrown instead.
  const size_t n = std::min(std::min(capacity, piece_), data_.size() - at_);
  if (n == 0 && fail_code != 0) throw CaptureError(fail_code);
  std::memcpy(buf, data_.data() + at_, n);
  at_ += n;
  return n;
}

std::vector<std::string> TextOutput::lines() const { return split_lines(text); }
std::vector<std::string> Outcome::lines() const { return split_lines(out); }

// Each call has its own streams, so outcomes do not mix, while the layers and whatever they have
// loaded are shared between calls.
Outcome run_capture(const std::vector<std::string>& args, std::vector<uint8_t> input) {
  // Loaded once and kept to the end: Tesseract's own caches are torn down before
  // function-local statics would be.
  static SystemLayers* const layers = new SystemLayers;
  MemoryInput in(std::move(input));
  TextOutput out, err;
  Services services = layers->services(in, out, err);
  Outcome o;
  o.status = run(args, services);
  o.out = out.text;
  o.err = err.text;
  return o;
}

// Runs the built program through the shell. Both result files are overwritten by each call, so
// they are read back before returning.
Outcome run_program(const std::vector<std::string>& args, const std::string& input_command) {
  const std::string out = scratch_dir() + "/program.out";
  const std::string err = scratch_dir() + "/program.err";
  std::string cmd;
  // The parentheses group the command, so the output of all its parts goes into the pipe.
  if (!input_command.empty()) cmd.append("(").append(input_command).append(") | ");
  cmd += quoted(CAPTURE_PROGRAM);
  for (const auto& a : args) cmd.append(" ").append(quoted(a));
  // Without an input command the program gets an empty standard input and cannot wait on the
  // terminal.
  if (input_command.empty()) cmd += " </dev/null";
  cmd.append(" >").append(quoted(out)).append(" 2>").append(quoted(err));
  const int rc = std::system(cmd.c_str());
  Outcome o;
  // A pipeline ends with the status of its last command, here the program, not the input command.
  // -1 means that the shell did not exit normally.
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = read_text(out);
  o.err = read_text(err);
  return o;
}

}  // namespace capture::test
