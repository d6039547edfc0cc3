/*
 * Builds the two forms of `--method`, each checked against the names of allTempoMethods(), so a
 * new method there is accepted without a change here. The callbacks write through references into
 * the caller's variables, which must therefore live until parsing is over. Without the option
 * nothing is written, and the values the caller set beforehand remain the defaults.
 */
#include "cli/method_option.h"

#include <string>
#include <vector>

namespace kadro::cli {

CLI::Option* addMethodOption(CLI::App* command, TempoMethod& method) {
    std::vector<std::string> names;
    for (const TempoMethod m : allTempoMethods()) {
        names.emplace_back(rawValue(m));
    }
    return command
        ->add_option_function<std::string>(
            "--method",
            [&method](const std::string& name) {
                // The IsMember check runs before this callback and has already refused unknown
                // names, so the fallback serves just to give value_or a value.
                method = tempoMethodFromRawValue(name).value_or(TempoMethod::windowed);
            },
            "How tempos are estimated: windowed (analysis windows along the stream, the default) "
            "or tempogram (a tempogram of the whole recording; on a stream, of its newest "
            "seconds)")
        ->check(CLI::IsMember(names));
}

CLI::Option* addLiveMethodOption(CLI::App* command, TempoMethod& tempo, BeatSyncMethod& sync) {
    std::vector<std::string> names{"tracker"};
    for (const TempoMethod m : allTempoMethods()) {
        names.emplace_back(rawValue(m));
    }
    return command
        ->add_option_function<std::string>(
            "--method",
            [&tempo, &sync](const std::string& name) {
                if (name == "tracker") {
                    // Both outputs are set in either branch, so the pair does not depend on what
                    // the variables held before.
                    sync = BeatSyncMethod::tracker;
                    tempo = TempoMethod::windowed;
                    return;
                }
                sync = BeatSyncMethod::detection;
                tempo = tempoMethodFromRawValue(name).value_or(TempoMethod::windowed);
            },
            "How the beat grid is found: tracker (the default: a live beat tracker that follows "
            "tempo and phase beat by beat and predicts the coming beats; it locks within "
            "seconds), or the beat detection over a 4-second window on the tempos that windowed "
            "(analysis windows along the stream) or tempogram (a tempogram of the stream's "
            "newest seconds) reports")
        ->check(CLI::IsMember(names));
}

}  // namespace kadro::cli
