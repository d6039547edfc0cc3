/*
 * Signals are plain float vectors, one per channel, which the generators build and the writers
 * take together as Channels. The WAV writers assemble the whole file in a string and store it in
 * one write, while writeEncoded feeds an encoder frame by frame and passes its packets to a muxer.
 * Writers given Channels take the length from the first channel, so there must be at least one
 * channel and the others must be no shorter. The measuring functions at the end work on one
 * channel at a time and keep no state.
 */
#pragma once
// Test helpers: write small audio files (WAV by hand, MP3 and AAC through the
// encoding library) from generated samples, and measure decoded signals.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/media/media_types.h"

namespace kadro::media::testing {

using Channels = std::vector<std::vector<float>>;

// The length is rounded to the nearest whole sample: 0.5 s at 44100 gives 22050. The phase starts
// at zero, so sample 0 is 0.
inline std::vector<float> sineWave(double frequency, double seconds, int rate, float amplitude) {
    std::vector<float> samples(static_cast<std::size_t>(std::lround(seconds * rate)));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency *
                                                             static_cast<double>(i) / rate));
    }
    return samples;
}

// Takes its argument by value, so the caller's signal stays as it was unless it is moved in.
inline std::vector<float> negated(std::vector<float> samples) {
    for (float& sample : samples) {
        sample = -sample;
    }
    return samples;
}

inline std::vector<float> withSilence(const std::vector<float>& sound, std::size_t before,
                                      std::size_t after) {
    std::vector<float> samples(before, 0.0f);
    samples.insert(samples.end(), sound.begin(), sound.end());
    samples.resize(samples.size() + after, 0.0f);
    return samples;
}

namespace detail {
inline void put(std::string& out, const void* data, std::size_t size) {
    out.append(static_cast<const char*>(data), size);
}
template <typename T>
void putLE(std::string& out, T value) {
    // Copies the value's bytes as they lie in memory, so the width written is that of T. Callers
    // name T or cast to fix the field size.
    put(out, &value, sizeof value);  // the test machines are little-endian
}
inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
}
inline std::string interleavedData(const Channels& channels, bool asFloat) {
    std::string data;
    const std::size_t frames = channels.front().size();
    for (std::size_t f = 0; f < frames; ++f) {
        for (const auto& channel : channels) {
            if (asFloat) {
                putLE(data, channel[f]);
            } else {
                // Clipping comes first because a sample beyond full scale would not fit in int16_t
                // after scaling. Scaling by 32767 keeps both ends symmetric: 1.0 becomes 32767,
                // -1.0 becomes -32767 and 0.5 (16383.5) rounds to 16384.
                const float clipped = std::fmax(-1.0f, std::fmin(1.0f, channel[f]));
                putLE(data, static_cast<int16_t>(std::lround(clipped * 32767.0f)));
            }
        }
    }
    return data;
}
inline void putFormatChunk(std::string& out, std::size_t channels, int rate, bool asFloat) {
    const uint16_t bytesPerSample = asFloat ? 4 : 2;
    out += "fmt ";
    // The size of the fields that follow, without the chunk's own 8-byte header: 2 + 2 + 4 + 4 + 2
    // + 2 = 16.
    putLE<uint32_t>(out, 16);
    // The WAV format tag: 3 for floating-point samples, 1 for integer PCM.
    putLE<uint16_t>(out, asFloat ? 3 : 1);
    putLE<uint16_t>(out, static_cast<uint16_t>(channels));
    putLE<uint32_t>(out, static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per frame. Stereo float at 48000 gives 48000 * 2 * 4 = 384000
    // and 2 * 4 = 8.
    putLE<uint32_t>(out, static_cast<uint32_t>(rate * channels * bytesPerSample));
    putLE<uint16_t>(out, static_cast<uint16_t>(channels * bytesPerSample));
    putLE<uint16_t>(out, static_cast<uint16_t>(bytesPerSample * 8));
}
}  // namespace detail

enum class WavSamples { float32, int16 };

// A canonical RIFF WAV file with interleaved samples.
inline void writeWav(const std::filesystem::path& path, const Channels& channels, int rate,
                     WavSamples format = WavSamples::float32) {
    const bool asFloat = format == WavSamples::float32;
    const std::string data = detail::interleavedData(channels, asFloat);
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the whole format chunk,
    // 8 for the data chunk's header, then the samples. 100 stereo float frames make 800 data bytes
    // and a size of 836.
    detail::putLE<uint32_t>(out, static_cast<uint32_t>(4 + 24 + 8 + data.size()));
    out += "WAVE";
    detail::putFormatChunk(out, channels.size(), rate, asFloat);
    out += "data";
    detail::putLE<uint32_t>(out, static_cast<uint32_t>(data.size()));
    out += data;
    detail::writeBytes(path, out);
}

