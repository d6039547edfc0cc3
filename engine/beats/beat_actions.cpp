// KadroBeatSync: the actions and their timers. Each registered action has one repeating
// timer on the engine's timer queue, first due on the next grid beat (shifted by the
// phase offset, brought forward by the action's latency) and then every beat interval.
// Whenever the anchor, the interval or the phase offset changes, every timer is made
// afresh.

#include <algorithm>
#include <cmath>
#include <string>

#include "beats/beat_sync.h"
#include "diagnostics/logging.h"

namespace kadro {

namespace {

constexpr double timerLeeway = 0.002;    // seconds
constexpr double minimumSpacing = 0.25;  // beat intervals between two triggers of one action
constexpr double catchUpShare = 0.15;    // beat intervals a passed beat may still fire late

// Below this a beat interval is not a tempo (60000 BPM) but a fault of its source, and a
// timer repeating that fast would keep the timer queue busy without end (with no time
// between repeats at all once the interval falls below the clock's resolution).
constexpr double shortestTimerInterval = 0.001;  // seconds

// A timer can repeat only at a finite interval of at least shortestTimerInterval.
bool isUsableInterval(double interval) {
    return interval >= shortestTimerInterval && std::isfinite(interval);
}

}  // namespace

void KadroBeatSync::addAction(const std::shared_ptr<BeatSyncAction>& action) {
    if (!action) {
        return;
    }
    actions_.push_back(action);
    if (syncState_.kind == SyncState::Case::idle) {
        return;
    }
    action->prepare();
    if (syncState_.isSynced() && !isSuspended_) {
        scheduleActionTimer(action, clock_->now());
    }
}

void KadroBeatSync::removeAction(const std::shared_ptr<BeatSyncAction>& action) {
    if (!action) {
        return;
    }
    if (const auto timer = actionTimers_.find(action); timer != actionTimers_.end()) {
        timer->second.cancel();
        actionTimers_.erase(timer);
    }
    std::erase_if(actions_, [&](const auto& registered) { return registered == action; });
}

void KadroBeatSync::scheduleActionTimer(const std::shared_ptr<BeatSyncAction>& action, double now) {
    if (const auto timer = actionTimers_.find(action); timer != actionTimers_.end()) {
        timer->second.cancel();
        actionTimers_.erase(timer);
    }
    const double interval = beatIntervalSeconds();
    if (!isUsableInterval(interval)) {
        return;
    }
    const double latency = action->latency();
    const double shift = phaseOffset * interval;
    const double base = anchorBeatWallTime - latency + shift;
    const double k = std::ceil((now - base) / interval);
    // The tracker's grid moves beat by beat: while synced, a beat it has just moved to a
    // moment ago fires at once rather than not at all (the spacing rule keeps it from
    // firing twice); the timer's own series stays on the grid. A grid just found fires
    // from its next beat on.
    if (configuration_.method == BeatSyncMethod::tracker && catchUpPassedBeat_ &&
        now - (base + (k - 1.0) * interval) <= catchUpShare * interval) {
        fireAction(*triggerState_, action);
    }
    double delay = k * interval + base - now;
    // Negative or not a number: fire at once. An infinite delay (from absurd anchors)
    // cannot be armed either, so it fires at once too.
    if (!(delay >= 0.0) || !std::isfinite(delay)) {
        delay = 0.0;
    }
    KadroLogger::debug([&] {
        std::string line = "scheduling action (latency=" + f3(latency * 1000.0);
        line += "ms) in ";
        line += f3(delay);
        line += "s, then every ";
        line += f3(interval);
        line += "s";
        return line;
    });
    std::weak_ptr<TriggerState> weakState = triggerState_;
    std::weak_ptr<BeatSyncAction> weakAction = action;
    auto handler = [weakState, weakAction] {
        const auto state = weakState.lock();
        const auto target = weakAction.lock();
        if (state && target) {
            fireAction(*state, target);
        }
    };
    actionTimers_[action] =
        timerQueue_.schedule(clock_->now() + delay, interval, timerLeeway, std::move(handler));
}

void KadroBeatSync::rescheduleAllActions(double now) {
    if (!anchorBeat || !isUsableInterval(beatIntervalSeconds())) {
        return;
    }
    cancelAllTimers();
    for (const auto& action : actions_) {
        scheduleActionTimer(action, now);
    }
}

void KadroBeatSync::cancelAllTimers() {
    for (auto& [action, timer] : actionTimers_) {
        timer.cancel();
    }
    actionTimers_.clear();
}

void KadroBeatSync::fireAction(TriggerState& state, const std::shared_ptr<BeatSyncAction>& action) {
    const double now = state.clock->now();
    const double minSpacing =
        state.beatIntervalSeconds.load(std::memory_order_relaxed) * minimumSpacing;
    {
        std::lock_guard lock(state.triggerLock);
        const auto last = state.lastTriggerTimes.find(action);
        if (last != state.lastTriggerTimes.end() && minSpacing > now - last->second) {
            const double since = now - last->second;
            KadroLogger::debug([&] {
                std::string line = "skipping trigger, only " + f3(since * 1000.0);
                line += "ms since last (min: ";
                line += f3(minSpacing * 1000.0);
                line += "ms)";
                return line;
            });
            return;
        }
        state.lastTriggerTimes[action] = now;
    }
    state.mainQueue->async([action] { action->trigger(); });
}

}  // namespace kadro
