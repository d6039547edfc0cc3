#pragma once
// Internal to the media layer: owning handles for the decoding library's objects and
// the decoder of a file's first audio stream that the readers share. Only the media
// layer's own sources include this header.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <filesystem>
#include <memory>
#include <string>

#include "platform/media/media_types.h"

namespace kadro::media::detail {

struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// An output container: closes its file, if it opened one, and frees it.
struct OutputContextDeleter {
    void operator()(AVFormatContext* context) const {
        if (context == nullptr) {
            return;
        }
        if (context->pb != nullptr && !(context->oformat->flags & AVFMT_NOFILE)) {
            avio_closep(&context->pb);
        }
        avformat_free_context(context);
    }
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, OutputContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;

// The library's text for an error code.
std::string errorText(int code);

// Routes the library's log lines through the media layer's switch; idempotent.
void installLogFilter();

// Opens a file as a container; absent on failure with the reason in `error`. A path
// that names something other than a regular file fails before it is opened.
MediaResult<FormatContextPtr> openContainer(const std::filesystem::path& file);

// Describes every audio stream of an opened container, first one first.
MediaAssetInfo describeAsset(const AVFormatContext& container);

// A channel layout for `channels` channels: the given one when it has that many
// channels, otherwise the default layout for the count.
AVChannelLayout layoutFor(const AVChannelLayout& given, int channels);

// What a resampler was made for, to notice frames whose format changed mid-stream.
struct ResamplerInput {
    int format = -1;
    int rate = 0;
    int channels = 0;

    static ResamplerInput of(const AVFrame& frame) {
        return {frame.format, frame.sample_rate, frame.ch_layout.nb_channels};
    }
    bool operator==(const ResamplerInput&) const = default;
};

// A resampler from a frame's sample format, channels and rate to 32-bit float samples
// (planar or packed, as `outFormat` says) with `outChannels` channels at `outRate`.
// Equal channel counts keep every channel apart; mixing down to one channel gives
// each input channel the weight 1 / channel count, so mono is the channels' mean.
MediaResult<ResamplerPtr> makeResampler(const AVFrame& frame, AVSampleFormat outFormat,
                                        int outChannels, int outRate);

// The decoder of the first audio stream of a file, frame by frame. Opening fails when
// the stream's sample rate lies outside minSourceSampleRate ... maxSourceSampleRate, and
// frames at such a rate fail to resample.
class AudioStreamDecoder {
  public:
    enum class Step { frame, end, failed };

    static MediaResult<AudioStreamDecoder> open(const std::filesystem::path& file);

    const MediaAssetInfo& asset() const { return asset_; }
    const AudioTrackInfo& track() const { return asset_.audioTracks.front(); }
    const AVStream& stream() const { return *container_->streams[streamIndex_]; }

    // Decodes the next frame of samples into frame(). Packets the decoder rejects as
    // corrupt are skipped; a stream that ends having produced no samples but rejected
    // packets has failed. After `end` or `failed` every call returns the same.
    Step next();
    const AVFrame& frame() const { return *frame_; }
    const std::string& failure() const { return failure_; }

  private:
    AudioStreamDecoder() = default;
    Step fail(std::string description);
    void feedDecoder();

    FormatContextPtr container_;
    CodecContextPtr codec_;
    PacketPtr packet_;
    FramePtr frame_;
    MediaAssetInfo asset_;
    int streamIndex_ = -1;
    bool inputEnded_ = false;
    bool finished_ = false;
    bool failed_ = false;
    int64_t framesDecoded_ = 0;
    int64_t rejectedPackets_ = 0;
    std::string failure_;
};

// The text of a media error for a file that could not be opened.
MediaError openError(const std::filesystem::path& file, int code);

}  // namespace kadro::media::detail
