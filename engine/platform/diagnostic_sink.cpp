#include "platform/diagnostic_sink.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

namespace kadro {

namespace {

using SharedSink = std::shared_ptr<const DiagnosticSink>;

std::atomic<SharedSink>& installedSink() {
    static std::atomic<SharedSink> sink;
    return sink;
}

}  // namespace

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) {
    SharedSink next = sink ? std::make_shared<const DiagnosticSink>(std::move(sink)) : nullptr;
    const SharedSink previous = installedSink().exchange(std::move(next));
    return previous ? *previous : DiagnosticSink{};
}

bool diagnosticSinkInstalled() {
    return installedSink().load() != nullptr;
}

void emitDiagnostic(DiagnosticLevel level, std::string_view text, std::string_view terminator) {
    if (const SharedSink sink = installedSink().load()) {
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
