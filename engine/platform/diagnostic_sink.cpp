#include "platform/diagnostic_sink.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kadro {

namespace {

using SharedSink = std::shared_ptr<const DiagnosticSink>;

// The sink is copied out under the lock and called outside it, so that a slow sink
// holds up no other thread's lines and a sink may be replaced while it runs. Without a
// sink, a line costs one atomic load.
struct InstalledSink {
    std::mutex mutex;
    SharedSink sink;
    std::atomic<bool> present{false};
};

InstalledSink& installed() {
    static InstalledSink instance;
    return instance;
}

}  // namespace

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) {
    SharedSink next = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
    InstalledSink& state = installed();
    SharedSink previous;
    {
        const std::lock_guard lock(state.mutex);
        state.present.store(next != nullptr);
        previous = std::exchange(state.sink, std::move(next));
    }
    return previous ? *previous : DiagnosticSink{};
}

bool diagnosticSinkInstalled() {
    return installed().present.load();
}

void emitDiagnostic(DiagnosticLevel level, std::string_view text, std::string_view terminator) {
    InstalledSink& state = installed();
    if (!state.present.load()) {
        return;
    }
    SharedSink sink;
    {
        const std::lock_guard lock(state.mutex);
        sink = state.sink;
    }
    if (sink) {
        (*sink)(level, text, terminator);
    }
}

DiagnosticSink streamSink(std::FILE* stream) {
    return [stream](DiagnosticLevel, std::string_view text, std::string_view terminator) {
        std::string line;
        line.reserve(text.size() + terminator.size());
        line.append(text);
        line.append(terminator);
        std::fwrite(line.data(), 1, line.size(), stream);
        std::fflush(stream);
    };
}

}  // namespace kadro
