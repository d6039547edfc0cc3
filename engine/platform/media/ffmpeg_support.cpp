/*
 * Wraps the FFmpeg libraries for the media code: it opens files, describes their audio tracks,
 * decodes one of them and sets up resampling. openContainer() refuses paths that are not regular
 * files, describeAsset() turns the container's streams into plain track records, and
 * AudioStreamDecoder::open() builds a decoder on both. From then on next() pulls frames and calls
 * feedDecoder() when the codec wants input; failed_, finished_ and inputEnded_ carry the state
 * between calls, and an end or a failure is final. The remaining code works out frame counts and
 * holds decoded samples in one vector per channel.
 */
#include "platform/media/ffmpeg_support.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/diagnostic_sink.h"

namespace kadro::media {

namespace {
// Off until setMediaLibraryLogging() turns it on. The flag guards no other data, so relaxed order
// is enough for threads that log meanwhile.
std::atomic<bool> libraryLogging{false};

// The library's lines at its own log level and above, each with the prefix naming the
// component it comes from. A line may arrive in parts: the prefix comes with the first.
void filteredLog(void* context, int level, const char* format, va_list arguments) {
    // FFmpeg's levels rise as messages matter less, so a level above the set one is dropped. These
    // tests come first to spare the formatting of lines nobody wants.
    if (!libraryLogging.load(std::memory_order_relaxed) || level > av_log_get_level() ||
        !diagnosticSinkInstalled()) {
        return;
    }
    // The library keeps in this flag whether the next part begins a new line. It is per thread, so
    // that parts logged by decoders on different threads do not upset each other's prefixes.
    thread_local int printPrefix = 1;
    char line[1024];
    if (av_log_format_line2(context, level, format, arguments, line, sizeof line, &printPrefix) <
        0) {
        return;
    }
    std::string_view text(line);
    // The newline travels as a separate terminator, so a part of a line goes out without one and
    // the next part continues it.
    const bool ended = text.ends_with('\n');
    if (ended) {
        text.remove_suffix(1);
    }
    emitDiagnostic(DiagnosticLevel::debug, text, ended ? "\n" : "");
}
}  // namespace

// The filter goes in first, because until then the library's default callback prints to standard
// error whatever the flag says.
void setMediaLibraryLogging(bool verbose) {
    detail::installLogFilter();
    libraryLogging.store(verbose, std::memory_order_relaxed);
}

namespace detail {

// The callback is global to the process. call_once lets the functions that need it call this
// freely, from several threads too.
void installLogFilter() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(filteredLog); });
}

// A code without a known description comes back as its number, for example "error -12345", so a
// message is not left without a reason.
std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) {
        return "error " + std::to_string(code);
    }
    return text;
}

namespace {

MediaError openFailure(const std::filesystem::path& file, const std::string& reason) {
    return {MediaErrorKind::openFailed, "The file \"" + file.filename().string() +
                                            "\" could not be opened as media: " + reason};
}

// Why an existing path is not a regular file, which is checked before opening it: a
// named pipe without a writer would hold the reader forever, a device may never end.
// "-" is left alone, being the usual name of standard input.
std::optional<std::string> notRegularFileReason(const std::filesystem::path& file) {
    if (file == "-") {
        return std::nullopt;
    }
    std::error_code error;
    // status() follows symbolic links, so a link to a pipe is judged by its target. Given an error
    // code it does not throw, and a missing path takes the default branch.
    switch (std::filesystem::status(file, error).type()) {
        case std::filesystem::file_type::directory:
            return errorText(AVERROR(EISDIR));
        case std::filesystem::file_type::fifo:
            return "it is a named pipe, not a regular file";
        case std::filesystem::file_type::character:
            return "it is a character device, not a regular file";
        case std::filesystem::file_type::block:
            return "it is a block device, not a regular file";
        case std::filesystem::file_type::socket:
            return "it is a socket, not a regular file";
        case std::filesystem::file_type::unknown:
            return "it is not a regular file";
        default:  // a regular file, or nothing there: the library tells
            return std::nullopt;
    }
}

}  // namespace

// AudioStreamDecoder::open() also passes AVERROR_INVALIDDATA here when a track has no sample rate,
// so that case reads like any other unrecognised content.
MediaError openError(const std::filesystem::path& file, int code) {
    // Demuxers report content they cannot parse with either of these two codes.
    const bool unrecognised = code == AVERROR_INVALIDDATA || code == AVERROR(EINVAL);
    return openFailure(file, unrecognised ? "its content is not in a format this system can read"
                                          : errorText(code));
}

