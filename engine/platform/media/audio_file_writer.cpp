#include "platform/media/audio_file_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/media/ffmpeg_support.h"

namespace kadro::media {

namespace {

MediaError writeError(const std::filesystem::path& file, const std::string& what, int code) {
    return MediaError{MediaErrorKind::readFailed, "Cannot write \"" + file.filename().string() +
                                                      "\": " + what + " (" +
                                                      detail::errorText(code) + ")"};
}

// Bit rate of mono AAC for a quality on the 0 ... 127 scale, in whole kbit/s: 24 at the
// lowest, 96 at the top, 60 for the medium quality of a recording.
int64_t aacBitRate(int quality) {
    const int64_t q = std::clamp(quality, 0, 127);
    return (24000 + q * 72000 / 127) / 1000 * 1000;
}

// While a file is written it is a fragmented MP4: an empty index first, then a fragment
// a second, each complete in itself. A program that is killed (or a disk that fills)
// leaves a file that plays up to its last whole fragment, instead of one without an
// index that nothing can read.
constexpr const char* fragmentedFlags = "empty_moov+default_base_moof";
constexpr const char* fragmentMicroseconds = "1000000";

// When an AAC packet plays, as the encoder gave it: the fragments do not keep the
// encoder's priming and padding, so the clean copy made at finish() puts them back.
struct PacketTiming {
    int64_t pts;
    int64_t dts;
    int64_t duration;
};

}  // namespace

struct AudioFileWriter::State {
    std::filesystem::path file;
    AudioFileKind kind = AudioFileKind::floatPCM;
    double rate = 0.0;
    detail::OutputContextPtr output;
    detail::CodecContextPtr encoder;  // AAC only
    detail::PacketPtr packet;
    detail::FramePtr frame;  // AAC only: one encoder frame being filled
    AVStream* stream = nullptr;
    int64_t written = 0;  // samples accepted
    int64_t encoded = 0;  // samples handed to the encoder (its pts)
    bool finished = false;
    std::optional<MediaError> failure;
    std::vector<PacketTiming> timings;  // AAC only: every packet muxed, in order

    std::optional<MediaError> fail(MediaError error) {
        failure = error;
        return error;
    }

    // Hands every packet the encoder has ready to the muxer.
    std::optional<MediaError> drainEncoder() {
        for (;;) {
            const int code = avcodec_receive_packet(encoder.get(), packet.get());
            if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) {
                return std::nullopt;
            }
            if (code < 0) {
                return fail(writeError(file, "encoding failed", code));
            }
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            timings.push_back({packet->pts, packet->dts, packet->duration});
            if (const int muxed = av_interleaved_write_frame(output.get(), packet.get());
                muxed < 0) {
                return fail(writeError(file, "writing failed", muxed));
            }
        }
    }

    std::optional<MediaError> encodeFrame(AVFrame* input) {
        if (input != nullptr) {
            input->pts = encoded;
            encoded += input->nb_samples;
        }
        if (const int code = avcodec_send_frame(encoder.get(), input); code < 0) {
            return fail(writeError(file, "encoding failed", code));
        }
        return drainEncoder();
    }

    std::optional<MediaError> writePCM(std::span<const float> samples) {
        const auto bytes = static_cast<int>(samples.size() * sizeof(float));
        if (const int code = av_new_packet(packet.get(), bytes); code < 0) {
            return fail(writeError(file, "out of memory", code));
        }
        std::memcpy(packet->data, samples.data(), samples.size() * sizeof(float));
        packet->pts = packet->dts = written;
        packet->duration = static_cast<int64_t>(samples.size());
        packet->stream_index = stream->index;
        av_packet_rescale_ts(packet.get(), AVRational{1, static_cast<int>(rate)},
                             stream->time_base);
        const int code = av_interleaved_write_frame(output.get(), packet.get());
        av_packet_unref(packet.get());
        if (code < 0) {
            return fail(writeError(file, "writing failed", code));
        }
        return std::nullopt;
    }

    std::optional<MediaError> writeAAC(std::span<const float> samples) {
        std::size_t used = 0;
        while (used < samples.size()) {
            if (const int code = av_frame_make_writable(frame.get()); code < 0) {
                return fail(writeError(file, "out of memory", code));
            }
            const auto room = static_cast<std::size_t>(encoder->frame_size - frame->nb_samples);
            const std::size_t take = std::min(room, samples.size() - used);
            auto* channel = reinterpret_cast<float*>(frame->data[0]);
            std::memcpy(channel + frame->nb_samples, samples.data() + used, take * sizeof(float));
            frame->nb_samples += static_cast<int>(take);
            used += take;
            if (frame->nb_samples == encoder->frame_size) {
                if (auto error = encodeFrame(frame.get())) {
                    return error;
                }
                frame->nb_samples = 0;
            }
        }
        return std::nullopt;
    }
};

