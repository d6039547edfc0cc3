#pragma once
// Decoding ahead: an audio source (a file being decoded and resampled) runs on a thread
// of its own while the calling thread consumes what it delivers, so that decoding and
// analysis share two cores instead of taking turns on one.
//
// What the sink sees is what it would see with the source run on the calling thread:
// the same samples in the same order, restarts at the same places, and the source's
// exception (rethrown here) only after every sample sent before it. Only the blocks
// differ: the source's blocks are joined into blocks of at least joinedBlockSamples
// (the last before a restart or the end may be shorter), so that the threads hand over
// seldom. The source runs at most `blocksAhead` joined blocks ahead, so memory stays
// bounded whatever the length of the file.

#include <cstddef>
#include <functional>

#include "audio/audio_loader.h"

namespace kadro {

class DecodeAhead {
  public:
    static constexpr std::size_t defaultBlocksAhead = 8;
    // 0.74 s of audio at 22050 Hz.
    static constexpr std::size_t joinedBlockSamples = 16384;

    // Runs `source` on a new thread, feeding `sink` on the calling thread, and returns
    // once the source has ended and all it sent has been consumed. If the sink throws,
    // the source is stopped at the next block it sends (it sees an exception of a
    // private type unwind through it) and the sink's exception propagates from here.
    static void run(const std::function<void(const AudioSink&)>& source, const AudioSink& sink,
                    std::size_t blocksAhead = defaultBlocksAhead);

    // Whether a second thread can make decoding faster for work running on `busyThreads`
    // threads: a core is left over for it, and decoding ahead is not switched off for the
    // process (a caller that was told to use one thread per job switches it off).
    static bool worthwhile(std::size_t busyThreads);
    static void setEnabled(bool enabled);
};

}  // namespace kadro
