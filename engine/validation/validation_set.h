#pragma once
// Annotated clips and the sets the accuracy validation runs over. A clip names an audio
// file relative to the test-media directory and the tempo (with its accepted spread
// and further accepted ranges) that an estimate must hit. Annotations come from a tag
// of the form [bpm=…] in the file name, from the Ballroom data set's tempo files, or
// from the built-in suites.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kadro {

// An inclusive tempo range in BPM; min == max for a single tempo.
struct BPMRange {
    float min = 0.0f;
    float max = 0.0f;
};

// The tempo ranges of a file name's [bpm=…] tag: alternatives separated by "|", each
// a tempo or a "low-high" range. Absent without a tag or without a well-formed range.
std::optional<std::vector<BPMRange>> parseBPMFromFilename(const std::string& fileName);

// The directory every clip path is relative to (see testMediaDirectory()).
std::filesystem::path testMediaURL();

struct ValidationClip {
    std::string path;  // relative to the test-media directory
    std::optional<std::string> label;
    float actualTempo = 0.0f;
    float variance = 0.0f;  // accepted distance from actualTempo
    double startTime = 0.0;
    double endTime = 0.0;
    float minTempo = 70.0f;
    float maxTempo = 140.0f;
    std::optional<std::vector<BPMRange>> alternateBPMRanges;

    // The clip of a tagged file: the first range gives the tempo (its middle) and the
    // spread (half its width plus 1 BPM); the others become alternates.
    static ValidationClip fromTempoRanges(std::string path, const std::vector<BPMRange>& ranges);

    // The label, or the file name of the path without its extension.
    std::string displayName() const;
    // Within variance of actualTempo, or within an alternate range widened by the
    // tolerance on both sides.
    bool isAcceptableBPM(float bpm, float tolerance = 1.0f) const;
};

struct ValidationSet {
    std::string name;
    std::vector<ValidationClip> clips;

    // Every tagged entry of a directory below the test-media directory (entries starting
    // with "." are skipped), sorted by path; named setName, else the directory name. A
    // directory that cannot be listed gives a set without clips.
    static ValidationSet createValidationSetFromDirectory(
        const std::string& directoryName, const std::optional<std::string>& setName = std::nullopt);
    // The tagged paths among the given ones, in the given order.
    static ValidationSet createValidationSetFromFiles(const std::string& name,
                                                      const std::vector<std::string>& filePaths);
    // The clips of several directories, sorted by path.
    static ValidationSet createValidationSetFromDirectories(
        const std::string& name, const std::vector<std::string>& directories);
    // "Ballroom": the data set's audio under ballroom/B_1.0/audio/<genre>/ with the tempo
    // from annotations/tempo/<name>.bpm, accepted within 4 %. Clips without a readable
    // annotation are left out.
    static ValidationSet createBallroomValidationSet();
    // The built-in suites: "SmallSuite" (14 clips) and "MiniSuite" (5 clips).
    static ValidationSet smallSuiteValidationSet();
    static ValidationSet miniSuiteValidationSet();
};

}  // namespace kadro
