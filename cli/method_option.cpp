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
                method = tempoMethodFromRawValue(name).value_or(TempoMethod::windowed);
            },
            "How tempos are estimated: windowed (analysis windows along the stream, the default) "
            "or tempogram (a tempogram of the whole recording; on a stream, of its newest "
            "seconds)")
        ->check(CLI::IsMember(names));
}

}  // namespace kadro::cli
