/*
 * Reads audio files as interleaved float samples through FFmpeg and converts buffers between
 * sample rates and channel counts. Opening a file sets up a chain of descriptor, custom I/O,
 * demuxer, decoder and resampler; each read then pulls packets through it on demand and keeps
 * decoded frames that did not fit for the next read. The converter works the other way round,
 * asking a caller's block for input until that runs out. Both hold running state, so the order of
 * calls on one object matters, and failures surface as thrown errors.
 */
#include "VeltraneSpeech/FFmpegAudio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <mutex>

namespace VeltraneSpeech {

// Demuxer names as FFmpeg spells them, separated by commas. A file whose container is recognised
// as anything else fails to open.
const char* const FFmpegAudioPlatform::demuxerAllowList =
    "wav,w64,aiff,caf,mov,mp3,flac,ogg,matroska,aac,ac3,eac3,amr,au,wv,ape,tta,voc,dsf,mpc,mpc8";

namespace {

std::string describe(int averror) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averror, text, sizeof text);
    return text;
}

constexpr int ioBufferSize = 64 * 1024;

void defaultLayout(AVChannelLayout& layout, int channels) {
    av_channel_layout_uninit(&layout);
    av_channel_layout_default(&layout, channels);
}

class FFmpegAudioFile : public AudioFile {
public:
    // The destructor does not run for an object whose constructor throws, so whatever was acquired
    // up to that point is released here before the error goes on.
    explicit FFmpegAudioFile(const std::string& path) {
        try {
            open(path);
        } catch (...) {
            release();
            throw;
        }
    }

    ~FFmpegAudioFile() override { release(); }

    AudioFormat processingFormat() const override { return format_; }
    std::int64_t length() const override { return length_; }
    std::int64_t framePosition() const override { return position_; }

    // Fills the buffer from its start and advances the position by the frames delivered. The
    // request is cut to the buffer's capacity and to what remains: at position 900 of 1000, asking
    // for 256 yields 100. Fewer frames also come back when the audio ends before the stated
    // length.
    void read(PCMBuffer& into, std::uint32_t frameCount) override {
        if (into.format != format_) throw PlatformError("the read buffer is not in the file's processing format");
        const std::int64_t left = std::max<std::int64_t>(length_ - position_, 0);
        const auto want = static_cast<std::uint32_t>(
            std::min<std::int64_t>({std::int64_t{frameCount}, std::int64_t{into.frameCapacity}, left}));
        const std::size_t channels = format_.channels;
        std::uint32_t got = 0;
        while (got < want) {
            // The decoded frames are used up, which is also the state before the first read, when
            // both values are 0.
            if (pendingOffset_ == pendingFrames()) {
                if (!decodeMore()) break;
                continue;
            }
            const auto take = static_cast<std::uint32_t>(
                std::min<std::size_t>(want - got, pendingFrames() - pendingOffset_));
            // Offsets are in frames while the vectors hold single samples, hence the factor: in
            // stereo, frame 3 begins at sample 6.
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pendingOffset_ * channels), take * channels,
                        into.samples.begin() + static_cast<std::ptrdiff_t>(std::size_t{got} * channels));
            pendingOffset_ += take;
            got += take;
        }
        into.frameLength = got;
        position_ += got;
    }