// An RF64 WAV file (64-bit sizes) whose header declares `declaredFrames` 8-bit mono
// frames while the file holds only a few: a cheap stand-in for a gigantic file.
inline void writeOversizedWav(const std::filesystem::path& path, uint64_t declaredFrames,
                              int rate) {
    std::string out = "RF64";
    // In RF64 a 32-bit size of all ones tells the reader to take the real one from the ds64 chunk.
    // The data chunk below does the same.
    detail::putLE<uint32_t>(out, 0xFFFFFFFFu);
    out += "WAVEds64";
    // Three 64-bit fields and one 32-bit table length: 3 * 8 + 4 = 28. The table length is zero,
    // so no table follows.
    detail::putLE<uint32_t>(out, 28);
    detail::putLE<uint64_t>(out, declaredFrames + 36);  // RIFF size
    detail::putLE<uint64_t>(out, declaredFrames);       // data size
    // A frame of 8-bit mono is one byte, so the sample count equals the data size, and further
    // down the byte rate equals the sample rate.
    detail::putLE<uint64_t>(out, declaredFrames);       // sample count
    detail::putLE<uint32_t>(out, 0);
    out += "fmt ";
    detail::putLE<uint32_t>(out, 16);
    detail::putLE<uint16_t>(out, 1);
    detail::putLE<uint16_t>(out, 1);
    detail::putLE<uint32_t>(out, static_cast<uint32_t>(rate));
    detail::putLE<uint32_t>(out, static_cast<uint32_t>(rate));
    detail::putLE<uint16_t>(out, 1);
    detail::putLE<uint16_t>(out, 8);
    out += "data";
    detail::putLE<uint32_t>(out, 0xFFFFFFFFu);
    // 8-bit WAV samples are unsigned with their midpoint at 128, so these 4096 frames are silence.
    out.append(4096, static_cast<char>(128));
    detail::writeBytes(path, out);
}

// Encodes planar float channels with a named encoder ("libmp3lame", "aac", "libvorbis",
// "flac"); encoders without planar float input get interleaved 16-bit samples. The
// container follows the file extension.
inline void writeEncoded(const std::filesystem::path& path, const Channels& channels, int rate,
                         const char* encoderName, int64_t bitRate = 320000) {
    setMediaLibraryLogging(false);
    auto check = [](int code, const char* what) {
        if (code < 0) {
            throw std::runtime_error(std::string("encoding test audio: ") + what);
        }
    };
    AVFormatContext* rawOutput = nullptr;
    check(avformat_alloc_output_context2(&rawOutput, nullptr, nullptr, path.c_str()), "container");
    auto closeOutput = [](AVFormatContext* context) {
        // The file handle is closed before the context that points to it is freed. It is still
        // null when a step before avio_open throws.
        if (context->pb != nullptr) {
            avio_closep(&context->pb);
        }
        avformat_free_context(context);
    };
    std::unique_ptr<AVFormatContext, decltype(closeOutput)> output(rawOutput, closeOutput);
    const AVCodec* codec = avcodec_find_encoder_by_name(encoderName);
    if (codec == nullptr) {
        throw std::runtime_error(std::string("no encoder ") + encoderName);
    }
    auto freeCodec = [](AVCodecContext* context) { avcodec_free_context(&context); };
    std::unique_ptr<AVCodecContext, decltype(freeCodec)> encoder(avcodec_alloc_context3(codec),
                                                                 freeCodec);
    // The encoder's format list ends with AV_SAMPLE_FMT_NONE. Planar float wins wherever it stands
    // in the list; a null list falls through to 16-bit.
    bool planarFloat = false;
    for (const AVSampleFormat* f = codec->sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE;
         ++f) {
        planarFloat = planarFloat || *f == AV_SAMPLE_FMT_FLTP;
    }
    const AVSampleFormat sampleFormat = planarFloat ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    encoder->sample_fmt = sampleFormat;
    encoder->sample_rate = rate;
    av_channel_layout_default(&encoder->ch_layout, static_cast<int>(channels.size()));
    encoder->bit_rate = bitRate;
    // One tick is one sample, so a frame's pts can simply be the index of its first sample.
    encoder->time_base = AVRational{1, rate};
    // Some containers keep the codec's setup data in their own header instead of in the packets.
    // The flag has to be set before avcodec_open2, which produces that data for
    // avcodec_parameters_from_context to copy.
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    check(avcodec_open2(encoder.get(), codec, nullptr), "open encoder");
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    check(stream != nullptr ? 0 : -1, "stream");
    check(avcodec_parameters_from_context(stream->codecpar, encoder.get()), "parameters");
    stream->time_base = encoder->time_base;
    check(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), "open file");
    check(avformat_write_header(output.get(), nullptr), "header");

    auto freeFrame = [](AVFrame* frame) { av_frame_free(&frame); };
    auto freePacket = [](AVPacket* packet) { av_packet_free(&packet); };
    std::unique_ptr<AVFrame, decltype(freeFrame)> frame(av_frame_alloc(), freeFrame);
    std::unique_ptr<AVPacket, decltype(freePacket)> packet(av_packet_alloc(), freePacket);
    // Writes out the packets the encoder has ready and stops at the first nonzero code, such as
    // the one asking for more input.
    auto drain = [&] {
        while (avcodec_receive_packet(encoder.get(), packet.get()) == 0) {
            // Writing the header may have changed the stream's time base to one the container
            // supports, so timestamps are converted from sample ticks here.
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The muxer takes over the packet's data and leaves the packet blank, ready for the
            // next receive.
            check(av_interleaved_write_frame(output.get(), packet.get()), "write");
        }
    };
    const std::size_t total = channels.front().size();
    // An encoder that accepts frames of any length reports 0 and gets 1024 samples at a time.
    const auto frameSize =
        static_cast<std::size_t>(encoder->frame_size > 0 ? encoder->frame_size : 1024);
    for (std::size_t start = 0; start < total; start += frameSize) {
        // The last frame may be short: 2500 samples in frames of 1024 go out as 1024, 1024 and
        // 452.
        const std::size_t count = std::min(frameSize, total - start);
        // The encoder may still hold a reference to the previous buffer, so each round drops ours
        // and allocates a new one. The sample count, format and layout must be set before
        // av_frame_get_buffer, which computes the size from them.
        av_frame_unref(frame.get());
        frame->nb_samples = static_cast<int>(count);
        frame->format = sampleFormat;
        frame->sample_rate = rate;
        check(av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout), "layout");
        check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
        if (planarFloat) {
            for (std::size_t c = 0; c < channels.size(); ++c) {
                std::memcpy(frame->data[c], channels[c].data() + start, count * sizeof(float));
            }
        } else {
            auto* interleaved = reinterpret_cast<int16_t*>(frame->data[0]);
            for (std::size_t i = 0; i < count; ++i) {
                for (std::size_t c = 0; c < channels.size(); ++c) {
                    const float v = std::clamp(channels[c][start + i], -1.0f, 1.0f);
                    // Samples of one instant lie side by side: in stereo, sample 3 of channel 1
                    // goes to index 3 * 2 + 1 = 7.
                    interleaved[i * channels.size() + c] =
                        static_cast<int16_t>(std::lround(v * 32767.0f));
                }
            }
        }
        frame->pts = static_cast<int64_t>(start);
        check(avcodec_send_frame(encoder.get(), frame.get()), "encode");
        drain();
    }
    // A null frame tells the encoder that the input has ended, so it releases the packets it was
    // holding back. They must be written before the trailer.
    check(avcodec_send_frame(encoder.get(), nullptr), "flush");
    drain();
    check(av_write_trailer(output.get()), "trailer");
}

