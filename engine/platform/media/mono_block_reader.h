#pragma once
// Decodes the first audio stream of a file block by block into mono 32-bit float
// samples at a requested rate, all channels mixed to their mean. Pull-style: the
// caller asks for the next block until there is none, then reads the status to
// tell a finished stream from a failed one.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/media/media_types.h"

namespace kadro::media {

class MonoBlockReader {
  public:
    // Numbered like the platform reader statuses that callers mirror.
    enum class Status { unknown = 0, reading = 1, completed = 2, failed = 3, cancelled = 4 };

    // Opens the file and starts reading. Fails when the file is not a regular file or
    // cannot be opened as media, has no audio stream, no decoder exists for it, its
    // sample rate lies outside minSourceSampleRate ... maxSourceSampleRate, or the
    // requested rate is not a positive whole number of hertz.
    static MediaResult<MonoBlockReader> open(const std::filesystem::path& file, double sampleRate);

    MonoBlockReader(MonoBlockReader&&) noexcept;
    MonoBlockReader& operator=(MonoBlockReader&&) noexcept;
    ~MonoBlockReader();

    const MediaAssetInfo& asset() const;
    const AudioTrackInfo& track() const;
    double sampleRate() const;

    // The next block of samples, valid until the next call or the reader's end.
    // Absent once the stream has ended (status completed) or failed (status failed),
    // or after cancel(). Blocks are never empty.
    std::optional<std::span<const float>> nextBlock();
    Status status() const;
    // Why the reader failed; empty otherwise.
    const std::string& failure() const;
    // A short text describing the last block (its position in the source and its
    // sizes), for diagnostics.
    std::string lastBlockDescription() const;
    // Stops reading; later calls to nextBlock() return nothing.
    void cancel();

  private:
    struct State;
    explicit MonoBlockReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kadro::media