MediaResult<FormatContextPtr> openContainer(const std::filesystem::path& file) {
    installLogFilter();
    if (const auto reason = notRegularFileReason(file)) {
        return openFailure(file, *reason);
    }
    AVFormatContext* raw = nullptr;
    // On failure the library frees the context itself.
    if (const int code = avformat_open_input(&raw, file.c_str(), nullptr, nullptr); code < 0) {
        return openError(file, code);
    }
    // Owned from here on, so the error return below closes the file.
    FormatContextPtr container(raw);
    // Some formats have headers too sparse to describe their streams. This reads ahead, decoding a
    // little if needed, to fill in the parameters that describeAsset() relies on.
    if (const int code = avformat_find_stream_info(container.get(), nullptr); code < 0) {
        return openError(file, code);
    }
    return container;
}

namespace {
// The denominator of the time base becomes the timescale: 88200 ticks of 1/44100 give 88200/44100,
// or two seconds. A missing, zero or negative duration counts as unknown.
std::optional<RationalTime> streamDuration(const AVStream& stream) {
    const AVRational base = stream.time_base;
    if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0 || base.num <= 0 ||
        base.den <= 0) {
        return std::nullopt;
    }
    // Tested by division, since the product itself could overflow; base.num is above zero by now.
    if (stream.duration > std::numeric_limits<int64_t>::max() / base.num) {
        return std::nullopt;
    }
    return RationalTime{stream.duration * base.num, base.den};
}

std::optional<RationalTime> containerDuration(const AVFormatContext& container) {
    if (container.duration == AV_NOPTS_VALUE || container.duration <= 0) {
        return std::nullopt;
    }
    return RationalTime{container.duration, AV_TIME_BASE};
}
}  // namespace

MediaAssetInfo describeAsset(const AVFormatContext& container) {
    MediaAssetInfo asset;
    asset.duration = containerDuration(container);
    std::optional<uint64_t> fileBytes;
    // There may be no byte stream, or one whose size cannot be told. Then fileBytes stays empty
    // and plausibleFrameCount() does not cap the declared length.
    if (container.pb != nullptr) {
        if (const int64_t size = avio_size(container.pb); size >= 0) {
            fileBytes = static_cast<uint64_t>(size);
        }
    }
    for (unsigned i = 0; i < container.nb_streams; ++i) {
        const AVStream& stream = *container.streams[i];
        const AVCodecParameters& parameters = *stream.codecpar;
        if (parameters.codec_type != AVMEDIA_TYPE_AUDIO) {
            continue;
        }
        AudioTrackInfo track;
        // The index among all streams, not among audio tracks: with video as stream 0 and audio as
        // stream 1, the first track has index 1. The decoder selects packets by it.
        track.streamIndex = static_cast<int>(i);
        track.codecName = avcodec_get_name(parameters.codec_id);
        track.isMP3 = parameters.codec_id == AV_CODEC_ID_MP3;
        track.sampleRate = parameters.sample_rate;
        track.channelCount = parameters.ch_layout.nb_channels;
        track.duration = streamDuration(stream);
        track.fileBytes = fileBytes;
        // A format may state a length for the whole file only. After the loop the gap is filled
        // the other way round, from the first audio track.
        if (!track.duration) {
            track.duration = asset.duration;
        }
        asset.audioTracks.push_back(std::move(track));
    }
    if (!asset.duration && !asset.audioTracks.empty()) {
        asset.duration = asset.audioTracks.front().duration;
    }
    return asset;
}

// The caller owns the result and releases it with av_channel_layout_uninit(). The given layout is
// copied only if it is valid, has a known order and the right number of channels; otherwise the
// library's default for that number is taken, such as stereo for two.
AVChannelLayout layoutFor(const AVChannelLayout& given, int channels) {
    AVChannelLayout layout{};
    if (given.nb_channels == channels && given.order != AV_CHANNEL_ORDER_UNSPEC &&
        av_channel_layout_check(&given) && av_channel_layout_copy(&layout, &given) == 0) {
        return layout;
    }
    av_channel_layout_default(&layout, channels);
    return layout;
}