private:
    // FFmpeg's read callback. The end of the file must be reported as an error code, not as 0, and
    // a call interrupted by a signal is repeated.
    static int readPacket(void* opaque, std::uint8_t* buffer, int size) {
        auto* self = static_cast<FFmpegAudioFile*>(opaque);
        for (;;) {
            const ssize_t n = ::read(self->fd_, buffer, static_cast<std::size_t>(size));
            if (n > 0) return static_cast<int>(n);
            if (n == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }

    static std::int64_t seekPacket(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<FFmpegAudioFile*>(opaque);
        // FFmpeg may add this flag to the seek mode; lseek would not understand it.
        whence &= ~AVSEEK_FORCE;
        // A question about the total size, to be answered without moving the read position.
        if (whence == AVSEEK_SIZE) {
            struct stat info {};
            if (::fstat(self->fd_, &info) != 0) return AVERROR(errno);
            return info.st_size;
        }
        const off_t at = ::lseek(self->fd_, static_cast<off_t>(offset), whence);
        return at < 0 ? AVERROR(errno) : at;
    }

    // Nested opens (references to other files or addresses) are refused.
    static int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
        return AVERROR(EPERM);
    }

    // Builds the chain in dependency order and stores each resource in its member at once, so that
    // a throw at any step leaves everything where release finds it.
    void open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) throw PlatformError(std::strerror(errno));
        struct stat info {};
        // Asking the descriptor and not the path ensures that the file examined is the one that
        // was opened.
        if (::fstat(fd_, &info) != 0) throw PlatformError(std::strerror(errno));
        if (!S_ISREG(info.st_mode)) throw PlatformError("not a regular file");

        auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
        if (!buffer) throw PlatformError("out of memory");
        io_ = avio_alloc_context(buffer, ioBufferSize, 0, this, &readPacket, nullptr, &seekPacket);
        if (!io_) {
            // Until the I/O context exists, nothing else owns the buffer.
            av_free(buffer);
            throw PlatformError("out of memory");
        }
        format_ctx_ = avformat_alloc_context();
        if (!format_ctx_) throw PlatformError("out of memory");
        format_ctx_->pb = io_;
        // Marks the I/O context as the caller's, so closing the demuxer leaves it for release to
        // free.
        format_ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;
        format_ctx_->format_whitelist = av_strdup(FFmpegAudioPlatform::demuxerAllowList);
        // Matches no protocol name, so FFmpeg opens nothing by address; all bytes come through the
        // callbacks above.
        format_ctx_->protocol_whitelist = av_strdup("none");
        format_ctx_->io_open = &refuseOpen;
        // The empty name is enough because the data comes from the I/O context already attached.
        int status = avformat_open_input(&format_ctx_, "", nullptr, nullptr);
        if (status < 0) throw PlatformError(describe(status));  // the context is freed on failure
        // Some containers carry too little in their header, so packets are read ahead here to
        // complete the stream parameters. They are kept and returned again by later reads.
        status = avformat_find_stream_info(format_ctx_, nullptr);
        if (status < 0) throw PlatformError(describe(status));

        const AVCodec* codec = nullptr;
        stream_ = av_find_best_stream(format_ctx_, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (stream_ < 0) throw PlatformError(stream_ == AVERROR_DECODER_NOT_FOUND ? "no decoder for the file's audio"
                                                                                : "the file holds no audio");
        // Tells the demuxer to drop packets of other streams, such as cover art, where it can.
        for (unsigned i = 0; i < format_ctx_->nb_streams; ++i) {
            if (static_cast<int>(i) != stream_) format_ctx_->streams[i]->discard = AVDISCARD_ALL;
        }
        AVStream* stream = format_ctx_->streams[stream_];
        codec_ = avcodec_alloc_context3(codec);
        if (!codec_) throw PlatformError("out of memory");
        status = avcodec_parameters_to_context(codec_, stream->codecpar);
        if (status >= 0) status = avcodec_open2(codec_, codec, nullptr);
        if (status < 0) throw PlatformError(describe(status));

        const int rate = codec_->sample_rate;
        const int channels = codec_->ch_layout.nb_channels;
        // From here on the channel count is above zero, which the division in pendingFrames relies
        // on.
        if (rate <= 0 || channels <= 0) throw PlatformError("the file's audio format is not supported");
        format_ = AudioFormat{static_cast<double>(rate), static_cast<std::uint32_t>(channels)};

        if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
            // The stream's duration counts ticks of its own time base: 180000 ticks of 1/90000
            // second at 48000 Hz become 96000 frames.
            length_ = av_rescale_q(stream->duration, stream->time_base, AVRational{1, rate});
        } else if (format_ctx_->duration != AV_NOPTS_VALUE && format_ctx_->duration > 0) {
            // The container's duration is in microseconds: 2500000 at 48000 Hz gives 120000
            // frames.
            length_ = av_rescale(format_ctx_->duration, rate, AV_TIME_BASE);
        }

        AVChannelLayout layout{};
        av_channel_layout_copy(&layout, &codec_->ch_layout);
        // Some files state only a number of channels; FFmpeg's usual layout for that number is
        // used, such as stereo for two.
        if (layout.order == AV_CHANNEL_ORDER_UNSPEC) defaultLayout(layout, channels);
        // Rate and layout are the same on both sides, so only the sample format changes, to
        // interleaved float.
        status = swr_alloc_set_opts2(&resampler_, &layout, AV_SAMPLE_FMT_FLT, rate, &layout, codec_->sample_fmt, rate,
                                     0, nullptr);
        av_channel_layout_uninit(&layout);
        if (status >= 0) status = swr_init(resampler_);
        if (status < 0) throw PlatformError(describe(status));

        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) throw PlatformError("out of memory");
    }

    // Works on a partly opened file as well, since each FFmpeg call accepts a null pointer. The
    // demuxer goes before the I/O context it reads through, and the descriptor goes last.
    void release() {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        swr_free(&resampler_);
        avcodec_free_context(&codec_);
        avformat_close_input(&format_ctx_);
        if (io_) {
            // FFmpeg may have replaced the buffer allocated in open, so the one to free is
            // whichever the context holds now.
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::size_t pendingFrames() const { return pending_.size() / format_.channels; }

    // Decodes the next frame into `pending_`; false at the end of the audio.
    bool decodeMore() {
        pending_.clear();
        pendingOffset_ = 0;
        for (;;) {
            // The decoder is asked for output first and fed only when it wants more, because one
            // packet can yield several frames or none.
            int status = avcodec_receive_frame(codec_, frame_);
            if (status == 0) {
                convertFrame();
                av_frame_unref(frame_);
                if (!pending_.empty()) return true;
                // A frame that converts to no samples must not look like the end of the audio.
                continue;
            }
            if (status == AVERROR_EOF) return false;
            if (status != AVERROR(EAGAIN)) throw PlatformError(describe(status));
            if (flushed_) return false;
            status = av_read_frame(format_ctx_, packet_);
            if (status == AVERROR_EOF) {
                // A null packet tells the decoder that no input follows. It then hands out the
                // frames it still holds, and the loop goes on until it reports its end.
                avcodec_send_packet(codec_, nullptr);
                flushed_ = true;
                continue;
            }
            if (status < 0) throw PlatformError(describe(status));
            if (packet_->stream_index == stream_) {
                status = avcodec_send_packet(codec_, packet_);
                // A damaged packet is skipped, as players do.
                if (status < 0 && status != AVERROR_INVALIDDATA) {
                    // The packet's data is released before the throw, which would skip the common
                    // release below.
                    av_packet_unref(packet_);
                    throw PlatformError(describe(status));
                }
            }
            av_packet_unref(packet_);
        }
    }

    void convertFrame() {
        // An upper bound that includes samples held back in the resampler. The vector is sized for
        // it and cut to the real number after the conversion.
        const int frames = swr_get_out_samples(resampler_, frame_->nb_samples);
        if (frames <= 0) return;
        pending_.resize(static_cast<std::size_t>(frames) * format_.channels);
        auto* out = reinterpret_cast<std::uint8_t*>(pending_.data());
        const int made = swr_convert(resampler_, &out, frames, const_cast<const std::uint8_t**>(frame_->extended_data),
                                     frame_->nb_samples);
        if (made < 0) throw PlatformError(describe(made));
        pending_.resize(static_cast<std::size_t>(made) * format_.channels);
    }

    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ctx_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    // Set once the decoder has been told that input is over, so no further packets are read.
    bool flushed_ = false;
    AudioFormat format_;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    // Interleaved samples of the latest decoded frame; pendingOffset_ counts the frames of it
    // already handed out.
    std::vector<float> pending_;
    std::size_t pendingOffset_ = 0;
};

class FFmpegConverter : public AudioConverter {
public:
    // Leaves the resampler unset; prepare must succeed before the first conversion.
    FFmpegConverter(AudioFormat from, AudioFormat to) : from_(from), to_(to) {}
    ~FFmpegConverter() override { swr_free(&resampler_); }

    // False when FFmpeg has no conversion between the two formats.
    bool prepare() {
        if (from_.channels == 0 || to_.channels == 0) return false;
        const int inRate = static_cast<int>(from_.sampleRate);
        const int outRate = static_cast<int>(to_.sampleRate);
        // FFmpeg takes whole rates only, so 22050.5, which would be cut to 22050, is refused
        // instead of being converted slightly off.
        if (inRate <= 0 || outRate <= 0 || inRate != from_.sampleRate || outRate != to_.sampleRate) return false;
        AVChannelLayout in{}, out{};
        av_channel_layout_default(&in, static_cast<int>(from_.channels));
        av_channel_layout_default(&out, static_cast<int>(to_.channels));
        int status = swr_alloc_set_opts2(&resampler_, &out, AV_SAMPLE_FMT_FLT, outRate, &in, AV_SAMPLE_FMT_FLT, inRate,
                                         0, nullptr);
        av_channel_layout_uninit(&in);
        av_channel_layout_uninit(&out);
        return status >= 0 && swr_init(resampler_) >= 0;
    }

    // Pulls input blocks until one brings no data and appends each result to the output. The
    // resampler lives as long as the converter, so samples it holds back carry over to the next
    // call.
    void convert(PCMBuffer& output, const InputBlock& input) override {
        if (output.format != to_) throw PlatformError("the output buffer is not in the converter's format");
        std::uint32_t written = 0;
        for (;;) {
            // Starting from end of stream means that an input block which leaves the status alone
            // ends the loop.
            ConverterInputStatus status = ConverterInputStatus::endOfStream;
            const PCMBuffer* buffer = input(status);
            if (status == ConverterInputStatus::haveData && buffer) {
                if (buffer->format != from_) throw PlatformError("the input buffer is not in the converter's format");
                const auto* in = reinterpret_cast<const std::uint8_t*>(buffer->samples.data());
                written += run(output, written, &in, static_cast<int>(buffer->frameLength));
                continue;
            }
            if (status == ConverterInputStatus::endOfStream || !buffer) {
                while (written < output.frameCapacity) {
                    // A null input drains the samples the resampler's filter still holds; 0 frames
                    // made means it is empty.
                    const std::uint32_t made = run(output, written, nullptr, 0);
                    if (made == 0) break;
                    written += made;
                }
            }
            break;
        }
        output.frameLength = written;
    }

private:
    // Writes behind the frames already made and returns how many were added. Input that does not
    // fit the remaining room stays queued in the resampler.
    std::uint32_t run(PCMBuffer& output, std::uint32_t written, const std::uint8_t** in, int frames) {
        auto* out = reinterpret_cast<std::uint8_t*>(output.samples.data() + std::size_t{written} * to_.channels);
        // FFmpeg counts samples in a signed int, so larger capacities are capped.
        const int room = static_cast<int>(std::min<std::uint32_t>(output.frameCapacity - written, INT32_MAX));
        const int made = swr_convert(resampler_, &out, room, in, frames);
        if (made < 0) throw PlatformError(describe(made));
        return static_cast<std::uint32_t>(made);
    }

    AudioFormat from_, to_;
    SwrContext* resampler_ = nullptr;
};

}  // namespace

std::unique_ptr<AudioFile> FFmpegAudioPlatform::openForReading(const std::string& path) {
    // Problems are reported through the errors thrown, never as library log lines.
    static std::once_flag quiet;
    // The log level applies to the whole process, so setting it once is enough, and other users of
    // FFmpeg in the process are silenced too.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    return std::make_unique<FFmpegAudioFile>(path);
}

std::unique_ptr<AudioConverter> FFmpegAudioPlatform::makeConverter(AudioFormat from, AudioFormat to) {
    auto converter = std::make_unique<FFmpegConverter>(from, to);
    // A null result means the pair of formats is not supported; unlike opening a file, this is not
    // reported by a throw.
    if (!converter->prepare()) return nullptr;
    return converter;
}

}  // namespace VeltraneSpeech
