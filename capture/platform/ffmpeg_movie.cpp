/*
 * Reads a QuickTime or MPEG-4 movie from memory through FFmpeg and returns upright frames for
 * requested times. FfmpegMovie opens on first use; the demuxer then gets its bytes from
 * read_packet and seek over a MemoryAsset and is refused other resources. The encryption
 * look-ahead and the frame reader share one PacketSource, so packets inspected early are still
 * decoded. FfmpegFrames only moves forward, so times must not decrease, and it borrows the movie's
 * FFmpeg state, so the movie must outlive it.
 */
#include "platform/ffmpeg_movie.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/log.h>
}

#include "app/capture.h"
#include "app/failure.h"
#include "platform/graphics.h"
#include "platform/memory_asset.h"
#include "platform/orientation.h"
#include "platform/still_decoder.h"

namespace capture {
namespace {

constexpr int kIoBufferSize = 64 * 1024;
constexpr size_t kPeekPackets = 64;  // looked at for encryption before frames are decoded

// AVERROR codes are negative, so platform_code passes them on unchanged.
[[noreturn]] void fail_with(int averror) { throw CaptureError(platform_code(averror)); }

// Reading position over the asset, for the I/O callbacks.
struct Cursor {
  // Not owned; the asset is a member of the same FfmpegMovie as the cursor.
  const MemoryAsset* asset;
  int64_t position = 0;
};

int read_packet(void* opaque, uint8_t* buf, int size) {
  auto* c = static_cast<Cursor*>(opaque);
  const auto bytes = c->asset->respond(c->position, size, false);
  if (!bytes) return AVERROR(EINVAL);
  // FFmpeg expects AVERROR_EOF at the end of the data, not a count of 0. The copy below relies on
  // respond returning at most size bytes.
  if (bytes->empty()) return AVERROR_EOF;
  std::memcpy(buf, bytes->data(), bytes->size());
  c->position += int64_t(bytes->size());
  return int(bytes->size());
}

int64_t seek(void* opaque, int64_t offset, int whence) {
  auto* c = static_cast<Cursor*>(opaque);
  const int64_t length = c->asset->content_information().length;
  // The flag is combined with the whence value, and none of the cases would match if it stayed in.
  whence &= ~AVSEEK_FORCE;
  int64_t target;
  switch (whence) {
    // A question about the length, not a move: the position stays as it is.
    case AVSEEK_SIZE: return length;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = c->position + offset; break;
    case SEEK_END: target = length + offset; break;
    default: return AVERROR(EINVAL);
  }
  // The end itself is a valid target. A refused seek leaves the position untouched.
  if (target < 0 || target > length) return AVERROR(EINVAL);
  c->position = target;
  return target;
}

// Any further resource the demuxer asks for (a data reference) is refused.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Cover art is stored as a video stream with this flag. Counting it would make an audio file with
// a cover look like a video.
bool is_video(const AVStream* st) {
  return st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
         !(st->disposition & AV_DISPOSITION_ATTACHED_PIC);
}

// Size within max_width x max_height, aspect kept, never enlarged.
std::pair<int, int> fit_within(int width, int height, int max_width, int max_height) {
  // The tighter side decides: 1920 x 1080 within 1600 x 1600 scales by 0.833 to 1600 x 900.
  const double s = std::min({1.0, double(max_width) / width, double(max_height) / height});
  if (s >= 1) return {width, height};
  return {std::max(1, int(std::lround(width * s))), std::max(1, int(std::lround(height * s)))};
}

struct FrameFree {
  // av_frame_free takes the address of a pointer and nulls it; here that is the deleter's own
  // copy. The two deleters below work the same way.
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Packets of a movie in storage order: those already looked at first, then the demuxer's.
class PacketSource {
 public:
  explicit PacketSource(AVFormatContext* fmt) : fmt_(fmt) {}

  int read(AVPacket* pkt) {
    if (!kept_.empty()) {
      // Hands the data over and leaves the kept packet blank, so erasing it frees only the shell.
      // The target must be blank already, as its old contents are not released; next_frame
      // unreferences its packet after each use.
      av_packet_move_ref(pkt, kept_.front().get());
      kept_.erase(kept_.begin());
      return 0;
    }
    return av_read_frame(fmt_, pkt);
  }