MediaResult<ResamplerPtr> makeResampler(const AVFrame& frame, AVSampleFormat outFormat,
                                        int outChannels, int outRate) {
    const int inChannels = frame.ch_layout.nb_channels;
    // These values come from a decoded frame, which can differ from what the header declared, so
    // the limits are tested here as well.
    if (inChannels < 1 || inChannels > maxChannelCount || frame.sample_rate < minSourceSampleRate ||
        frame.sample_rate > maxSourceSampleRate || outChannels < 1 ||
        outChannels > maxChannelCount || outRate <= 0) {
        return MediaError{MediaErrorKind::unsupported,
                          "Unsupported audio layout: " + std::to_string(inChannels) +
                              " channels at " + std::to_string(frame.sample_rate) + " Hz"};
    }
    AVChannelLayout inLayout = layoutFor(frame.ch_layout, inChannels);
    AVChannelLayout outLayout = outChannels == inChannels
                                    ? layoutFor(inLayout, outChannels)
                                    : layoutFor(AVChannelLayout{}, outChannels);
    // One pass from the decoder's format, layout and rate to the analysis format: the
    // channels are mixed and the rate converted together. The converter keeps its default
    // quality (a windowed-sinc filter of 32 taps per phase, 1024 phases, pass band to 97 %
    // of the output's Nyquist frequency): it costs about 7 % of analysing a three-minute
    // MP3, the analysis reads the whole band up to the Nyquist frequency, and the tempo of
    // every annotated clip was measured with these samples, which a cheaper filter would
    // change.
    SwrContext* raw = nullptr;
    const int allocated = swr_alloc_set_opts2(&raw, &outLayout, outFormat, outRate, &inLayout,
                                              static_cast<AVSampleFormat>(frame.format),
                                              frame.sample_rate, 0, nullptr);
    // The resampler has copies of its own, so the layouts are released whether or not the call
    // above succeeded.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    ResamplerPtr resampler(raw);
    if (allocated < 0 || !resampler) {
        return MediaError{MediaErrorKind::outOfMemory, "The resampler could not be allocated"};
    }
    // Mono is the plain mean of the channels: 0.5 each for stereo, 0.25 each for four. The
    // library's own mix would weight channels by their position. The matrix has to be set after
    // allocation and before swr_init().
    if (outChannels == 1 && inChannels > 1) {
        const std::vector<double> mean(static_cast<std::size_t>(inChannels), 1.0 / inChannels);
        if (const int code = swr_set_matrix(resampler.get(), mean.data(), inChannels); code < 0) {
            return MediaError{MediaErrorKind::unsupported,
                              "The channel mix could not be set up: " + errorText(code)};
        }
    }
    if (const int code = swr_init(resampler.get()); code < 0) {
        return MediaError{MediaErrorKind::unsupported,
                          "The resampler could not be set up: " + errorText(code)};
    }
    return resampler;
}

