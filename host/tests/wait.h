#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace kadro::host::testing {

// Runs the event loop until the condition holds or five seconds have passed: a bound
// for a broken build, not a measurement.
template <typename Condition>
bool waitUntil(Condition condition, int milliseconds = 5000) {
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace kadro::host::testing