  // Reads packets ahead (kept for read()) until every stream has shown one or
  // `limit` packets are kept; true when one of them carries encryption data.
  bool peek_encrypted(size_t limit) {
    std::vector<bool> seen(fmt_->nb_streams, false);
    size_t seen_count = 0;
    // With a video and an audio stream, packets in the order video, video, audio stop the loop
    // after the third. The limit bounds the memory used when some stream has no packets.
    while (kept_.size() < limit && seen_count < seen.size()) {
      PacketPtr pkt(av_packet_alloc());
      // The end of the file or a read error just ends the look-ahead and is not reported here.
      if (!pkt || av_read_frame(fmt_, pkt.get()) < 0) break;
      const int index = pkt->stream_index;
      if (index >= 0 && size_t(index) < seen.size() && !seen[size_t(index)]) {
        seen[size_t(index)] = true;
        ++seen_count;
      }
      const bool encrypted =
          av_packet_get_side_data(pkt.get(), AV_PKT_DATA_ENCRYPTION_INFO, nullptr) != nullptr ||
          av_packet_get_side_data(pkt.get(), AV_PKT_DATA_ENCRYPTION_INIT_INFO, nullptr) != nullptr;
      // Kept even when encrypted, so no packet is lost. The side data is read before this line
      // because the move empties pkt.
      kept_.push_back(std::move(pkt));
      if (encrypted) return true;
    }
    return false;
  }