// Builds a local decoder whose owning pointers release a partly built state on an early return.
// Nothing has been handed to the codec when it is returned; the first next() starts feeding it.
MediaResult<AudioStreamDecoder> AudioStreamDecoder::open(const std::filesystem::path& file) {
    auto container = openContainer(file);
    if (!container) {
        return container.error();
    }
    AudioStreamDecoder decoder;
    decoder.container_ = std::move(container.value());
    decoder.asset_ = describeAsset(*decoder.container_);
    if (decoder.asset_.audioTracks.empty()) {
        return MediaError{MediaErrorKind::noAudioStream,
                          "The file \"" + file.filename().string() + "\" has no audio stream"};
    }
    // The rate is checked before anything is decoded. A demuxer that guessed the format
    // from the file name alone may find no parameters at all: the content is not audio.
    const double rate = decoder.track().sampleRate;
    if (!(rate > 0.0)) {
        return openError(file, AVERROR_INVALIDDATA);
    }
    if (rate < minSourceSampleRate || rate > maxSourceSampleRate) {
        return MediaError{MediaErrorKind::unsupported,
                          "The file \"" + file.filename().string() +
                              "\" has an unsupported sample rate of " +
                              std::to_string(std::llround(rate)) +
                              " Hz (supported: " + std::to_string(minSourceSampleRate) + " to " +
                              std::to_string(maxSourceSampleRate) + " Hz)"};
    }
    decoder.streamIndex_ = decoder.track().streamIndex;
    // Lets the demuxer skip the packets of other streams, such as video. feedDecoder() still
    // compares the stream index, because a demuxer may deliver them all the same.
    for (unsigned i = 0; i < decoder.container_->nb_streams; ++i) {
        if (static_cast<int>(i) != decoder.streamIndex_) {
            decoder.container_->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    const AVStream& stream = *decoder.container_->streams[decoder.streamIndex_];
    const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) {
        return MediaError{MediaErrorKind::noDecoder,
                          "No decoder for the audio codec " + decoder.track().codecName};
    }
    decoder.codec_.reset(avcodec_alloc_context3(codec));
    decoder.packet_.reset(av_packet_alloc());
    decoder.frame_.reset(av_frame_alloc());
    if (!decoder.codec_ || !decoder.packet_ || !decoder.frame_) {
        return MediaError{MediaErrorKind::outOfMemory, "Out of memory opening a decoder"};
    }
    if (const int code = avcodec_parameters_to_context(decoder.codec_.get(), stream.codecpar);
        code < 0) {
        return MediaError{MediaErrorKind::noDecoder,
                          "The audio decoder could not be set up: " + errorText(code)};
    }
    // Tells the codec the unit of the packets' timestamps, which the copied parameters do not
    // include.
    decoder.codec_->pkt_timebase = stream.time_base;
    if (const int code = avcodec_open2(decoder.codec_.get(), codec, nullptr); code < 0) {
        return MediaError{MediaErrorKind::noDecoder,
                          "The audio decoder could not be opened: " + errorText(code)};
    }
    return decoder;
}

// Returns a Step so that next() can fail in one statement. feedDecoder() ignores the value, and
// next() finds failed_ set in its loop condition.
AudioStreamDecoder::Step AudioStreamDecoder::fail(std::string description) {
    failed_ = true;
    failure_ = std::move(description);
    return Step::failed;
}

// Leaves one frame in frame_, which the next call overwrites. The codec is asked for output first
// and fed only on EAGAIN, since a packet may yield several frames or none. After an end or a
// failure, further calls give the same answer.
AudioStreamDecoder::Step AudioStreamDecoder::next() {
    while (!failed_ && !finished_) {
        const int code = avcodec_receive_frame(codec_.get(), frame_.get());
        if (code == 0) {
            // Empty frames are passed over, so a caller that gets Step::frame has at least one
            // sample.
            if (frame_->nb_samples > 0) {
                ++framesDecoded_;
                return Step::frame;
            }
        } else if (code == AVERROR(EAGAIN)) {
            feedDecoder();
        } else if (code == AVERROR_EOF) {
            finished_ = true;
            // Corrupt packets are tolerated as long as something was decoded. If nothing was, they
            // turn the end into a failure, so the caller does not take the file for an empty
            // recording.
            if (framesDecoded_ == 0 && rejectedPackets_ > 0) {
                return fail("The audio data could not be decoded (" +
                            std::to_string(rejectedPackets_) + " corrupt packets)");
            }
        } else if (code == AVERROR_INVALIDDATA) {
            ++rejectedPackets_;
        } else {
            return fail(errorText(code));
        }
    }
    return failed_ ? Step::failed : Step::end;
}

// Sends the next packet of the audio stream to the decoder, or the end of input;
// marks the decoder finished or failed when there is nothing more to send.
void AudioStreamDecoder::feedDecoder() {
    // A demuxer that keeps reporting corrupt data without moving on must not hold the
    // reader in a loop forever.
    constexpr int maxConsecutiveCorruptPackets = 1000;
    int corruptInARow = 0;
    while (true) {
        if (inputEnded_) {
            // The decoder asked for input after the end was sent: nothing more will come.
            finished_ = true;
            return;
        }
        // Drops a packet of another stream left by the previous round before the structure is
        // reused.
        av_packet_unref(packet_.get());
        int code = av_read_frame(container_.get(), packet_.get());
        if (code == AVERROR_EOF) {
            inputEnded_ = true;
            // A null packet starts draining: the codec hands out the frames it still holds and
            // then reports AVERROR_EOF to next().
            avcodec_send_packet(codec_.get(), nullptr);
            return;
        }
        // The first 999 corrupt reads in a row are counted and skipped. The 1000th fails this test
        // and, its code being negative, ends in the failure below.
        if (code == AVERROR_INVALIDDATA && ++corruptInARow < maxConsecutiveCorruptPackets) {
            ++rejectedPackets_;
            continue;
        }
        if (code < 0) {
            fail("Reading the file failed: " + errorText(code));
            return;
        }
        corruptInARow = 0;
        if (packet_->stream_index != streamIndex_) {
            continue;
        }
        // The codec has asked for input, so it can take a packet now. It keeps its own reference
        // to the data, which is why the packet is released at once.
        code = avcodec_send_packet(codec_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (code == 0) {
            return;
        }
        // Data the codec refuses is treated as lost, and the next packet is tried, so one damaged
        // spot does not end the decoding.
        if (code == AVERROR_INVALIDDATA) {
            ++rejectedPackets_;
            continue;
        }
        fail(errorText(code));
        return;
    }
}

}  // namespace detail

// The rate must be a whole number that fits an int, the type FFmpeg uses for it: 44100 passes,
// 44100.5 does not. The first test is a negated comparison so that NaN fails it too.
std::optional<AudioFormat> AudioFormat::make(double sampleRate, int channelCount) {
    if (!(sampleRate >= 1.0) || sampleRate > std::numeric_limits<int>::max() ||
        std::floor(sampleRate) != sampleRate) {
        return std::nullopt;
    }
    if (channelCount < 1 || channelCount > maxChannelCount) {
        return std::nullopt;
    }
    return AudioFormat{sampleRate, channelCount};
}

// Seconds times rate, rounded to the nearest frame: a duration of 3/2 at 44100 Hz gives 66150. The
// product is taken in long double, as value times rate could overflow an integer.
std::optional<int64_t> AudioTrackInfo::declaredFrameCount() const {
    if (!duration || duration->timescale <= 0 || !(sampleRate > 0.0)) {
        return std::nullopt;
    }
    const long double frames = static_cast<long double>(duration->value) * sampleRate /
                               static_cast<long double>(duration->timescale);
    // Counts that int64_t cannot hold are given up before the conversion, whose result would not
    // be defined.
    if (!(frames >= 0.0L) ||
        frames >= static_cast<long double>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<int64_t>(std::llround(static_cast<double>(frames)));
}

// A header can claim any length, so the count is capped by what the file's bytes could hold at
// maxFramesPerByte. Without a known file size the declared count stands.
std::optional<int64_t> AudioTrackInfo::plausibleFrameCount() const {
    const auto declared = declaredFrameCount();
    if (!declared || !fileBytes) {
        return declared;
    }
    // The test by division keeps the product from overflowing. A file too large for it gets the
    // highest int64_t as its cap, so the cast back stays in range.
    const uint64_t most =
        *fileBytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / maxFramesPerByte)
            ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
            : *fileBytes * static_cast<uint64_t>(maxFramesPerByte);
    return static_cast<int64_t>(std::min(static_cast<uint64_t>(*declared), most));
}

// Memory is taken and zeroed up front, so a length the machine cannot hold shows here as nullopt
// and not as an exception in the caller.
std::optional<PlanarAudioBuffer> PlanarAudioBuffer::allocate(const AudioFormat& format,
                                                             uint32_t frameCapacity) {
    try {
        std::vector<std::vector<float>> data(static_cast<std::size_t>(format.channelCount));
        for (auto& channel : data) {
            channel.assign(frameCapacity, 0.0f);
        }
        return PlanarAudioBuffer(format, frameCapacity, std::move(data));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const std::length_error&) {
        return std::nullopt;
    }
}

// Takes over channels that are already filled. They must match the format in number and each other
// in length, and that length must fit the 32-bit frame count; otherwise the result is nullopt.
std::optional<PlanarAudioBuffer> PlanarAudioBuffer::adopt(
    const AudioFormat& format, std::vector<std::vector<float>> channels) {
    if (channels.size() != static_cast<std::size_t>(format.channelCount) || channels.empty()) {
        return std::nullopt;
    }
    const std::size_t length = channels.front().size();
    const bool equal = std::all_of(channels.begin(), channels.end(), [length](const auto& channel) {
        return channel.size() == length;
    });
    if (!equal || length > std::numeric_limits<uint32_t>::max()) {
        return std::nullopt;
    }
    PlanarAudioBuffer buffer(format, static_cast<uint32_t>(length), std::move(channels));
    // The constructor sets only the capacity, whereas adopted samples are valid to their end.
    buffer.frameLength_ = buffer.frameCapacity_;
    return buffer;
}

PlanarAudioBuffer::PlanarAudioBuffer(AudioFormat format, uint32_t capacity,
                                     std::vector<std::vector<float>> data)
    : format_(format), frameCapacity_(capacity), channels_(std::move(data)) {}

// Shows the valid frames only, not the whole capacity. An index out of range throws
// std::out_of_range, a negative one included, since the cast makes it huge.
std::span<const float> PlanarAudioBuffer::channel(int index) const {
    return std::span<const float>(channels_.at(static_cast<std::size_t>(index)))
        .first(frameLength_);
}

// The full capacity, for filling. Writing here leaves frameLength_ as it was, so channel() shows
// no samples beyond it until it is raised.
std::span<float> PlanarAudioBuffer::channelStorage(int index) {
    return channels_.at(static_cast<std::size_t>(index));
}

}  // namespace kadro::media
