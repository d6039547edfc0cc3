import QtQuick
import QtQuick.Controls
import QtTest
import Kadro.Host

Item {
    id: top
    width: 460
    height: 760

    property int storeCount: 0
    function storeFile() {
        storeCount += 1
        return testDir + "/store-" + storeCount + ".ini"
    }

    Component {
        id: storeComponent
        SharedSettings {}
    }
    Component {
        id: fakeRegistration
        QtObject {
            property bool registered: true
            property int checks: 0
            function isPluginRegistered() {
                checks += 1
                return registered
            }
        }
    }
    Component {
        id: fakeUpdater
        QtObject {
            property bool canCheckForUpdates: false
            property int checks: 0
            function checkForUpdates() { checks += 1 }
        }
    }
    Component {
        id: appComponent
        Main {}
    }
    Component {
        id: contentComponent
        ContentView {
            width: 460
            height: 760
        }
    }
    Component {
        id: settingsComponent
        SettingsView {}
    }
    Component {
        id: commandComponent
        CheckForUpdatesView {}
    }
    Component {
        id: realUpdaterComponent
        Updater {}
    }
    Component {
        id: viewModelComponent
        CheckForUpdatesViewModel {}
    }

    function newStore(testCase, fileName) {
        return storeComponent.createObject(testCase, { fileName: fileName ? fileName : storeFile() })
    }
    function newApp(testCase, store) {
        const updater = fakeUpdater.createObject(testCase)
        const app = appComponent.createObject(null, {
            settings: store,
            registration: fakeRegistration.createObject(testCase),
            updater: updater,
            checkForUpdatesViewModel: updater
        })
        return app
    }

    TestCase {
        name: "TermsOfUse"
        when: windowShown

        function test_freshStoreShowsTermsAndAcceptingSwitchesAndPersists() {
            const file = storeFile()
            const store = newStore(this, file)
            const app = newApp(this, store)
            try {
                tryVerify(() => app.visible)
                compare(app.content.objectName, "termsView")
                compare(findChild(app.content, "termsText").text.indexOf(
                    "This software is provided free of charge \"as is\", without warranty of any kind"), 0)
                waitForRendering(app.contentItem)
                mouseClick(findChild(app.content, "agreeButton"))
                compare(store.hasAcceptedTerms, true)
                tryCompare(app.content, "objectName", "contentView")
                // Persisted: another view of the store, and the next launch, see it.
                const again = newStore(this, file)
                compare(again.hasAcceptedTerms, true)
                const next = newApp(this, again)
                compare(next.content.objectName, "contentView")
                next.destroy()
            } finally {
                app.destroy()
            }
        }

        function test_termsScrollWithinTheirArea() {
            const app = newApp(this, newStore(this))
            try {
                app.width = 280
                app.height = app.minimumHeight
                const scroll = findChild(app.content, "termsScroll")
                tryVerify(() => scroll.height > 0)
                verify(scroll.height <= 200)
                const text = findChild(app.content, "termsText")
                tryVerify(() => text.implicitHeight > scroll.height, 5000, "the text is longer than its area at 280 wide")
                const button = findChild(app.content, "agreeButton")
                verify(button.visible)
                verify(button.mapToItem(app.contentItem, 0, button.height).y <= app.contentItem.height)
            } finally {
                app.destroy()
            }
        }
    }

    TestCase {
        name: "About"
        when: windowShown

        function test_applicationMenuOpensNameVersionAndLicence() {
            const app = newApp(this, newStore(this))
            try {
                app.version = "1.2.3"
                compare(app.aboutCommand.text, "About Kadro")
                compare(app.aboutDialog.opened, false)
                app.aboutCommand.triggered()
                tryCompare(app.aboutDialog, "opened", true)
                compare(app.aboutDialog.title, "About Kadro")
                compare(findChild(app.aboutDialog, "aboutName").text, "Kadro")
                compare(findChild(app.aboutDialog, "aboutVersion").text, "Version 1.2.3")
                compare(findChild(app.aboutDialog, "aboutDescription").text, "An LV2 plug-in that estimates BPM.")
                const licence = findChild(app.aboutDialog, "aboutLicence")
                verify(licence.markdown.indexOf("(GPL-3.0-or-later)") > 0, licence.markdown)
                verify(licence.text.indexOf("<a href=\"https://www.gnu.org/licenses/gpl-3.0.html\">") > 0, licence.text)
            } finally {
                app.destroy()
            }
        }

        function test_licenceWrapsInsideTheBoxAtTheNarrowestWindow() {
            const app = newApp(this, newStore(this))
            try {
                app.width = 280
                tryCompare(app.contentItem, "width", 280)
                app.aboutDialog.open()
                tryCompare(app.aboutDialog, "opened", true)
                const licence = findChild(app.aboutDialog, "aboutLicence")
                tryVerify(() => licence.width > 0 && licence.width <= app.aboutDialog.availableWidth)
                verify(app.aboutDialog.width <= 280 - 2 * 16, "a box " + app.aboutDialog.width + " wide")
                verify(licence.lineCount > 2, "lines " + licence.lineCount)
                compare(licence.truncated, false)
            } finally {
                app.destroy()
            }
        }
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        function createContent(props) {
            const registration = fakeRegistration.createObject(this)
            const content = createTemporaryObject(contentComponent, top, Object.assign({
                registration: registration,
                settings: newStore(this),
                version: "1.2"
            }, props || {}))
            return [content, registration]
        }

        function test_statusFollowsTheCheck() {
            const [content, registration] = createContent()
            const status = findChild(content, "statusText")
            compare(registration.checks, 1)
            compare(status.visible, true)
            compare(status.text, "The plugin is active")
            compare(Qt.colorEqual(status.color, "#16782f"), true)
            const hint = findChild(content, "installHint")
            compare(hint.visible, false, "no install hint while the plug-in is found")
            registration.registered = false
            waitForRendering(content)
            mouseClick(findChild(content, "refreshButton"))
            compare(status.visible, false, "hidden at once")
            compare(registration.checks, 1, "the check waits")
            tryCompare(status, "visible", true)
            compare(registration.checks, 2)
            compare(status.text, "Kadro BPM is not installed on the LV2 path")
            compare(Qt.colorEqual(status.color, "#1d1d1f"), true, "a status, not an error")
            compare(hint.visible, true)
            compare(findChild(content, "installCommand").text, "cmake --install build --component lv2")
            registration.registered = true
            mouseClick(findChild(content, "refreshButton"))
            tryCompare(status, "text", "The plugin is active")
            compare(hint.visible, false)
        }

        function test_everyPressSchedulesItsOwnCheck() {
            const [content, registration] = createContent()
            const refresh = findChild(content, "refreshButton")
            waitForRendering(content)
            mouseClick(refresh)
            mouseClick(refresh)
            mouseClick(refresh)
            tryCompare(registration, "checks", 4)
            compare(findChild(content, "statusText").visible, true)
        }

        function test_versionText() {
            let [content] = createContent({ version: "1.2" })
            compare(findChild(content, "versionText").text, "v1.2")
            ;[content] = createContent({ version: "" })
            compare(findChild(content, "versionText").text, "v")
        }

        function test_texts() {
            const [content] = createContent()
            const howTo = findChild(content, "howToText").text
            compare(howTo.split("\n")[0], "How to use:")
            compare(howTo.split("\n")[2], " • Insert Velmora > Kadro onto a track in your DAW to detect BPM.")
            compare(howTo.split("\n")[5], " \u2022 Use the plug-in\u2019s Multiplier drop-down (\u00BDx, 1x, 2x) if necessary to get the BPM in the range you want.")
            compare(findChild(content, "taglineText").text, "An LV2 plug-in that estimates BPM.")
            compare(findChild(content, "companionDescription").text,
                    "It\u2019s jam-packed with extra features like real-time graphs, recording sessions, and post analysis. Available for Linux.")
            const webPage = findChild(content, "webPageText")
            compare(webPage.markdown, "[Visit the web page](https://kadro.dev/plugins/bpm) for more info including how to control the project tempo with MIDI CC.")
            compare(webPage.text, "<a href=\"https://kadro.dev/plugins/bpm\">Visit the web page</a> for more info including how to control the project tempo with MIDI CC.")
            compare(Qt.colorEqual(webPage.linkColor, "#0b62c4"), true)
            compare(findChild(content, "companionText").markdown, "Like the plugin? [Get the app!](https://kadro.dev/app)")
            compare(webPage.styled("a < b & [x](http://y?a=1&b=2) [z](\"q\")"),
                    "a &lt; b &amp; <a href=\"http://y?a=1&amp;b=2\">x</a> <a href=\"&quot;q&quot;\">z</a>")
        }

        function test_gearOpensTheSheetAndReturnClosesIt() {
            const [content] = createContent()
            waitForRendering(content)
            mouseClick(findChild(content, "settingsButton"))
            compare(content.showingSettings, true)
            const sheet = findChild(content, "settingsSheet")
            tryCompare(sheet, "opened", true)
            compare(sheet.width, 420)
            compare(sheet.height, 570)
            keyClick(Qt.Key_Return)
            compare(content.showingSettings, false)
            tryCompare(sheet, "visible", false)
        }

        function test_contentScrollsAtTheMinimumSize() {
            const store = newStore(this)
            store.hasAcceptedTerms = true
            const app = newApp(this, store)
            try {
                app.width = app.minimumWidth
                app.height = app.minimumHeight
                compare(app.minimumWidth, 280)
                compare(app.minimumHeight, 650 + app.menuBar.height)
                const scroll = findChild(app.content, "contentScroll")
                const flick = scroll.contentItem
                tryVerify(() => flick.contentHeight > scroll.height + 100, 5000,
                          "content " + flick.contentHeight + " in " + scroll.height)
                compare(scroll.ScrollBar.vertical.policy, ScrollBar.AlwaysOn)
                const last = findChild(app.content, "companionDescription")
                const bottomOf = item => item.mapToItem(scroll, 0, item.height).y
                verify(bottomOf(last) > scroll.height, "the last text starts below the fold")
                flick.contentY = flick.contentHeight - flick.height
                tryVerify(() => bottomOf(last) <= scroll.height, 5000, "bottom " + bottomOf(last))
                verify(last.mapToItem(scroll, 0, 0).y >= 0)
                compare(last.truncated, false)
                // The bottom row stays in the window and clear of the scrolled texts.
                const version = findChild(app.content, "versionText")
                verify(version.mapToItem(app.contentItem, 0, version.height).y <= app.contentItem.height)
                verify(version.mapToItem(app.contentItem, 0, 0).y >= scroll.mapToItem(app.contentItem, 0, scroll.height).y)
                // A window tall enough for everything shows no scroll bar.
                app.height = 1400
                tryCompare(scroll.ScrollBar.vertical, "policy", ScrollBar.AlwaysOff)
            } finally {
                app.destroy()
            }
        }

        function test_longTextsWrapAtTheMinimumWidth() {
            const [content] = createContent()
            content.width = 280
            const howTo = findChild(content, "howToText")
            tryVerify(() => howTo.width < 280, 5000, "width " + howTo.width)
            verify(howTo.lineCount > 8)
            compare(howTo.truncated, false)
        }
    }

    // Every string the items under `item` show, from their text properties.
    function shownTexts(item) {
        const texts = []
        const seen = new Set()
        function walk(node) {
            if (!node || seen.has(node))
                return
            seen.add(node)
            if (typeof node.text === "string" && node.text !== "")
                texts.push(node.text)
            for (let i = 0; node.children && i < node.children.length; ++i)
                walk(node.children[i])
            if (node.contentItem)
                walk(node.contentItem)
        }
        walk(item)
        return texts
    }
    // WCAG 2 contrast of a colour (blended over `background` by its alpha) on `background`.
    function contrast(colour, background) {
        const channel = c => c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
        const luminance = c => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
        const blended = Qt.rgba(colour.a * colour.r + (1 - colour.a) * background.r,
                                colour.a * colour.g + (1 - colour.a) * background.g,
                                colour.a * colour.b + (1 - colour.a) * background.b, 1)
        const [light, dark] = [luminance(blended), luminance(background)].sort((a, b) => b - a)
        return (light + 0.05) / (dark + 0.05)
    }

    TestCase {
        name: "Platform"
        when: windowShown

        function test_noViewNamesAnotherPlatform() {
            const store = newStore(this)
            store.midiEnabled = true
            const registration = fakeRegistration.createObject(this, { registered: false })
            const views = [
                ["terms", createTemporaryObject(termsComponent, top), 4],
                ["main window", createTemporaryObject(contentComponent, top,
                    { registration: registration, settings: store, version: "1.2" }), 12],
                ["settings", createTemporaryObject(settingsComponent, top, { settings: store }), 20],
            ]
            const foreign = /AUv3|\bIAC\b|Logic Pro|\bMac\b|macOS|\biOS\b|Audio Unit/
            for (const [name, view, count] of views) {
                const texts = shownTexts(view)
                verify(texts.length >= count, name + " shows " + texts.length + " texts")
                for (const text of texts)
                    verify(!foreign.test(text), name + ": " + text)
            }
            compare(findChild(views[0][1], "termsKind").text, "LV2 Plug-in")
        }

        function test_textColoursPassWcagAA() {
            const cases = [
                { name: "primary text", colour: Theme.primaryText, minimum: 4.5 },
                { name: "secondary text", colour: Theme.secondaryText, minimum: 4.5 },
                { name: "links", colour: Theme.link, minimum: 4.5 },
                { name: "active status", colour: Theme.statusGreen, minimum: 4.5 },
            ]
            for (const c of cases)
                verify(contrast(c.colour, Theme.windowBackground) >= c.minimum,
                       c.name + ": " + contrast(c.colour, Theme.windowBackground).toFixed(2))
            // The check itself: black on white is 21, the old half-black text 3.8.
            fuzzyCompare(contrast(Qt.rgba(0, 0, 0, 1), Qt.rgba(1, 1, 1, 1)), 21, 0.01)
            fuzzyCompare(contrast(Qt.rgba(0, 0, 0, 0.5), Theme.windowBackground), 3.84, 0.02)
        }
    }
    Component {
        id: termsComponent
        TermsView {
            width: 460
            height: 760
        }
    }

    TestCase {
        name: "Settings"
        when: windowShown

        function createView(store) {
            const view = createTemporaryObject(settingsComponent, top, { settings: store || newStore(this) })
            view.forceActiveFocus()
            waitForRendering(view)
            return view
        }
        function press(view, stepper, button, times) {
            const item = findChild(findChild(view, stepper), button)
            for (let i = 0; i < (times || 1); ++i)
                item.clicked()
        }

        function test_emptyStoreShowsDefaults() {
            const view = createView()
            compare(findChild(view, "warmUpField").text, "2.5")
            compare(findChild(view, "ccNumberField").text, "102")
            compare(findChild(view, "valueOffsetField").text, "50")
            compare(findChild(view, "midiSwitch").checked, false)
            compare(findChild(view, "midiGroup").enabled, false)
            compare(findChild(view, "midiGroup").opacity, 0.5)
            compare(findChild(view, "midiSwitch").text, "Enable MIDI CC Output")
            compare(findChild(view, "midiDescription").text,
                    "Configure how Kadro sends BPM via MIDI CC to its Tempo MIDI output and the ALSA sequencer port \u201CKadro BPM\u201D.")
            compare(findChild(view, "ccExplanation").text,
                    "The MIDI CC value sent is: (BPM × multiplier) − offset\n\nFor example, with offset 50, a detected BPM of 120 sends CC value 70. Map the CC to your DAW\u2019s tempo automation with 50 added (CC 0 \u2026 127 as 50 \u2026 177 BPM), so 70 becomes 120 BPM.")
            compare(view.width, 420)
            compare(view.height, 570)
        }

        function test_warmUpStepperStepsAndStopsAtItsBounds() {
            const store = newStore(this)
            const view = createView(store)
            mouseClick(findChild(findChild(view, "warmUpStepper"), "increment"))
            compare(store.warmUpTime, 3.0)
            compare(findChild(view, "warmUpField").text, "3.0")
            press(view, "warmUpStepper", "decrement", 2)
            compare(store.warmUpTime, 2.0)
            press(view, "warmUpStepper", "increment", 30)
            compare(store.warmUpTime, 10.0)
            press(view, "warmUpStepper", "decrement", 30)
            compare(store.warmUpTime, 0.5)
        }

        function test_ccSteppersStopAt0And127() {
            const store = newStore(this)
            store.midiEnabled = true
            const view = createView(store)
            press(view, "ccNumberStepper", "increment", 40)
            compare(store.midiCCNumber, 127)
            press(view, "valueOffsetStepper", "decrement", 60)
            compare(store.midiCCValueOffset, 0)
            press(view, "valueOffsetStepper", "increment")
            compare(store.midiCCValueOffset, 1)
            compare(findChild(view, "valueOffsetField").text, "1")
        }

        // The plug-in reads a stored value outside its stepper's range as the default
        // (999 as CC 102), so a field brings what is typed into that range.
        function test_fieldsHoldTheirStepperRangeAndIgnoreBadText() {
            const store = newStore(this)
            store.midiEnabled = true
            const view = createView(store)
            const done = createTemporaryObject(spyComponent, this, { target: view, signalName: "done" })
            const cases = [
                { field: "ccNumberField", text: "999", key: "midiCCNumber", expected: 127, shown: "127" },
                { field: "ccNumberField", text: "64", key: "midiCCNumber", expected: 64, shown: "64" },
                { field: "ccNumberField", text: "-5", key: "midiCCNumber", expected: 0, shown: "0" },
                { field: "ccNumberField", text: "128", key: "midiCCNumber", expected: 127, shown: "127" },
                { field: "ccNumberField", text: "abc", key: "midiCCNumber", expected: 127, shown: "127" },
                { field: "ccNumberField", text: "12.5", key: "midiCCNumber", expected: 127, shown: "127" },
                { field: "valueOffsetField", text: "1,000", key: "midiCCValueOffset", expected: 127, shown: "127" },
                { field: "valueOffsetField", text: "0", key: "midiCCValueOffset", expected: 0, shown: "0" },
                { field: "warmUpField", text: "7.3", key: "warmUpTime", expected: 7.3, shown: "7.3" },
                { field: "warmUpField", text: "0.25", key: "warmUpTime", expected: 0.5, shown: "0.5" },
                { field: "warmUpField", text: "25", key: "warmUpTime", expected: 10.0, shown: "10.0" },
                { field: "warmUpField", text: "", key: "warmUpTime", expected: 10.0, shown: "10.0" },
            ]
            for (const c of cases) {
                const field = findChild(view, c.field)
                field.forceActiveFocus()
                field.selectAll()
                field.remove(0, field.length)
                field.insert(0, c.text)
                keyClick(Qt.Key_Return)
                compare(store[c.key], c.expected, c.field + " " + c.text)
                compare(field.text, c.shown, c.field + " " + c.text)
            }
            // Return in a field commits the entry and then takes the default action.
            compare(done.count, cases.length)
        }

        function test_switchEnablesTheMidiGroup() {
            const store = newStore(this)
            store.midiCCNumber = 90
            const view = createView(store)
            const other = createView(store)
            mouseClick(findChild(view, "midiSwitch"))
            compare(store.midiEnabled, true)
            compare(findChild(view, "midiGroup").enabled, true)
            compare(findChild(view, "midiGroup").opacity, 1.0)
            compare(findChild(other, "midiGroup").enabled, true, "every view of the store follows")
            mouseClick(findChild(view, "midiSwitch"))
            compare(findChild(view, "midiGroup").opacity, 0.5)
            compare(store.midiCCNumber, 90, "disabling keeps the stored values")
            const reread = newStore(this, store.fileName)
            compare(reread.midiEnabled, false)
        }

        function test_returnTriggersDone() {
            const view = createView()
            const done = createTemporaryObject(spyComponent, this, { target: view, signalName: "done" })
            keyClick(Qt.Key_Return)
            compare(done.count, 1)
            mouseClick(findChild(view, "doneButton"))
            compare(done.count, 2)
        }
    }

    Component {
        id: spyComponent
        SignalSpy {}
    }
    Component {
        id: numberFieldComponent
        NumberField {}
    }

    TestCase {
        name: "NumberField"
        when: windowShown

        function test_followsTheLocale() {
            const field = createTemporaryObject(numberFieldComponent, top,
                { value: 2.5, decimals: 1, numberLocale: Qt.locale("de_DE") })
            compare(field.text, "2,5")
            const committed = createTemporaryObject(spyComponent, this, { target: field, signalName: "valueCommitted" })
            field.text = "3,5"
            field.commit()
            compare(committed.count, 1)
            compare(committed.signalArguments[0][0], 3.5)
            field.text = "3.5.1"
            field.commit()
            compare(committed.count, 1, "text that does not parse commits nothing")
            compare(field.text, "2,5", "and shows the stored value again")
        }
    }

    TestCase {
        name: "CheckForUpdates"
        when: windowShown

        function test_commandFollowsCanCheckForUpdates() {
            const model = fakeUpdater.createObject(this)
            const command = createTemporaryObject(commandComponent, top, { viewModel: model, updater: model })
            compare(command.text, "Check for Updates...")
            compare(command.enabled, false)
            model.canCheckForUpdates = true
            compare(command.enabled, true)
            command.triggered()
            compare(model.checks, 1)
            model.canCheckForUpdates = false
            compare(command.enabled, false)
        }

        function test_applicationMenuCommandFollowsTheUpdater() {
            const updater = createTemporaryObject(realUpdaterComponent, this, { currentVersion: "1.0" })
            const model = createTemporaryObject(viewModelComponent, this, { updater: updater })
            const app = appComponent.createObject(null, {
                settings: newStore(this),
                registration: fakeRegistration.createObject(this),
                updater: updater,
                checkForUpdatesViewModel: model
            })
            try {
                compare(app.checkForUpdatesCommand.enabled, false, "no feed configured")
                updater.feedUrl = "file://" + testDir + "/feed.json"
                compare(app.checkForUpdatesCommand.enabled, true)
                updater.checkForUpdates()
                compare(app.checkForUpdatesCommand.enabled, false, "while checking")
                tryCompare(app.updateDialog, "opened", true)
                compare(app.checkForUpdatesCommand.enabled, true)
                verify(findChild(app.updateDialog, "updateMessage").text.startsWith("Update check failed: "))
            } finally {
                app.destroy()
            }
        }

        function test_aNewerVersionNamesTheHostOfItsReleasePage() {
            const updater = createTemporaryObject(realUpdaterComponent, this, {
                currentVersion: "1.0",
                feedUrl: Qt.resolvedUrl("data/newer-feed.json")
            })
            const model = createTemporaryObject(viewModelComponent, this, { updater: updater })
            const app = appComponent.createObject(null, {
                settings: newStore(this),
                registration: fakeRegistration.createObject(this),
                updater: updater,
                checkForUpdatesViewModel: model
            })
            try {
                updater.checkForUpdates()
                tryCompare(app.updateDialog, "opened", true)
                compare(findChild(app.updateDialog, "updateMessage").text,
                        "Kadro 99.0 is available. You have version " + app.version
                        + ". Its release page is on releases.kadro.dev.")
            } finally {
                app.destroy()
            }
        }
    }
}
