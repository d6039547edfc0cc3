#include "testing/jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace kadro::testing {

namespace {

void quiet(const char*) {}

std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        const std::size_t end = dirs.find(':', begin);
        const std::string dir =
            dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        begin = end + 1;
    }
    return std::nullopt;
}

// True once a client can connect to the named server.
bool serverAnswers(const std::string& name) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(
        "kadro-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
        &status, name.c_str());
    if (client == nullptr) {
        return false;
    }
    jack_client_close(client);
    return true;
}

}  // namespace

std::unique_ptr<JackDummyServer> JackDummyServer::start(unsigned sampleRate, unsigned period,
                                                        std::string& why) {
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    const auto jackd = findProgram("jackd");
    if (!jackd) {
        why = "no jackd program (package jackd2)";
        return nullptr;
    }
    const std::filesystem::path lockPath =
        std::filesystem::temp_directory_path() / "kadro-jack-tests.lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        why = "cannot take the lock " + lockPath.string();
        if (lock >= 0) {
            close(lock);
        }
        return nullptr;
    }
    // The server's name is the same every time: JACK keeps a table of at most eight
    // servers in shared memory, and an entry of a server that died without clearing it
    // (one killed because it did not stop in time) is reclaimed only by a server of the
    // same name. Unique names would fill the table for good, and no server could start
    // on the machine any more. Only when a server of that name is still running (left
    // behind by a test that was killed) does this one take a name of its own.
    static std::atomic<int> counter{0};
    const std::string shared = "kadro-test";
    const std::string own =
        shared + "-" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    std::string lastWhy;
    for (const std::string& name : {shared, own}) {
        auto server = spawnServer(*jackd, name, sampleRate, period, lock, lastWhy);
        if (server) {
            setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
            return server;
        }
    }
    why = lastWhy;
    close(lock);
    return nullptr;
}

std::unique_ptr<JackDummyServer> JackDummyServer::spawnServer(const std::filesystem::path& jackd,
                                                              const std::string& name,
                                                              unsigned sampleRate, unsigned period,
                                                              int lock, std::string& why) {
    const std::string rate = std::to_string(sampleRate);
    const std::string frames = std::to_string(period);
    // "-r" after "-d dummy" is the rate; the server stays in the foreground as our child.
    // A generous client timeout: under the sanitizers a client answers slowly, and the
    // server would otherwise drop it.
    std::vector<std::string> args = {
        jackd.string(), "--no-realtime", "-t", "5000", "-n", name, "-d", "dummy", "-r", rate,
        "-p",           frames,          "-C", "2",    "-P", "2"};
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, jackd.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        why = "cannot start jackd";
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!serverAnswers(name)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            why = "jackd exited at start";
            return nullptr;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            why = "jackd did not answer within 15 s";
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::unique_ptr<JackDummyServer>(new JackDummyServer(name, pid, sampleRate, lock));
}

JackDummyServer::~JackDummyServer() {
    if (pid_ <= 0) {
        close(lock_);
        return;
    }
    // A server stops on SIGTERM once its clients have answered or timed out (5 s each,
    // longer under load); killing it sooner would leave its entry in JACK's table.
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(lock_);  // releases the lock for the next server
}

struct JackLoopPlayer::State {
    std::string name;
    std::vector<float> samples;
    std::size_t position = 0;
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;

    static int process(jack_nframes_t frames, void* user) {
        auto* state = static_cast<State*>(user);
        auto* out = static_cast<float*>(jack_port_get_buffer(state->port, frames));
        for (jack_nframes_t i = 0; i < frames; ++i) {
            out[i] = state->samples[state->position];
            state->position = (state->position + 1) % state->samples.size();
        }
        return 0;
    }
};

JackLoopPlayer::JackLoopPlayer(std::unique_ptr<State> state) : state_(std::move(state)) {}

JackLoopPlayer::~JackLoopPlayer() {
    if (state_->client != nullptr) {
        jack_deactivate(state_->client);
        jack_client_close(state_->client);
    }
}

const std::string& JackLoopPlayer::clientName() const {
    return state_->name;
}

std::unique_ptr<JackLoopPlayer> JackLoopPlayer::start(const std::string& clientName,
                                                      std::vector<float> samples,
                                                      std::string& why) {
    if (samples.empty()) {
        why = "nothing to play";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->samples = std::move(samples);
    jack_status_t status{};
    state->client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (state->client == nullptr) {
        why = "cannot connect to the JACK server";
        return nullptr;
    }
    state->name = jack_get_client_name(state->client);
    state->port =
        jack_port_register(state->client, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (state->port == nullptr ||
        jack_set_process_callback(state->client, &State::process, state.get()) != 0 ||
        jack_activate(state->client) != 0) {
        jack_client_close(state->client);
        why = "cannot set up the JACK client";
        return nullptr;
    }
    return std::unique_ptr<JackLoopPlayer>(new JackLoopPlayer(std::move(state)));
}

}  // namespace kadro::testing
