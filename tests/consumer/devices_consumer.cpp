// Links the devices component of the installed engine. With --list it prints the ALSA
// devices it finds; without, it only shows that it starts.
#include <cstdio>
#include <cstring>
#include <memory>

#include <kadro/audio/audio_file.h>
#include <kadro/platform/devices/audio_devices.h>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& device :
             kadro::devices::listAudioDevices(kadro::devices::AudioApi::alsa)) {
            std::printf("%s\n", device.name.c_str());
        }
        const auto file = std::make_unique<kadro::KadroAudioFile>();
        std::printf("recording: %s\n", file->isRecording() ? "yes" : "no");
    }
    std::printf("devices consumer: started\n");
    return 0;
}