 private:
  AVFormatContext* fmt_;
  std::vector<PacketPtr> kept_;
};

class FfmpegFrames : public FrameGenerator {
 public:
  FfmpegFrames(AVFormatContext* fmt, PacketSource& packets, int stream, int max_width,
               int max_height)
      : packets_(packets), stream_(fmt->streams[stream]), max_width_(max_width),
        max_height_(max_height) {
    // Tells the demuxer to drop the other streams. Packets already kept by peek_encrypted can
    // still belong to them, so next_frame checks the index as well. The encryption check has to
    // come before this, or it would no longer see those streams.
    for (unsigned k = 0; k < fmt->nb_streams; ++k) {
      fmt->streams[k]->discard = int(k) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    size_t size = 0;
    const uint8_t* matrix =
        av_stream_get_side_data(stream_, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // The display matrix is nine 32-bit integers. A missing or shorter one counts as orientation
    // 1, meaning no change.
    orientation_ = matrix != nullptr && size >= 9 * sizeof(int32_t)
                       ? matrix_orientation(reinterpret_cast<const int32_t*>(matrix))
                       : 1;
  }

  // Decodes until next_ lies after the requested time, then shows current_. With frames at 0, 0.4
  // and 0.8 seconds, a request for 0.5 moves the first two through current_, shows 0.4 and leaves
  // 0.8 in next_ for later requests. After the last frame, that frame goes on being shown.
  Image frame_at(int64_t value, int32_t timescale) override {
    open_decoder();
    const AVRational target_base{1, timescale};
    for (;;) {
      if (next_) {
        const int64_t ts = next_->best_effort_timestamp;
        // A frame without a timestamp cannot be compared and is taken as already reached.
        if (ts != AV_NOPTS_VALUE && av_compare_ts(ts, stream_->time_base, value, target_base) > 0) {
          break;  // shown after the requested time
        }
        current_ = std::move(next_);
        continue;
      }
      if (ended_) break;
      FramePtr frame(av_frame_alloc());
      if (!frame) fail_with(AVERROR(ENOMEM));
      const int rc = next_frame(frame.get());
      if (rc == AVERROR_EOF) {
        ended_ = true;
        continue;
      }
      if (rc < 0) fail_with(rc);
      next_ = std::move(frame);
    }
    // Before the first frame the first frame is shown.
    const AVFrame* shown = current_ ? current_.get() : next_.get();
    // Both are null only when the stream gave no frame at all.
    if (shown == nullptr) fail_with(AVERROR_INVALIDDATA);
    return upright(shown);
  }

 private:
  void open_decoder() {
    // The decoder is opened by the first request. decoder_ is set only at the end, so a failed
    // attempt leaves it null.
    if (decoder_) return;
    const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
    if (codec == nullptr) fail_with(AVERROR_DECODER_NOT_FOUND);
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    if (!ctx || !packet_) fail_with(AVERROR(ENOMEM));
    int rc = avcodec_parameters_to_context(ctx.get(), stream_->codecpar);
    if (rc < 0) fail_with(rc);
    ctx->pkt_timebase = stream_->time_base;
    ctx->max_pixels = kMaxPixels;  // the bitstream may claim more than the track does
    // hardware_concurrency may return 0 when the count is unknown; the clamp then gives one
    // thread.
    ctx->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    rc = avcodec_open2(ctx.get(), codec, nullptr);
    if (rc < 0) fail_with(rc);
    decoder_ = std::move(ctx);
  }

  // The next decoded frame in presentation order; AVERROR_EOF after the last.
  int next_frame(AVFrame* frame) {
    for (;;) {
      int rc = avcodec_receive_frame(decoder_.get(), frame);
      // A frame, the end and a real error all go straight back to the caller. EAGAIN means that
      // the decoder needs another packet first.
      if (rc != AVERROR(EAGAIN)) return rc;
      if (flushed_) return AVERROR_EOF;
      rc = packets_.read(packet_.get());
      if (rc == AVERROR_EOF) {
        flushed_ = true;
        // A null packet starts draining. Without it the frames a decoder holds back for reordering
        // would be lost at the end of the video.
        rc = avcodec_send_packet(decoder_.get(), nullptr);
        if (rc < 0 && rc != AVERROR_EOF) return rc;
        continue;
      }
      if (rc < 0) return rc;
      // For a packet of another stream rc keeps the success value from read, and the packet is
      // simply released below.
      if (packet_->stream_index == stream_->index) {
        rc = avcodec_send_packet(decoder_.get(), packet_.get());
      }
      // The decoder holds its own reference to data it still needs, and the packet must be blank
      // for the next read.
      av_packet_unref(packet_.get());
      if (rc < 0 && rc != AVERROR(EAGAIN)) return rc;
    }
  }

  Image upright(const AVFrame* frame) const {
    // The limits apply to the upright picture, while scaling happens in the stored layout. A 1920
    // x 1080 frame that needs a quarter turn is fitted as 1080 x 1920 to 900 x 1600, scaled as
    // 1600 x 900 and then turned.
    const bool swap = swaps_sides(orientation_);
    const auto [w, h] = swap ? fit_within(frame->height, frame->width, max_width_, max_height_)
                             : fit_within(frame->width, frame->height, max_width_, max_height_);
    const int sw = swap ? h : w;
    const int sh = swap ? w : h;
    const auto image = convert_pixels(frame->data, frame->linesize, frame->width, frame->height,
                                      frame->format, sw, sh);
    if (!image) fail_with(AVERROR(EINVAL));
    return apply_orientation(*image, orientation_);
  }

  PacketSource& packets_;
  AVStream* stream_;
  int max_width_;
  int max_height_;
  int orientation_ = 1;
  std::unique_ptr<AVCodecContext, CodecFree> decoder_;
  PacketPtr packet_;
  FramePtr current_;  // the latest frame shown at or before the last requested time
  FramePtr next_;     // a decoded frame not yet reached
  // Set once the decoder has been told that no more packets come; ended_ follows when its last
  // frame has been taken.
  bool flushed_ = false;
  bool ended_ = false;
};

class FfmpegMovie : public Movie {
 public:
  // The cursor points at asset_, and the I/O context later points at the cursor, so the object
  // must stay at one address.
  FfmpegMovie(std::span<const uint8_t> data, Container container)
      : asset_(data, container), cursor_{&asset_, 0} {}

  ~FfmpegMovie() override {
    // The order matters: the packet source refers to the format context, and closing that may
    // still use the I/O context. The buffer is freed through io_ because FFmpeg may have replaced
    // the one first allocated. The null checks cover an open that stopped halfway.
    packets_.reset();
    if (fmt_ != nullptr) avformat_close_input(&fmt_);
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  double duration() override {
    load();
    // run_video rejects NaN, so a movie of unknown length fails its duration check.
    if (fmt_->duration == AV_NOPTS_VALUE) return std::numeric_limits<double>::quiet_NaN();
    return double(fmt_->duration) / AV_TIME_BASE;
  }

  bool has_protected_content() override {
    load();
    // Covers all streams, so a protected audio track counts too. Stream side data and sample entry
    // codes are tried first because they need no packets.
    for (unsigned k = 0; k < fmt_->nb_streams; ++k) {
      const AVStream* st = fmt_->streams[k];
      size_t size = 0;
      if (av_stream_get_side_data(st, AV_PKT_DATA_ENCRYPTION_INIT_INFO, &size) != nullptr ||
          av_stream_get_side_data(st, AV_PKT_DATA_ENCRYPTION_INFO, &size) != nullptr) {
        return true;
      }
      switch (st->codecpar->codec_tag) {
        case MKTAG('e', 'n', 'c', 'v'):
        case MKTAG('e', 'n', 'c', 'a'):
        case MKTAG('d', 'r', 'm', 's'):
        case MKTAG('d', 'r', 'm', 'i'):
          return true;
        default:
          break;
      }
    }
    // Common encryption shows only on the samples: look at the first of each track.
    return packets_->peek_encrypted(kPeekPackets);
  }

  size_t video_track_count() override {
    load();
    return video_streams().size();
  }

  FrameSize natural_size(size_t track) override {
    load();
    const auto streams = video_streams();
    if (track >= streams.size()) fail_with(AVERROR_STREAM_NOT_FOUND);
    // track counts video streams only: with audio as stream 0 and video as stream 1, track 0 is
    // stream 1.
    const AVCodecParameters* par = fmt_->streams[streams[track]]->codecpar;
    return {double(par->width), double(par->height)};
  }

  std::unique_ptr<FrameGenerator> frame_generator(size_t track, int max_width,
                                                  int max_height) override {
    load();
    const auto streams = video_streams();
    if (track >= streams.size()) fail_with(AVERROR_STREAM_NOT_FOUND);
    return std::make_unique<FfmpegFrames>(fmt_, *packets_, streams[track], max_width, max_height);
  }

 private:
  std::vector<int> video_streams() const {
    std::vector<int> out;
    for (unsigned k = 0; k < fmt_->nb_streams; ++k) {
      if (is_video(fmt_->streams[k])) out.push_back(int(k));
    }
    return out;
  }

  // Opens the movie on first use; every later call sees the same outcome.
  void load() {
    if (!tried_) {
      // Set before the attempt, so a failed open is not repeated on half-built state; its error is
      // thrown again on each call.
      tried_ = true;
      open_error_ = open_input();
    }
    if (open_error_ < 0) fail_with(open_error_);
  }

  int open_input() {
    // Must come from FFmpeg's allocator, as the library may free or replace it. Once the context
    // exists the buffer belongs to io_; until then it is freed here.
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return AVERROR(ENOMEM);
    io_ = avio_alloc_context(buffer, kIoBufferSize, 0, &cursor_, read_packet, nullptr, seek);
    if (io_ == nullptr) {
      av_free(buffer);
      return AVERROR(ENOMEM);
    }
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    AVFormatContext* fmt = avformat_alloc_context();
    if (fmt == nullptr) return AVERROR(ENOMEM);
    // A context set before opening makes FFmpeg read through it, and the custom flag keeps the
    // close call from freeing it.
    fmt->pb = io_;
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    fmt->io_open = refuse_open;
    AVDictionary* options = nullptr;
    // Limits the demuxer to the mov format and turns off external data references; refuse_open
    // covers further open requests.
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    av_dict_set(&options, "format_whitelist", "mov", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    const AVInputFormat* format = av_find_input_format("mov");
    int rc = format == nullptr ? AVERROR_DEMUXER_NOT_FOUND
                               : avformat_open_input(&fmt, "", format, &options);
    // The open call leaves options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    if (format == nullptr) avformat_free_context(fmt);
    if (rc < 0) return rc;  // fmt is freed by a failed open
    // Stored before the stream search, so the destructor closes the movie if that fails. Packets
    // read during the search are buffered by FFmpeg and still returned by av_read_frame.
    fmt_ = fmt;
    packets_ = std::make_unique<PacketSource>(fmt_);
    rc = avformat_find_stream_info(fmt_, nullptr);
    return rc < 0 ? rc : 0;
  }

  MemoryAsset asset_;
  Cursor cursor_;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
  std::unique_ptr<PacketSource> packets_;
  bool tried_ = false;
  int open_error_ = 0;
};

}  // namespace

int matrix_orientation(const int32_t* m) {
  if (m == nullptr) return 1;
  // The four values are the matrix's rotation and scale part. As doubles, their magnitudes and
  // sums cannot overflow.
  const double a = m[0], b = m[1], c = m[3], d = m[4];
  // The larger pair tells upright or half-turned pictures from quarter turns, and the signs pick
  // the case. a and d both -65536 give 3; b 65536 with c -65536 gives 6. An all-zero matrix gives
  // 1.
  if (std::abs(a) + std::abs(d) >= std::abs(b) + std::abs(c)) {
    if (a == 0 && d == 0) return 1;
    if (a >= 0) return d >= 0 ? 1 : 4;
    return d >= 0 ? 2 : 3;
  }
  // p' = c q, q' = b p: a quarter turn, possibly mirrored.
  if (c < 0) return b >= 0 ? 6 : 7;
  return b >= 0 ? 5 : 8;
}

// The level is global to the process. It keeps FFmpeg's messages out of standard error, where the
// failure line goes.
FfmpegMovieReader::FfmpegMovieReader() { av_log_set_level(AV_LOG_QUIET); }

std::unique_ptr<Movie> FfmpegMovieReader::open(std::span<const uint8_t> data,
                                               Container container) {
  // Nothing is parsed yet: unreadable data throws from the first query, such as duration, and the
  // result is never null.
  return std::make_unique<FfmpegMovie>(data, container);
}

}  // namespace capture
