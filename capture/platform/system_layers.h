// The system's layers for a capture run on Linux.
#pragma once

#include "platform/ffmpeg_movie.h"
#include "platform/graphics.h"
#include "platform/still_decoder.h"
#include "platform/system.h"
#include "platform/tesseract_recognizer.h"

namespace capture {

// Owns the decoders, graphics and recognizer of a run and bundles them with the caller's three
// streams into a Services. The system name is looked up on each services call.
struct SystemLayers {
  ImageDecoder stills;
  FfmpegMovieReader movies;
  SwsGraphics graphics;
  TesseractRecognizer recognizer{TesseractRecognizer::default_data_dir()};

  Services services(ByteReader& input, ByteWriter& output, ByteWriter& error) {
    return Services{input, output, error, stills, movies, graphics, recognizer,
                    running_system_name()};
  }
};

}  // namespace capture
