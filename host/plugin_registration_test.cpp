/*
 * Checks the packing of four-character codes and the look-up of the plug-in among installed LV2
 * bundles. The look-up tests write bundles into a temporary folder, point LV2_PATH at it and then
 * ask findComponent or isPluginRegistered. Both take the folder from the environment, so the path
 * must be set before the call. Because the path is read afresh each time, a test can add a bundle
 * between two look-ups and expect the second to see it.
 */
#include "plugin_registration.h"
#include "tests/lv2_bundles.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>

#include <cstdlib>

namespace kadro::host {
namespace {

using testing::BundleCodes;
using testing::writeBrokenBundle;
using testing::writeBundle;

TEST(FourCharCode, PacksTheFirstCharacterIntoTheHighByte) {
    EXPECT_EQ(fourCharCode("aufx"), 0x61756678u);
    EXPECT_EQ(fourCharCode("bpmd"), 0x62706D64u);
    EXPECT_EQ(fourCharCode("Kdro"), 0x4B64726Fu);
    EXPECT_EQ(fourCharCode("    "), 0x20202020u);
    // The last text is four bytes long but holds a two-byte UTF-8 letter, so it passes on length
    // and must be refused for not being ASCII.
    for (const char* bad : {"", "auf", "aufxx", "a\xC3\xA9x"})
        EXPECT_FALSE(fourCharCode(bad).has_value()) << bad;
    const ComponentDescription kadro = kadroComponentDescription();
    EXPECT_EQ(kadro.componentType, 0x61756678u);
    EXPECT_EQ(kadro.componentSubtype, 0x62706D64u);
    EXPECT_EQ(kadro.componentManufacturer, 0x4B64726Fu);
    EXPECT_EQ(kadro.componentFlags, 0u);
    EXPECT_EQ(kadro.componentFlagsMask, 0u);
}

// Each case gets its own search path holding exactly the bundles it lists.
class RegistrationCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        const char* old = std::getenv("LV2_PATH");
        // The text is copied because the pointer from getenv may no longer hold once qputenv
        // changes the variable.
        if (old)
            saved_ = old;
        // Tells an unset variable from one set to empty; saved_ is empty in both cases, but
        // TearDown must unset the first and put back the second.
        hadPath_ = old != nullptr;
        qputenv("LV2_PATH", testing::lv2SearchPath(dir_.path()));
    }
    void TearDown() override {
        if (hadPath_)
            qputenv("LV2_PATH", saved_);
        else
            qunsetenv("LV2_PATH");
    }
    QString path() const { return dir_.path(); }

  private:
    QTemporaryDir dir_;
    QByteArray saved_;
    bool hadPath_ = false;
};

TEST_F(RegistrationCheck, FindsOurDescription) {
    ASSERT_TRUE(writeBundle(path(), QStringLiteral("kadro"),
                            QStringLiteral("https://kadro.dev/plugins/bpm"), BundleCodes{}));
    // An absent optional never equals a string, so this checks both that a match exists and which
    // URI it has.
    EXPECT_EQ(findComponent(kadroComponentDescription()), "https://kadro.dev/plugins/bpm");
    EXPECT_TRUE(PluginRegistration().isPluginRegistered());
}

TEST_F(RegistrationCheck, NothingInstalledIsNotRegistered) {
    EXPECT_FALSE(findComponent(kadroComponentDescription()).has_value());
    EXPECT_FALSE(PluginRegistration().isPluginRegistered());
}

// Only the three codes decide, not the URI: a look-alike with one code changed is not
// ours, and our codes under another URI are.
TEST_F(RegistrationCheck, EveryCodeMustMatch) {
    struct Case {
        const char* name;
        BundleCodes codes;
        bool registered;
    };
    // Codes a row does not name keep the defaults of BundleCodes, so each failing row differs from
    // the last, matching one in a single code.
    const Case cases[] = {
        {"other manufacturer", {.manufacturer = QStringLiteral("Exmp")}, false},
        {"manufacturer in other case", {.manufacturer = QStringLiteral("kdro")}, false},
        {"other subtype", {.subtype = QStringLiteral("gain")}, false},
        {"other type", {.type = QStringLiteral("aumf")}, false},
        {"code too long", {.manufacturer = QStringLiteral("Kdroo")}, false},
        {"our codes", {}, true},
    };
    for (const Case& c : cases) {
        // A new folder for each row keeps an earlier row's bundle out of the search. TearDown
        // still restores the path saved in SetUp, not this one.
        QTemporaryDir dir;
        qputenv("LV2_PATH", testing::lv2SearchPath(dir.path()));
        ASSERT_TRUE(writeBundle(dir.path(), QStringLiteral("candidate"),
                                QStringLiteral("urn:example:candidate"), c.codes));
        EXPECT_EQ(findComponent(kadroComponentDescription()).has_value(), c.registered) << c.name;
    }
}

TEST_F(RegistrationCheck, AnotherManufacturerBesideOursStillFindsOurs) {
    ASSERT_TRUE(writeBundle(path(), QStringLiteral("lookalike"),
                            QStringLiteral("urn:example:lookalike"),
                            {.manufacturer = QStringLiteral("Exmp")}));
    // Shows that the look-alike alone gives no match, so the later hit can only come from the
    // second bundle.
    EXPECT_FALSE(findComponent(kadroComponentDescription()).has_value());
    ASSERT_TRUE(writeBundle(path(), QStringLiteral("kadro"),
                            QStringLiteral("https://kadro.dev/plugins/bpm"), BundleCodes{}));
    EXPECT_EQ(findComponent(kadroComponentDescription()), "https://kadro.dev/plugins/bpm");
}

TEST_F(RegistrationCheck, BrokenBundleIsSkipped) {
    ASSERT_TRUE(writeBrokenBundle(path(), QStringLiteral("broken")));
    EXPECT_FALSE(findComponent(kadroComponentDescription()).has_value());
    // The broken bundle stays in place, so this look-up must get past it to find the good one.
    ASSERT_TRUE(writeBundle(path(), QStringLiteral("kadro"),
                            QStringLiteral("https://kadro.dev/plugins/bpm"), BundleCodes{}));
    EXPECT_TRUE(findComponent(kadroComponentDescription()).has_value());
}

// A description whose data file is missing or malformed has no codes to match.
TEST_F(RegistrationCheck, DescriptionThatCannotBeReadIsNotRegistered) {
    ASSERT_TRUE(writeBundle(path(), QStringLiteral("kadro"),
                            QStringLiteral("https://kadro.dev/plugins/bpm"), BundleCodes{}));
    // Overwrites the data file of the bundle just written. The new text gives a matching type but
    // no subtype or manufacturer before its syntax error.
    ASSERT_TRUE(testing::writeFile(
        path() + QStringLiteral("/kadro.lv2/kadro.ttl"),
        "@prefix kadro: <https://kadro.dev/ns/lv2#> .\n"
        "<https://kadro.dev/plugins/bpm> kadro:componentType \"aufx\" ;;;; ]]\n"));
    EXPECT_FALSE(findComponent(kadroComponentDescription()).has_value());
}

}  // namespace
}  // namespace kadro::host