// Sums in double so that long signals lose little precision. An empty span gives 0; a full-scale
// sine gives about 0.707.
inline double rms(std::span<const float> samples) {
    double sum = 0.0;
    for (const float sample : samples) {
        sum += static_cast<double>(sample) * sample;
    }
    return samples.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The largest absolute value, or 0 for an empty span. fmax passes over NaN samples.
inline float peak(std::span<const float> samples) {
    float highest = 0.0f;
    for (const float sample : samples) {
        highest = std::fmax(highest, std::fabs(sample));
    }
    return highest;
}

// Frequency of a steady tone from its rising zero crossings, interpolated between
// samples, measured from the first to the last crossing.
inline double toneFrequency(std::span<const float> samples, double rate) {
    double first = -1.0;
    double last = -1.0;
    // Starts at -1 because n crossings enclose n - 1 periods: the first crossing only brings it to
    // 0.
    int cycles = -1;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // The strict test on one side and the loose one on the other count a sample of exactly
        // zero once.
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            // Finds where the straight line between the two samples meets zero. From -0.2 to 0.6
            // that is -0.2 / -0.8 = 0.25 of a sample after the earlier one.
            const double at = static_cast<double>(i - 1) +
                              samples[i - 1] / static_cast<double>(samples[i - 1] - samples[i]);
            if (first < 0.0) {
                first = at;
            }
            last = at;
            ++cycles;
        }
    }
    // With 11 crossings spanning 1000 samples at 48000, 10 * 48000 / 1000 = 480 Hz. Fewer than two
    // crossings give 0.
    return cycles > 0 ? cycles * rate / (last - first) : 0.0;
}

// The middle part of a signal, away from the edges where filters ring.
inline std::span<const float> middle(std::span<const float> samples, double keep = 0.8) {
    // Half of the dropped share goes from each end, rounded down: 1000 samples with keep 0.5 skip
    // 250 and return 500. keep must lie between 0 and 1. The result is a view, so the samples must
    // outlive it.
    const auto skip =
        static_cast<std::size_t>(static_cast<double>(samples.size()) * (1.0 - keep) / 2);
    return samples.subspan(skip, samples.size() - 2 * skip);
}

}  // namespace kadro::media::testing
