// The built-in suites: clips of the test-media directory, by category folder. Every
// clip list of the harness that is not read from a directory lives here.

#include "validation/validation_set.h"

namespace kadro {

namespace {

// Three Acoustic, three Band-Amateur, two Band-Studio, two Drums, three Electronic and
// one Threes clip.
const std::vector<std::string>& smallSuitePaths() {
    static const std::vector<std::string> paths{
        "Acoustic/mma-volumes [bpm=120].mp3",
        "Acoustic/simutrans-01-Simutrans-Main-Theme [bpm=120].mp3",
        "Acoustic/simutrans-06-A-busy-day-at-the-depot [bpm=127].mp3",
        "Band-Amateur/openmsx-mighty_giant_run [bpm=160].mp3",
        "Band-Amateur/openmsx-mosey_along_redfarn [bpm=140].mp3",
        "Band-Amateur/simutrans-09-Simupolitan-Swing [bpm=135].mp3",
        "Band-Studio/fretsonfire-sectoid-War_of_freedom [bpm=140].mp3",
        "Band-Studio/fretsonfire-sectoid-War_of_freedom-part2 [bpm=140].mp3",
        "Drums/hydrogen-GM_kit_Jazzy [bpm=100].mp3",
        "Drums/hydrogen-GM_kit_demo3 [bpm=115].mp3",
        "Electronic/lmms-DirtyLove [bpm=177].mp3",
        "Electronic/lmms-TameAnderson-MakeMe [bpm=140].mp3",
        "Electronic/openmsx-chemistry_lab [bpm=119].mp3",
        "Threes/mma-pldemo [bpm=160].mp3",
    };
    return paths;
}

// One clip each of Acoustic, Band-Amateur, Band-Studio, Drums and Electronic.
const std::vector<std::string>& miniSuitePaths() {
    static const std::vector<std::string> paths{
        "Acoustic/mma-volumes [bpm=120].mp3",
        "Band-Amateur/openmsx-mighty_giant_run [bpm=160].mp3",
        "Band-Studio/fretsonfire-sectoid-War_of_freedom [bpm=140].mp3",
        "Drums/hydrogen-GM_kit_demo3 [bpm=115].mp3",
        "Electronic/lmms-TameAnderson-MakeMe [bpm=140].mp3",
    };
    return paths;
}

}  // namespace

ValidationSet ValidationSet::smallSuiteValidationSet() {
    return createValidationSetFromFiles("SmallSuite", smallSuitePaths());
}

ValidationSet ValidationSet::miniSuiteValidationSet() {
    return createValidationSetFromFiles("MiniSuite", miniSuitePaths());
}

}  // namespace kadro
