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
            compare(Qt.colorEqual(status.color, "#28a745"), true)
            registration.registered = false
            waitForRendering(content)
            mouseClick(findChild(content, "refreshButton"))
            compare(status.visible, false, "hidden at once")
            compare(registration.checks, 1, "the check waits")
            tryCompare(status, "visible", true)
            compare(registration.checks, 2)
            compare(status.text, "Plugin registration failed")
            compare(Qt.colorEqual(status.color, "#e0312b"), true)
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
            verify(howTo.indexOf("( \u00BDx ) ( 1x ) ( 2x )") > 0)
            const webPage = findChild(content, "webPageText")
            compare(webPage.markdown, "[Visit the web page](https://kadro.dev/plugins/bpm) for more info including how to control the project tempo with MIDI CC.")
            compare(webPage.text, "<a href=\"https://kadro.dev/plugins/bpm\">Visit the web page</a> for more info including how to control the project tempo with MIDI CC.")
            compare(Qt.colorEqual(webPage.linkColor, Qt.rgba(32 / 255, 144 / 255, 252 / 255, 1)), true)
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

        function test_longTextsWrapAtTheMinimumWidth() {
            const [content] = createContent()
            content.width = 280
            const howTo = findChild(content, "howToText")
            tryVerify(() => howTo.width < 280, 5000, "width " + howTo.width)
            verify(howTo.lineCount > 8)
            compare(howTo.truncated, false)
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
            compare(findChild(view, "midiSwitch").text, "Enable IAC Driver")
            compare(findChild(view, "ccExplanation").text,
                    "The MIDI CC value sent is: (BPM × multiplier) − offset\n\nFor example, with offset 50, a detected BPM of 120 sends CC value 70. Logic Pro's Tempo fader adds 50 to incoming values, so 70 becomes 120 BPM.")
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

        function test_fieldsCommitWithoutClampingAndIgnoreBadText() {
            const store = newStore(this)
            store.midiEnabled = true
            const view = createView(store)
            const done = createTemporaryObject(spyComponent, this, { target: view, signalName: "done" })
            const cases = [
                { field: "ccNumberField", text: "200", key: "midiCCNumber", expected: 200, shown: "200" },
                { field: "ccNumberField", text: "abc", key: "midiCCNumber", expected: 200, shown: "200" },
                { field: "ccNumberField", text: "12.5", key: "midiCCNumber", expected: 200, shown: "200" },
                { field: "valueOffsetField", text: "1,000", key: "midiCCValueOffset", expected: 1000, shown: "1,000" },
                { field: "warmUpField", text: "7.3", key: "warmUpTime", expected: 7.3, shown: "7.3" },
                { field: "warmUpField", text: "0.25", key: "warmUpTime", expected: 0.25, shown: "0.3" },
                { field: "warmUpField", text: "", key: "warmUpTime", expected: 0.25, shown: "0.3" },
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
