/*
 * Checks how tempo tags become ranges, how ranges become clips, which estimates a clip accepts and
 * what each way of building a set collects. Tests on ValidationMedia point the test-media
 * directory at a temporary tree before they build a set, because the directory-based builders look
 * it up when called; they fill the tree with touch and audio and compare the outcome through
 * paths. The built-in suites are checked by their lists, and against real files only where test
 * media is present.
 */
#include "validation/validation_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "diagnostics/data_directories.h"
#include "platform/media/testing/audio_test_files.h"
#include "testing/test_support.h"

namespace kadro {
namespace {

using media::testing::sineWave;
using media::testing::writeWav;

// One file name and the ranges it must give, nullopt if none. The bounds are pairs because
// BPMRange defines no equality for EXPECT_EQ to use.
struct ParseCase {
    std::string fileName;
    std::optional<std::vector<std::pair<float, float>>> ranges;
};

std::optional<std::vector<std::pair<float, float>>> asPairs(
    const std::optional<std::vector<BPMRange>>& ranges) {
    if (!ranges) {
        return std::nullopt;
    }
    std::vector<std::pair<float, float>> pairs;
    for (const auto& range : *ranges) {
        pairs.emplace_back(range.min, range.max);
    }
    return pairs;
}

TEST(ParseBPMFromFilename, ReadsTheTagOrNothing) {
    const std::vector<ParseCase> cases{
        {"song [bpm=117-118].mp3", {{{117, 118}}}},
        {"song [bpm=125].mp3", {{{125, 125}}}},
        {"song [bpm=79-82|158-164].mp3", {{{79, 82}, {158, 164}}}},
        {"[bpm=120-130|60-65]", {{{120, 130}, {60, 65}}}},
        {"a [bpm=90] b [bpm=100].wav", {{{90, 90}}}},  // the first tag counts
        {"song [bpm=0007].mp3", {{{7, 7}}}},
        {"song [bpm=120|1-2-3].mp3", {{{120, 120}}}},  // a malformed alternative is dropped
        {"song [bpm=1-2-3].mp3", std::nullopt},
        {"song [bpm=].mp3", std::nullopt},
        {"song [bpm=120-].mp3", std::nullopt},  // an empty bound is not a number
        {"song [bpm=-|].mp3", std::nullopt},
        {"song [bpm= 120].mp3", std::nullopt},
        {"song [bpm=12.5].mp3", std::nullopt},  // the tag holds digits, "-" and "|" only
        {"song [BPM=120].mp3", std::nullopt},
        {"song [bpm=120.mp3", std::nullopt},
        {"song.mp3", std::nullopt},
        {"song [bpm=" + std::string(60, '9') + "].mp3", std::nullopt},  // beyond float
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asPairs(parseBPMFromFilename(c.fileName)), c.ranges) << c.fileName;
    }
}

TEST(ParseBPMFromFilename, LongTagsAreReadInFullWithoutExhaustingTheStack) {
    // A name of 64 KB whose tag is 16385 alternatives of 120: the regular expression the
    // tag was once matched with recursed once per character and overflowed the stack.
    const std::string name = testing::fuzzRegressionInput("tempo_tag", "long-tag");
    ASSERT_GT(name.size(), 60000u);
    const auto ranges = parseBPMFromFilename(name);
    ASSERT_TRUE(ranges);
    // 16385 times three digits and 16384 separators make a tag of 65539 characters, in line with
    // the lower bound on the name's size above.
    EXPECT_EQ(ranges->size(), 16385u);
    EXPECT_TRUE(std::all_of(ranges->begin(), ranges->end(), [](const BPMRange& range) {
        return range.min == 120.0f && range.max == 120.0f;
    }));
    // A run of tag characters of the same length that no "]" ends is no tag.
    EXPECT_FALSE(parseBPMFromFilename("[bpm=" + std::string(65536, '-') + ".wav"));
}

TEST(ValidationClip, FromTempoRangesTakesTheFirstRangeAndKeepsTheOthers) {
    const auto clip =
        ValidationClip::fromTempoRanges("Cat/x [bpm=120-130|60-65].mp3", {{120, 130}, {60, 65}});
    EXPECT_EQ(clip.path, "Cat/x [bpm=120-130|60-65].mp3");
    EXPECT_FALSE(clip.label);
    // (120 + 130) / 2 = 125 and (131 - 119) / 2 = 6; both are exact in float, so plain equality
    // holds.
    EXPECT_EQ(clip.actualTempo, 125.0f);
    EXPECT_EQ(clip.variance, 6.0f);
    ASSERT_TRUE(clip.alternateBPMRanges);
    ASSERT_EQ(clip.alternateBPMRanges->size(), 1u);
    EXPECT_EQ((*clip.alternateBPMRanges)[0].min, 60.0f);
    EXPECT_EQ((*clip.alternateBPMRanges)[0].max, 65.0f);
    EXPECT_EQ(clip.startTime, 0.0);
    EXPECT_EQ(clip.endTime, 0.0);
    EXPECT_EQ(clip.minTempo, 70.0f);
    EXPECT_EQ(clip.maxTempo, 140.0f);

    const auto single = ValidationClip::fromTempoRanges("y [bpm=100].wav", {{100, 100}});
    EXPECT_EQ(single.actualTempo, 100.0f);
    EXPECT_EQ(single.variance, 1.0f);
    EXPECT_FALSE(single.alternateBPMRanges);
}

TEST(ValidationClip, DisplayNameIsTheLabelOrTheFileStem) {
    auto clip = ValidationClip::fromTempoRanges("Drums/kit.take [bpm=100].mp3", {{100, 100}});
    // Only the folder and the last extension go; the dot inside "kit.take" stays.
    EXPECT_EQ(clip.displayName(), "kit.take [bpm=100]");
    clip.label = "Kit";
    EXPECT_EQ(clip.displayName(), "Kit");
}

TEST(ValidationClip, AcceptsTheMainRangeAndWidenedAlternates) {
    // The main range accepts 119 to 131 at any tolerance. The alternate has its middle at 62.5 and
    // accepts 59 to 66 at a tolerance of 1 and 58 to 67 at 2, so 66.4, which is 3.9 away, passes
    // only with the wider one.
    const auto clip = ValidationClip::fromTempoRanges("x", {{120, 130}, {60, 65}});
    const struct {
        float bpm;
        float tolerance;
        bool accepted;
    } cases[] = {
        {131.0f, 1.0f, true},   {119.0f, 1.0f, true},  {125.0f, 0.0f, true},
        {65.8f, 1.0f, true},    {131.5f, 1.0f, false}, {58.0f, 1.0f, false},
        {66.4f, 1.0f, false},   {66.4f, 2.0f, true},  // the tolerance widens alternates only
        {131.5f, 10.0f, false}, {61.0f, 0.0f, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clip.isAcceptableBPM(c.bpm, c.tolerance), c.accepted)
            << c.bpm << " with tolerance " << c.tolerance;
    }
    EXPECT_TRUE(clip.isAcceptableBPM(65.8f));  // default tolerance 1
}

// A test-media directory of its own for each test.
class ValidationMedia : public ::testing::Test {
  protected:
    void SetUp() override { setTestMediaDirectory(media_.path()); }
    // The setting does not belong to the fixture, so it is withdrawn here;
    // ClipsExistInTheTestMedia, for one, must not look in this test's directory.
    void TearDown() override { setTestMediaDirectory(std::nullopt); }