namespace {

// Copies a finished fragmented AAC file into an ordinary one with one index, every
// packet at the time the encoder gave it (priming and padding included), and moves the
// copy over the original. False, with the original left as it was, on any failure.
bool unfragment(const std::filesystem::path& file, const std::vector<PacketTiming>& timings) {
    auto input = detail::openContainer(file);
    if (!input || (*input)->nb_streams != 1) {
        return false;
    }
    AVFormatContext& in = **input;
    const std::filesystem::path copy = file.string() + ".index-tmp";
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "ipod", copy.c_str()) < 0 || raw == nullptr) {
        return false;
    }
    detail::OutputContextPtr output(raw);
    AVStream* stream = avformat_new_stream(raw, nullptr);
    detail::PacketPtr packet(av_packet_alloc());
    bool ok = stream != nullptr && packet &&
              avcodec_parameters_copy(stream->codecpar, in.streams[0]->codecpar) >= 0;
    if (ok) {
        stream->codecpar->codec_tag = 0;
        stream->time_base = in.streams[0]->time_base;
        ok = avio_open(&raw->pb, copy.c_str(), AVIO_FLAG_WRITE) >= 0 &&
             avformat_write_header(raw, nullptr) >= 0;
    }
    std::size_t next = 0;
    while (ok && av_read_frame(&in, packet.get()) >= 0) {
        if (next >= timings.size()) {
            ok = false;
            break;
        }
        packet->pts = timings[next].pts;
        packet->dts = timings[next].dts;
        packet->duration = timings[next].duration;
        packet->stream_index = stream->index;
        packet->pos = -1;
        ++next;
        ok = av_interleaved_write_frame(raw, packet.get()) >= 0;
        av_packet_unref(packet.get());
    }
    ok = ok && next == timings.size() && av_write_trailer(raw) >= 0;
    if (raw->pb != nullptr) {
        ok = ok && raw->pb->error >= 0;
        avio_closep(&raw->pb);
    }
    std::error_code error;
    if (ok) {
        std::filesystem::rename(copy, file, error);
    }
    if (!ok || error) {
        std::filesystem::remove(copy, error);
        return false;
    }
    return true;
}

}  // namespace

AudioFileWriter::AudioFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

AudioFileWriter::~AudioFileWriter() {
    finish();
}

