#pragma once
// A JACK server on its dummy driver for tests that need a real-time audio device on a
// machine without a sound card, and a JACK client that plays a sound in a loop into it.
//
// Each server has a name of its own and points this process (and the programs it
// starts) at it through JACK_DEFAULT_SERVER. Servers of test programs running side by
// side still disturb each other as they start and stop (a client of one fails to
// connect now and then), so one server runs at a time: starting waits on a lock file
// that the running server's owner holds. The server is ended, by its own process id,
// when the object goes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kadro::testing {

// Whether this build keeps up with an audio server in real time. Under ThreadSanitizer
// every client is many times slower and the server skips its cycles, so how much audio
// a stretch of wall time carries says nothing; tests still run the code (for the
// checker) but check such amounts only where real time is kept.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool realTimeIsKept = false;
#else
inline constexpr bool realTimeIsKept = true;
#endif

class JackDummyServer {
  public:
    // Absent, with the reason in `why`, when no server can be started here.
    static std::unique_ptr<JackDummyServer> start(unsigned sampleRate, unsigned period,
                                                  std::string& why);
    ~JackDummyServer();
    JackDummyServer(const JackDummyServer&) = delete;
    JackDummyServer& operator=(const JackDummyServer&) = delete;

    const std::string& name() const { return name_; }
    unsigned sampleRate() const { return sampleRate_; }

  private:
    static std::unique_ptr<JackDummyServer> spawnServer(const std::filesystem::path& jackd,
                                                        const std::string& name,
                                                        unsigned sampleRate, unsigned period,
                                                        int lock, std::string& why);
    JackDummyServer(std::string name, pid_t pid, unsigned rate, int lock)
        : name_(std::move(name)), pid_(pid), sampleRate_(rate), lock_(lock) {}
    std::string name_;
    pid_t pid_;
    unsigned sampleRate_;
    int lock_;  // the lock file, held while the server runs
};

// A client with one output port that plays `samples` over and over once started.
// RtAudio lists it as a capture device under its client name.
class JackLoopPlayer {
  public:
    static std::unique_ptr<JackLoopPlayer> start(const std::string& clientName,
                                                 std::vector<float> samples, std::string& why);
    ~JackLoopPlayer();
    JackLoopPlayer(const JackLoopPlayer&) = delete;
    JackLoopPlayer& operator=(const JackLoopPlayer&) = delete;

    const std::string& clientName() const;

  private:
    struct State;
    explicit JackLoopPlayer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kadro::testing
