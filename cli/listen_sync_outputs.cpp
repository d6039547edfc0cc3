/*
 * Passes the tracked beat grid on to a Link session and to a MIDI clock port. afterBlock runs once
 * for each analysed block: it relates stream time to each output's host clock, updates the Link
 * leader and queues the MIDI events that fall due shortly. A MidiSender thread sends those at
 * their times. linkNews compares the session last seen with the one last shown, and summary reads
 * the sender's lateness figures. An output that was not requested stays null in State and is
 * skipped.
 */
#include "cli/listen_sync_outputs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "analysis/midi_clock.h"
#include "analysis/stream_host_clock.h"
#include "diagnostics/logging.h"
#include "link/link_leader.h"
#include "platform/devices/midi_clock_port.h"

namespace kadro::cli {

namespace {

using Steady = std::chrono::steady_clock;

// run() turns event times back into points of this same clock, so times given to post must be on
// it too.
double steadySeconds() {
    return std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
}

// Sends MIDI events at their times (seconds on the steady clock) from a thread of its own,
// and keeps how late each went out.
class MidiSender {
  public:
    explicit MidiSender(std::unique_ptr<devices::MidiClockPort> port)
        : port_(std::move(port)), thread_([this] { run(); }) {}
    // The flag is set under the lock so that the thread cannot miss it between its check and its
    // wait. Events still queued are dropped.
    ~MidiSender() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    // Events are expected in time order: run() looks only at the front, so an early event posted
    // behind a later one would wait for it.
    void post(MidiClockEvent::Kind kind, double at) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({kind, at});
        }
        wake_.notify_one();
    }
    std::vector<double> lateness() const {
        std::lock_guard lock(mutex_);
        return late_;
    }

  private:
    struct Timed {
        MidiClockEvent::Kind kind;
        double at;
    };
    // Each wait is followed by a fresh look at the queue and the flag, which covers new events,
    // stopping and spurious wake-ups alike.
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const Timed next = queue_.front();
            const auto due = Steady::time_point(std::chrono::duration_cast<Steady::duration>(
                std::chrono::duration<double>(next.at)));
            if (Steady::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            queue_.pop_front();
            // Sending without the lock keeps the stream's thread from waiting in post while the
            // port is busy.
            lock.unlock();
            port_->send(next.kind);
            const double late = steadySeconds() - next.at;
            lock.lock();
            // Bounds the memory of a long run. At 120 BPM, 24 events a beat make 48 a second, so
            // the limit is reached after nearly six hours; later events are sent but not counted.
            if (late_.size() < 1'000'000) {
                late_.push_back(late);
            }
        }
    }

    std::unique_ptr<devices::MidiClockPort> port_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Timed> queue_;
    std::vector<double> late_;
    bool stopping_ = false;
    // Declared last, so the thread starts when all that run() uses has been constructed.
    std::thread thread_;
};

}  // namespace

struct ListenSyncOutputs::State {
    explicit State(const SyncOutputRequest& request)
        : request(request), linkClock(request.inputLatency), midiClockHost(request.inputLatency) {}
    SyncOutputRequest request;
    std::unique_ptr<LinkLeader> leader;
    // One mapping for each host clock: this one follows the leader's hostTime, midiClockHost the
    // steady clock. Their offsets are not interchangeable.
    StreamHostClock linkClock;
    std::unique_ptr<MidiSender> sender;
    MidiClock midiClock;
    StreamHostClock midiClockHost;
    double midiSent = 0.0;  // stream time the MIDI events have been asked for up to
    std::mutex newsMutex;
    LinkSessionView latest;
    // Impossible starting values, so the first linkNews call with Link on returns a line.
    std::size_t shownPeers = static_cast<std::size_t>(-1);
    double shownTempo = -1.0;
};

ListenSyncOutputs::ListenSyncOutputs(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because State is incomplete in the header, where unique_ptr could not delete it.
ListenSyncOutputs::~ListenSyncOutputs() = default;

std::unique_ptr<ListenSyncOutputs> ListenSyncOutputs::open(const SyncOutputRequest& request,
                                                           std::string& error) {
    auto state = std::make_unique<State>(request);
    // The MIDI port comes first, so if it cannot be opened nothing has yet gone out on the
    // network.
    if (request.midiClock) {
        auto port = devices::MidiClockPort::open("Kadro listen", error);
        if (!port) {
            error = "cannot open the MIDI clock port: " + error;
            return nullptr;
        }
        state->sender = std::make_unique<MidiSender>(std::move(port));
    }
    // Either flag opens the session; with both given, following wins.
    if (request.link || request.linkFollow) {
        state->leader = std::make_unique<LinkLeader>(
            LinkLeaderOptions{.lead = {.quantum = request.quantum, .follow = request.linkFollow}});
        // Only now, at the user's request, does anything go on the network.
        state->leader->enable(true);
    }
    return std::unique_ptr<ListenSyncOutputs>(new ListenSyncOutputs(std::move(state)));
}

void ListenSyncOutputs::afterBlock(const LiveBeatUpdate& tracking, double streamTime) {
    State& s = *state_;
    if (s.leader) {
        s.linkClock.observe(streamTime, s.leader->hostTime());
        const auto report = s.leader->update(tracking, streamTime, s.linkClock.offset());
        std::lock_guard lock(s.newsMutex);
        s.latest = report.session;
    }
    if (s.sender) {
        s.midiClockHost.observe(streamTime, steadySeconds());
        s.midiClock.update(tracking);
        // The events of the next 50 ms of stream: the blocks come more often than that,
        // so each event is asked for from the newest grid once, shortly before it is due.
        const double until = streamTime + 0.05;
        // At stream time 10.000 this asks for events up to 10.050; the next block, at 10.011, asks
        // from 10.050 to 10.061, so no stretch is asked for twice. If the stream has already
        // passed midiSent, the window starts at the present and the missed stretch is skipped, not
        // sent in a burst.
        for (const auto& event : s.midiClock.events(std::max(s.midiSent, streamTime), until)) {
            s.sender->post(event.kind, event.time + s.midiClockHost.offset());
        }
        s.midiSent = until;
    }
}

std::optional<std::string> ListenSyncOutputs::linkNews() {
    State& s = *state_;
    if (!s.leader) {
        return std::nullopt;
    }
    std::lock_guard lock(s.newsMutex);
    // A tenth of a BPM either way is no news (the tracked tempo wavers by hundredths).
    const double tempo = s.latest.tempo;
    // Compared with the tempo last shown, not last seen, so slow drift still surfaces: after
    // 120.00, a 120.06 is silent and 120.12 is reported.
    if (s.latest.peers == s.shownPeers && std::abs(tempo - s.shownTempo) < 0.1) {
        return std::nullopt;
    }
    s.shownPeers = s.latest.peers;
    s.shownTempo = tempo;
    return strprintf("link: %zu other peer%s, session tempo %.1f BPM%s", s.latest.peers,
                     s.latest.peers == 1 ? "" : "s", tempo,
                     s.request.linkFollow ? " (following)" : "");
}

std::string ListenSyncOutputs::summary() const {
    if (!state_->sender) {
        return {};
    }
    auto late = state_->sender->lateness();
    if (late.empty()) {
        return "MIDI clock: nothing sent (the tracker never locked)";
    }
    std::sort(late.begin(), late.end());
    // With an even count the median is the upper of the two middle values.
    return strprintf("MIDI clock: %zu events sent, late by %.3f ms (median), %.3f ms (most)",
                     late.size(), late[late.size() / 2] * 1000.0, late.back() * 1000.0);
}

}  // namespace kadro::cli
