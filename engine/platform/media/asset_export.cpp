/*
 * Copies packets of one audio stream from an opened source into a new container, shifting their
 * times so that the range starts at zero. The range is first converted to ticks of the source
 * stream, and the read loop then drops, trims or passes on packets by comparing their times with
 * it. PCM packets are cut by bytes, while compressed packets stay whole and the latest one before
 * the range is held back as pre-roll. A guard object deletes the destination on failure, so
 * success has to be marked explicitly at the end.
 */
#include "platform/media/asset_export.h"

#include <cstring>
#include <limits>
#include <system_error>

#include "platform/media/ffmpeg_support.h"

namespace kadro::media {

namespace {

// Write and setup failures carry the kind readFailed too, so callers can tell them apart only by
// the text. The library's own error text is added when a code is given.
MediaError exportError(const std::filesystem::path& destination, const std::string& what,
                       std::optional<int> code = std::nullopt) {
    std::string text = "Cannot export \"" + destination.filename().string() + "\": " + what;
    if (code) {
        text += " (" + detail::errorText(*code) + ")";
    }
    return MediaError{MediaErrorKind::readFailed, std::move(text)};
}

// With a time base of 1/48000, the time 3/2 becomes tick 72000. A timescale of zero or less gives
// 0, so a range with two such ends is refused as empty.
int64_t toStreamTime(const RationalTime& time, AVRational base) {
    if (time.timescale <= 0) {
        return 0;
    }
    return av_rescale_q(time.value, AVRational{1, time.timescale}, base);
}

// ADPCM codecs also report a fixed number of bits per sample, so the size alone is not enough; the
// id range shuts them out.
bool isPCM(AVCodecID codec) {
    return av_get_exact_bits_per_sample(codec) > 0 && codec >= AV_CODEC_ID_PCM_S16LE &&
           codec < AV_CODEC_ID_ADPCM_IMA_QT;
}

// Removes a failed export's partial file; the destination never holds half a file.
struct PartialFile {
    std::filesystem::path path;
    bool keep = false;
    ~PartialFile() {
        if (!keep) {
            // The error_code overload keeps the destructor from throwing; a failed removal goes
            // unreported.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
};

}  // namespace

std::optional<MediaError> exportAudioTimeRange(const std::filesystem::path& source,
                                               const std::filesystem::path& destination,
                                               const TimeRange& range) {
    auto opened = detail::openContainer(source);
    if (!opened) {
        return opened.error();
    }
    AVFormatContext& input = *opened.value();
    const MediaAssetInfo asset = detail::describeAsset(input);
    if (asset.audioTracks.empty()) {
        return MediaError{MediaErrorKind::noAudioStream,
                          "The file \"" + source.filename().string() + "\" has no audio stream"};
    }
    const int streamIndex = asset.audioTracks.front().streamIndex;
    AVStream& in = *input.streams[streamIndex];
    const AVRational base = in.time_base;
    const int64_t start = toStreamTime(range.start, base);
    const int64_t end = toStreamTime(range.end, base);
    // Checked after rounding to stream ticks, so a range shorter than a tick can also end up empty
    // here.
    if (!(start >= 0 && end > start)) {
        return exportError(destination, "the time range is empty");
    }
    const AVCodecID codec = in.codecpar->codec_id;
    const bool pcm = isPCM(codec);
    // For 16-bit stereo this is 16 / 8 * 2 = 4 bytes. It stays 0 for compressed codecs, which
    // never divide by it; for PCM the check below rules out a zero divisor.
    const int bytesPerFrame =
        pcm ? av_get_exact_bits_per_sample(codec) / 8 * in.codecpar->ch_layout.nb_channels : 0;
    const int rate = in.codecpar->sample_rate;
    if (pcm && (bytesPerFrame <= 0 || rate <= 0)) {
        return exportError(destination, "the audio format is not understood");
    }

    const AVOutputFormat* ipod = av_guess_format("ipod", nullptr, nullptr);
    // Only an answer of 1 means that the muxer can store the codec; 0 or an error code falls back
    // to "mov".
    const char* muxer =
        (!pcm && ipod != nullptr && avformat_query_codec(ipod, codec, FF_COMPLIANCE_NORMAL) == 1)
            ? "ipod"
            : "mov";
    AVFormatContext* raw = nullptr;
    if (const int code = avformat_alloc_output_context2(&raw, nullptr, muxer, destination.c_str());
        code < 0 || raw == nullptr) {
        return exportError(destination, "cannot set up the container", code);
    }
    detail::OutputContextPtr output(raw);
    AVStream* out = avformat_new_stream(raw, nullptr);
    if (out == nullptr) {
        return exportError(destination, "out of memory");
    }
    if (const int code = avcodec_parameters_copy(out->codecpar, in.codecpar); code < 0) {
        return exportError(destination, "cannot copy the stream", code);
    }
    // The tag belongs to the source's container format; zero lets the new muxer choose its own.
    out->codecpar->codec_tag = 0;
    out->time_base = base;

    PartialFile partial{destination};
    if (const int code = avio_open(&raw->pb, destination.c_str(), AVIO_FLAG_WRITE); code < 0) {
        return exportError(destination, "cannot create the file", code);
    }
    if (const int code = avformat_write_header(raw, nullptr); code < 0) {
        return exportError(destination, "cannot write the header", code);
    }
    detail::PacketPtr packet(av_packet_alloc());
    detail::PacketPtr preRoll(av_packet_alloc());
    if (!packet || !preRoll) {
        return exportError(destination, "out of memory");
    }
    bool havePreRoll = false;
    int64_t packetsWritten = 0;

    // Takes a packet whose times are already shifted. av_interleaved_write_frame takes over the
    // packet's reference and leaves it blank, so nothing may be read from the packet afterwards,
    // and the later unref does no harm.
    auto writePacket = [&](AVPacket& p) -> std::optional<MediaError> {
        p.stream_index = out->index;
        p.pos = -1;
        if (const int code = av_interleaved_write_frame(raw, &p); code < 0) {
            return exportError(destination, "writing failed", code);
        }
        ++packetsWritten;
        return std::nullopt;
    };

    for (;;) {
        const int code = av_read_frame(&input, packet.get());
        if (code == AVERROR_EOF) {
            break;
        }
        if (code < 0) {
            return exportError(destination, "reading the source failed", code);
        }
        // A packet without a time stamp cannot be placed against the range, so it is dropped like
        // those of other streams.
        if (packet->stream_index != streamIndex || packet->pts == AV_NOPTS_VALUE) {
            av_packet_unref(packet.get());
            continue;
        }
        int64_t pts = packet->pts;
        int64_t duration = packet->duration;
        if (pcm) {
            // A PCM packet's length is its byte count; its time base need not be samples.
            const int64_t frames = packet->size / bytesPerFrame;
            duration = av_rescale_q(frames, AVRational{1, rate}, base);
        }
        // Reading stops at the first packet that starts at or after the end, which relies on the
        // stream's packets arriving in time order.
        if (pts >= end) {
            av_packet_unref(packet.get());
            break;
        }
        if (pts + duration <= start) {
            if (!pcm) {
                // av_packet_move_ref overwrites its target without releasing it, so the older
                // pre-roll must be freed first.
                av_packet_unref(preRoll.get());
                av_packet_move_ref(preRoll.get(), packet.get());
                havePreRoll = true;
            } else {
                av_packet_unref(packet.get());
            }
            continue;
        }
        if (pcm) {
            // With ticks equal to samples and a range of 1500 to 3000, a packet covering 1024 to
            // 2048 skips 476 frames and keeps 548. The next one, 2048 to 3072, keeps 952, which
            // makes 1500 in total.
            const int64_t skipFrames =
                pts < start ? av_rescale_q(start - pts, base, AVRational{1, rate}) : 0;
            const int64_t frames = packet->size / bytesPerFrame;
            const int64_t endFrame =
                pts + duration > end ? av_rescale_q(end - pts, base, AVRational{1, rate}) : frames;
            // Rounding between ticks and samples can put endFrame past the packet's data, hence
            // the minimum, or leave nothing to keep, hence the check that follows.
            const int64_t keep = std::min(endFrame, frames) - skipFrames;
            if (keep <= 0) {
                av_packet_unref(packet.get());
                continue;
            }
            const auto offset = static_cast<std::size_t>(skipFrames * bytesPerFrame);
            if (offset > 0) {
                // The kept bytes can overlap the place they move to, which rules out memcpy.
                std::memmove(packet->data, packet->data + offset,
                             static_cast<std::size_t>(keep * bytesPerFrame));
            }
            packet->size = static_cast<int>(keep * bytesPerFrame);
            pts = std::max(pts, start);
            duration = av_rescale_q(keep, AVRational{1, rate}, base);
        } else if (pts + duration > end) {
            // A compressed packet cannot be cut, so only its stated duration shrinks while its
            // data stays whole.
            duration = end - pts;
        }
        if (havePreRoll) {
            // The pre-roll gets a negative time: with the range starting at 2100, a packet at 1024
            // is written at -1076. It is written only once a packet inside the range turns up, so
            // a range without audio still counts zero packets.
            preRoll->pts -= start;
            preRoll->dts = preRoll->pts;
            if (auto error = writePacket(*preRoll)) {
                return error;
            }
            av_packet_unref(preRoll.get());
            havePreRoll = false;
        }
        packet->pts = pts - start;
        packet->dts = packet->pts;
        packet->duration = duration;
        auto error = writePacket(*packet);
        av_packet_unref(packet.get());
        if (error) {
            return error;
        }
    }
    // Reached, for instance, when the range lies wholly after the stream's end. The header is
    // already on disk by then, and the guard removes it.
    if (packetsWritten == 0) {
        return exportError(destination, "the time range holds no audio");
    }
    if (const int code = av_write_trailer(raw); code < 0) {
        return exportError(destination, "cannot complete the file", code);
    }
    avio_closep(&raw->pb);
    // Set after the trailer, so a failure there still deletes the file.
    partial.keep = true;
    return std::nullopt;
}

}  // namespace kadro::media
