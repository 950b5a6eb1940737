// Test helpers: media files made at test time with ImageMagick and ffmpeg,
// in-memory streams, and running capture in-process or as a program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/layers.h"

namespace capture::test {

// A folder for this test process, removed at exit.
const std::string& scratch_dir();

// Path of `name` in the scratch folder, made once by `command` (a shell command
// in which every "{out}" stands for that path). Throws when the command fails.
std::string fixture(const std::string& name, const std::string& command);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// JPEG bytes with an Exif segment recording `orientation` (1 to 8) inserted after SOI.
std::vector<uint8_t> with_exif_orientation(const std::vector<uint8_t>& jpeg, int orientation,
                                           bool big_endian = false);
std::vector<uint8_t> fixture_bytes(const std::string& name, const std::string& command);

// Common fixtures.
std::string text_png();           // a clear English sentence, black on white, 900x200
std::string orientation_jpeg();   // the same, stored turned, EXIF orientation 6
std::string animated_png();       // two frames
std::string small_mov(double seconds, int fps, const std::string& size = "32x32",
                      const std::string& codec = "mpeg4");
std::string audio_only_mov();
std::string encrypted_mp4();      // common encryption (AES-CTR) of a 1 s clip

// Standard input served from memory, optionally in fixed-size pieces or failing.
class MemoryInput : public ByteReader {
 public:
  explicit MemoryInput(std::vector<uint8_t> data, size_t piece = SIZE_MAX)
      : data_(std::move(data)), piece_(piece) {}
  size_t read(uint8_t* buf, size_t capacity) override;
  size_t reads = 0;
  int64_t fail_code = 0;  // thrown by the read after all data when not 0

 private:
  std::vector<uint8_t> data_;
  size_t piece_;
  size_t at_ = 0;
};

class TextOutput : public ByteWriter {
 public:
  void write(std::string_view bytes) override { text.append(bytes); }
  std::vector<std::string> lines() const;
  std::string text;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> lines() const;
};

// capture in-process with the system layers.
Outcome run_capture(const std::vector<std::string>& args, std::vector<uint8_t> input);

// The capture program with standard input from a shell command's output (or empty).
Outcome run_program(const std::vector<std::string>& args, const std::string& input_command);

}  // namespace capture::test
