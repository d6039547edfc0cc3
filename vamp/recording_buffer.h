#pragma once
// The recording a Vamp host hands over block by block, gathered whole and mixed to mono
// for the whole-recording analyses. A host may pick any block and step size: blocks
// overlap when the step is shorter than the block, and leave gaps (heard as silence) when
// it is longer. The last block runs past the end of the audio, and hosts fill that part
// with zeros; those zeros are dropped, so that the analyses see the recording as the
// `kadro` command decodes it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kadro::vamp {

class RecordingBuffer {
  public:
    // Starts afresh for blocks of `blockSize` samples `stepSize` apart, of `channels`
    // channels (all at least 1).
    void start(std::size_t channels, std::size_t stepSize, std::size_t blockSize);
    // Starts afresh with the same sizes.
    void restart();
    // The next block: one pointer per channel, blockSize samples each.
    void append(const float* const* channels);
    // The recording, mono (the mean of the channels), without the zeros that pad the end
    // of the last block. Valid until the next start() or append().
    const std::vector<float>& finished();

  private:
    std::size_t channels_ = 1;
    std::size_t step_ = 1;
    std::size_t block_ = 1;
    int64_t blocks_ = 0;
    std::vector<float> mono_;
};

}  // namespace kadro::vamp
