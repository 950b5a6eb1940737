// The chunk list of a WAV file, walked before the decoder sees the file. A chunk
// size the decoder trusts can make it seek without end (a "fact" chunk of 1 byte
// wraps its size below zero), so every chunk up to the sample data must fit in
// what is left of the file and be large enough for what it holds.
#pragma once

#include <string>

namespace ravlin_cli {

// True when the file at `path` is a RIFF, RIFX or RF64 "WAVE" file, a Wave64 file
// or an AIFF / AIFF-C file whose chunks up to the sample data are sound:
//  - each lies inside the file;
//  - "fmt " holds at least 16 bytes, "fact" at least 4, "ds64" at least 24,
//    "COMM" at least 18, "SSND" at least its 8 bytes of fields, and the samples
//    start (at the offset those give) inside that chunk and inside the file;
//  - a Wave64 chunk is at least its 24-byte header and, before the sample data,
//    a multiple of 4 bytes long (the decoder finds the next chunk only after those).
// The sample data itself may run past the end (a truncated recording). False for
// any other file, one that cannot be read, or one without sample data.
bool wav_chunks_sound(const std::string& path);

}  // namespace ravlin_cli