    std::filesystem::path root() const { return media_.path(); }
    // An output stream creates no folders, so the parents come first. The default empty content is
    // enough for tagged files, whose tempo comes from the name alone.
    void touch(const std::filesystem::path& relative, const std::string& text = "") const {
        std::filesystem::create_directories((root() / relative).parent_path());
        std::ofstream(root() / relative) << text;
    }
    void audio(const std::filesystem::path& relative) const {
        std::filesystem::create_directories((root() / relative).parent_path());
        writeWav(root() / relative, {sineWave(440.0, 0.1, 22050, 0.5f)}, 22050);
    }
    // Keeps the order of the clips, so one comparison covers both which clips are in the set and
    // how they are sorted.
    static std::vector<std::string> paths(const ValidationSet& set) {
        std::vector<std::string> result;
        for (const auto& clip : set.clips) {
            result.push_back(clip.path);
        }
        return result;
    }

    testing::TemporaryDirectory media_;
};

TEST_F(ValidationMedia, DirectorySetHoldsTaggedEntriesSortedByPath) {
    touch("Mixed/b [bpm=100].wav");
    touch("Mixed/a [bpm=90-92|180-184].mp3");
    // This entry and the next two must be left out: the first starts with a dot, the second has no
    // tag, and "1-2-3" splits into three parts, which is neither a tempo nor a range.
    touch("Mixed/.hidden [bpm=80].wav");
    touch("Mixed/untagged.wav");
    touch("Mixed/bad [bpm=1-2-3].wav");
    // Entries are judged by name, not by kind, so a tagged folder becomes a clip too.
    std::filesystem::create_directories(root() / "Mixed/folder [bpm=70]");

    const auto set = ValidationSet::createValidationSetFromDirectory("Mixed");
    EXPECT_EQ(set.name, "Mixed");
    EXPECT_EQ(paths(set),
              (std::vector<std::string>{"Mixed/a [bpm=90-92|180-184].mp3", "Mixed/b [bpm=100].wav",
                                        "Mixed/folder [bpm=70]"}));
    EXPECT_EQ(set.clips[0].actualTempo, 91.0f);
    EXPECT_EQ(set.clips[0].variance, 2.0f);
    ASSERT_TRUE(set.clips[0].alternateBPMRanges);

    EXPECT_EQ(ValidationSet::createValidationSetFromDirectory("Mixed", "Named").name, "Named");
    const auto missing = ValidationSet::createValidationSetFromDirectory("Nowhere");
    EXPECT_EQ(missing.name, "Nowhere");
    EXPECT_TRUE(missing.clips.empty());
}

TEST_F(ValidationMedia, FileSetKeepsOrderAndDirectoriesSetSorts) {
    // None of these files exists: this builder reads only the names and keeps the order given.
    const auto files = ValidationSet::createValidationSetFromFiles(
        "Picked", {"Z/z [bpm=150].mp3", "A/untagged.mp3", "A/a [bpm=75].mp3"});
    EXPECT_EQ(files.name, "Picked");
    EXPECT_EQ(paths(files), (std::vector<std::string>{"Z/z [bpm=150].mp3", "A/a [bpm=75].mp3"}));

    touch("Two/y [bpm=120].wav");
    touch("One/x [bpm=110].wav");
    touch("One/z [bpm=130].wav");
    // "Two" is named first, so sorting each directory alone would leave Two/y ahead of One/x; only
    // the final sort over all clips gives the expected order.
    const auto both = ValidationSet::createValidationSetFromDirectories("Both", {"Two", "One"});
    EXPECT_EQ(both.name, "Both");
    EXPECT_EQ(paths(both), (std::vector<std::string>{"One/x [bpm=110].wav", "One/z [bpm=130].wav",
                                                     "Two/y [bpm=120].wav"}));
}

TEST_F(ValidationMedia, BallroomSetReadsTempoAnnotations) {
    const std::string audioDir = "ballroom/B_1.0/audio/";
    const std::string tempoDir = "ballroom/B_1.0/annotations/tempo/";
    audio(audioDir + "Jive/Media-1.wav");
    touch(tempoDir + "Media-1.bpm", "176\n");
    audio(audioDir + "Waltz/Media-2.wav");
    // The blank before the number and the line end after it have to be trimmed, as parseFloat
    // accepts neither.
    touch(tempoDir + "Media-2.bpm", " 100\r\n");
    audio(audioDir + "Waltz/Media-3.wav");  // no annotation
    audio(audioDir + "Waltz/Media-4.wav");
    touch(tempoDir + "Media-4.bpm", "fast");
    touch(audioDir + "Waltz/notes.txt");
    audio(audioDir + "Polka/Media-5.wav");  // not one of the data set's genres
    touch(tempoDir + "Media-5.bpm", "120");

    const auto set = ValidationSet::createBallroomValidationSet();
    EXPECT_EQ(set.name, "Ballroom");
    ASSERT_EQ(paths(set), (std::vector<std::string>{audioDir + "Jive/Media-1.wav",
                                                    audioDir + "Waltz/Media-2.wav"}));
    EXPECT_EQ(set.clips[0].actualTempo, 176.0f);
    // 4 % of 176 is 7.04, which float cannot hold exactly, hence the comparison that allows for
    // rounding.
    EXPECT_FLOAT_EQ(set.clips[0].variance, 7.04f);
    EXPECT_EQ(set.clips[1].actualTempo, 100.0f);
    EXPECT_FLOAT_EQ(set.clips[1].variance, 4.0f);
    for (const auto& clip : set.clips) {
        EXPECT_FALSE(clip.alternateBPMRanges);
        EXPECT_FALSE(clip.label);
        EXPECT_EQ(clip.minTempo, 70.0f);
        EXPECT_EQ(clip.maxTempo, 140.0f);
    }

    // This folder is never created, so the builder finds no audio directory and returns its set
    // without clips.
    setTestMediaDirectory(root() / "elsewhere");
    EXPECT_TRUE(ValidationSet::createBallroomValidationSet().clips.empty());
}

TEST(BuiltInSuites, NameTheirClipsByCategory) {
    const struct {
        ValidationSet set;
        std::string name;
        std::map<std::string, int> perCategory;
    } suites[] = {
        {ValidationSet::smallSuiteValidationSet(),
         "SmallSuite",
         {{"Acoustic", 3},
          {"Band-Amateur", 3},
          {"Band-Studio", 2},
          {"Drums", 2},
          {"Electronic", 3},
          {"Threes", 1}}},
        {ValidationSet::miniSuiteValidationSet(),
         "MiniSuite",
         {{"Acoustic", 1},
          {"Band-Amateur", 1},
          {"Band-Studio", 1},
          {"Drums", 1},
          {"Electronic", 1}}},
    };
    for (const auto& suite : suites) {
        EXPECT_EQ(suite.set.name, suite.name);
        std::map<std::string, int> counted;
        std::set<std::string> distinct;
        for (const auto& clip : suite.set.clips) {
            const std::filesystem::path path(clip.path);
            // The folder part of the path is the category. Comparing whole maps below also catches
            // a category that should not be there.
            ++counted[path.parent_path().string()];
            distinct.insert(clip.path);
            EXPECT_EQ(path.extension(), ".mp3") << clip.path;
        }
        EXPECT_EQ(counted, suite.perCategory) << suite.name;
        // A clip listed twice would leave distinct smaller than the clip count.
        EXPECT_EQ(distinct.size(), suite.set.clips.size()) << suite.name;
    }
}

TEST(BuiltInSuites, ClipsExistInTheTestMedia) {
    const auto root = testMediaURL();
    // Without the media tree this test is skipped, not failed, so the other tests remain usable on
    // a machine that has none.
    if (!std::filesystem::is_directory(root)) {
        GTEST_SKIP() << "no test media at " << root << " (set KADRO_TEST_MEDIA)";
    }
    for (const auto& set :
         {ValidationSet::smallSuiteValidationSet(), ValidationSet::miniSuiteValidationSet()}) {
        for (const auto& clip : set.clips) {
            EXPECT_TRUE(std::filesystem::is_regular_file(root / clip.path)) << clip.path;
        }
    }
}

}  // namespace
}  // namespace kadro