MediaResult<std::unique_ptr<AudioFileWriter>> AudioFileWriter::create(
    const std::filesystem::path& file, AudioFileKind kind, double sampleRate, int aacQuality) {
    detail::installLogFilter();
    const auto format = AudioFormat::make(sampleRate, 1);
    if (!format || sampleRate < minSourceSampleRate || sampleRate > maxSourceSampleRate) {
        return MediaError{
            MediaErrorKind::unsupported,
            "Cannot write \"" + file.filename().string() + "\": unsupported sample rate"};
    }
    auto state = std::make_unique<State>();
    state->file = file;
    state->kind = kind;
    state->rate = sampleRate;
    const int rate = static_cast<int>(sampleRate);

    AVFormatContext* raw = nullptr;
    const char* muxer = kind == AudioFileKind::floatPCM ? "mov" : "ipod";
    if (const int code = avformat_alloc_output_context2(&raw, nullptr, muxer, file.c_str());
        code < 0 || raw == nullptr) {
        return writeError(file, "cannot set up the container", code);
    }
    state->output.reset(raw);
    state->stream = avformat_new_stream(raw, nullptr);
    state->packet.reset(av_packet_alloc());
    if (state->stream == nullptr || !state->packet) {
        return writeError(file, "out of memory", AVERROR(ENOMEM));
    }
    AVCodecParameters& parameters = *state->stream->codecpar;
    if (kind == AudioFileKind::floatPCM) {
        parameters.codec_type = AVMEDIA_TYPE_AUDIO;
        parameters.codec_id = AV_CODEC_ID_PCM_F32LE;
        parameters.sample_rate = rate;
        parameters.format = AV_SAMPLE_FMT_FLT;
        parameters.bits_per_coded_sample = 32;
        parameters.block_align = 4;
        parameters.bit_rate = static_cast<int64_t>(rate) * 32;
        av_channel_layout_default(&parameters.ch_layout, 1);
        state->stream->time_base = AVRational{1, rate};
    } else {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (codec == nullptr) {
            return MediaError{MediaErrorKind::noDecoder, "No AAC encoder"};
        }
        state->encoder.reset(avcodec_alloc_context3(codec));
        state->frame.reset(av_frame_alloc());
        if (!state->encoder || !state->frame) {
            return writeError(file, "out of memory", AVERROR(ENOMEM));
        }
        AVCodecContext& encoder = *state->encoder;
        encoder.sample_fmt = AV_SAMPLE_FMT_FLTP;
        encoder.sample_rate = rate;
        encoder.bit_rate = aacBitRate(aacQuality);
        encoder.time_base = AVRational{1, rate};
        av_channel_layout_default(&encoder.ch_layout, 1);
        if (raw->oformat->flags & AVFMT_GLOBALHEADER) {
            encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        }
        if (const int code = avcodec_open2(&encoder, codec, nullptr); code < 0) {
            return writeError(file, "cannot open the AAC encoder", code);
        }
        if (const int code = avcodec_parameters_from_context(&parameters, &encoder); code < 0) {
            return writeError(file, "cannot set up the stream", code);
        }
        state->stream->time_base = AVRational{1, rate};
        AVFrame& frame = *state->frame;
        frame.format = AV_SAMPLE_FMT_FLTP;
        frame.sample_rate = rate;
        frame.nb_samples = encoder.frame_size;
        av_channel_layout_default(&frame.ch_layout, 1);
        if (const int code = av_frame_get_buffer(&frame, 0); code < 0) {
            return writeError(file, "out of memory", code);
        }
        frame.nb_samples = 0;
    }
    if (const int code = avio_open(&raw->pb, file.c_str(), AVIO_FLAG_WRITE); code < 0) {
        return writeError(file, "cannot create the file", code);
    }
    // Each fragment reaches the file as soon as it is complete, not when an output
    // buffer fills (which at AAC's rate would take seconds).
    raw->flush_packets = 1;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", fragmentedFlags, 0);
    av_dict_set(&options, "frag_duration", fragmentMicroseconds, 0);
    const int code = avformat_write_header(raw, &options);
    av_dict_free(&options);
    if (code < 0) {
        return writeError(file, "cannot write the header", code);
    }
    // The header goes to the disk at once, so that even a file killed in its first
    // second names its stream.
    avio_flush(raw->pb);
    return std::unique_ptr<AudioFileWriter>(new AudioFileWriter(std::move(state)));
}

std::optional<MediaError> AudioFileWriter::write(std::span<const float> samples) {
    State& s = *state_;
    if (s.failure) {
        return s.failure;
    }
    if (s.finished) {
        return MediaError{MediaErrorKind::readFailed,
                          "Cannot write \"" + s.file.filename().string() + "\": already finished"};
    }
    if (samples.empty()) {
        return std::nullopt;
    }
    auto error = s.kind == AudioFileKind::floatPCM ? s.writePCM(samples) : s.writeAAC(samples);
    if (!error) {
        s.written += static_cast<int64_t>(samples.size());
    }
    return error;
}

std::optional<MediaError> AudioFileWriter::finish() {
    State& s = *state_;
    if (s.finished) {
        return s.failure;
    }
    s.finished = true;
    if (!s.failure && s.kind == AudioFileKind::aac) {
        if (s.frame->nb_samples > 0) {
            s.encodeFrame(s.frame.get());
        }
        if (!s.failure) {
            s.encodeFrame(nullptr);
        }
    }
    if (const int code = av_write_trailer(s.output.get()); code < 0 && !s.failure) {
        s.failure = writeError(s.file, "cannot complete the file", code);
    }
    if (s.output->pb != nullptr) {
        if (s.output->pb->error < 0 && !s.failure) {
            s.failure = writeError(s.file, "writing failed", s.output->pb->error);
        }
        avio_closep(&s.output->pb);
    }
    if (!s.failure && s.kind == AudioFileKind::aac) {
        // The fragments play; the clean copy also decodes to exactly the samples
        // written. Should it fail (a full disk), the fragmented file stays as it is.
        unfragment(s.file, s.timings);
    }
    return s.failure;
}

int64_t AudioFileWriter::framesWritten() const {
    return state_->written;
}
double AudioFileWriter::sampleRate() const {
    return state_->rate;
}
AudioFileKind AudioFileWriter::kind() const {
    return state_->kind;
}

}  // namespace kadro::media
