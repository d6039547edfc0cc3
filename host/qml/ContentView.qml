import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The main window once the terms are accepted: whether the plug-in is registered, how
// to use it, the links, the version and the way to the settings.
Item {
    id: root
    objectName: "contentView"

    // Anything with isPluginRegistered(): the registration check.
    property var registration
    property var settings
    property string version
    property url webPage: "https://kadro.dev/plugins/bpm"
    property url companionAppPage: "https://kadro.dev/app"
    // What puts the plug-in's bundle into the LV2 folder of the install prefix, from a
    // build made as `make run` makes it.
    readonly property string installCommand: "cmake --install build --component lv2"

    // Absent (undefined) while unknown or re-checking, else the last check's answer.
    property var isPluginRegistered: undefined
    property bool showingSettings: false

    readonly property string howToText:
        "How to use:\n\n"
        + " \u2022 Insert Velmora > Kadro onto a track in your DAW to detect BPM.\n"
        + " \u2022 To track the whole song, insert it on your master track.\n"
        + " \u2022 When playing, Kadro takes a few seconds to warm up and then starts reporting BPM. The warm up time is configurable in Settings.\n"
        + " \u2022 Use the plug-in\u2019s Multiplier drop-down (\u00BDx, 1x, 2x) if necessary to get the BPM in the range you want."

    function checkRegistration() {
        isPluginRegistered = registration ? registration.isPluginRegistered() === true : false
    }
    // Each press hides the status at once and schedules its own check 0.3 s later; every
    // check overwrites the status with what it finds.
    function refresh() {
        isPluginRegistered = undefined
        delayedCheck.createObject(root)
    }

    // Texts wrap and the content scrolls, so the view's smallest size is its own.
    implicitWidth: 280
    implicitHeight: 650

    Component.onCompleted: checkRegistration()
    onVisibleChanged: if (visible) checkRegistration()

    Component {
        id: delayedCheck
        Timer {
            interval: 300
            running: true
            onTriggered: {
                root.checkRegistration()
                destroy()
            }
        }
    }

    // Everything but the bottom row scrolls: a window at its smallest, 280 wide, wraps the
    // texts into more lines than its height holds.
    ScrollView {
        id: scroll
        objectName: "contentScroll"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: bottomRow.top
        anchors.bottomMargin: 4
        contentWidth: availableWidth
        contentHeight: column.implicitHeight + 2 * Theme.padding
        clip: true
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
        ScrollBar.vertical.policy: contentHeight > height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff

        ColumnLayout {
            id: column
            x: Theme.padding
            y: Theme.padding
            width: scroll.availableWidth - 2 * Theme.padding
            spacing: 0

            Wordmark {
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                objectName: "taglineText"
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                text: "An LV2 plug-in that estimates BPM."
                font: Theme.title
                color: Theme.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: root.isPluginRegistered === false ? 8 : 20
                spacing: 8
                Text {
                    id: status
                    objectName: "statusText"
                    Layout.alignment: Qt.AlignVCenter
                    // Wraps beside the button rather than push it out of a narrow window.
                    Layout.maximumWidth: column.width - refreshButton.width - parent.spacing
                    visible: root.isPluginRegistered !== undefined
                    text: root.isPluginRegistered === true ? "The plugin is active"
                                                            : "Kadro BPM is not installed on the LV2 path"
                    color: root.isPluginRegistered === true ? Theme.statusGreen : Theme.primaryText
                    font: Theme.title3
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                IconButton {
                    id: refreshButton
                    objectName: "refreshButton"
                    Layout.alignment: Qt.AlignVCenter
                    symbol: "\u21BB"
                    Accessible.name: "Refresh"
                    onClicked: root.refresh()
                }
            }
            // How to put the bundle where hosts look, while it is not there.
            ColumnLayout {
                objectName: "installHint"
                Layout.fillWidth: true
                Layout.bottomMargin: 20
                visible: root.isPluginRegistered === false
                spacing: 4
                Text {
                    Layout.fillWidth: true
                    text: "To install it, run in Kadro\u2019s source folder:"
                    font: Theme.body
                    color: Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                // One line, to be copied as it stands: a narrow window shrinks the type
                // rather than break the command at one of its hyphens.
                TextEdit {
                    objectName: "installCommand"
                    Layout.fillWidth: true
                    text: root.installCommand
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pixelSize: Math.max(9, Math.min(Theme.body.pixelSize,
                        Math.floor(Theme.body.pixelSize * width / commandMetrics.advanceWidth)))
                    color: Theme.primaryText
                    horizontalAlignment: TextEdit.AlignHCenter
                    wrapMode: TextEdit.Wrap
                    TextMetrics {
                        id: commandMetrics
                        font.family: "monospace"
                        font.pixelSize: Theme.body.pixelSize
                        text: root.installCommand
                    }
                }
            }
            Divider {
                Layout.bottomMargin: 16
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.padding
                Layout.rightMargin: Theme.padding
                spacing: 16
                Text {
                    objectName: "howToText"
                    Layout.fillWidth: true
                    text: root.howToText
                    font: Theme.title3
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
                LinkText {
                    objectName: "webPageText"
                    Layout.fillWidth: true
                    markdown: "[Visit the web page](" + root.webPage + ") for more info including how to control the project tempo with MIDI CC."
                    font: Theme.title3
                    color: Theme.secondaryText
                }
                Text {
                    Layout.fillWidth: true
                    text: "You can quit this host app at any time."
                    font: Theme.title3
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                }
            }
            Divider {
                Layout.topMargin: 16
            }
            LinkText {
                objectName: "companionText"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.bottomMargin: Theme.padding
                horizontalAlignment: Text.AlignHCenter
                markdown: "Like the plugin? [Get the app!](" + root.companionAppPage + ")"
                font: Theme.title3
                color: Theme.secondaryText
            }
            Text {
                objectName: "companionDescription"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.padding
                Layout.rightMargin: Theme.padding
                text: "It\u2019s jam-packed with extra features like real-time graphs, recording sessions, and post analysis. Available for Linux."
                font: Theme.title3
                color: Theme.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
        }
    }
    RowLayout {
        id: bottomRow
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.padding
        IconButton {
            objectName: "settingsButton"
            symbol: "\u2699"
            Accessible.name: "Settings"
            onClicked: root.showingSettings = true
        }
        Item {
            Layout.fillWidth: true
        }
        Text {
            objectName: "versionText"
            text: "v" + root.version
            font: Theme.caption
            color: Theme.secondaryText
        }
    }

    Popup {
        id: sheet
        objectName: "settingsSheet"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        padding: 0
        width: 420
        height: 570
        visible: root.showingSettings
        closePolicy: Popup.CloseOnEscape
        onOpened: sheetContent.forceActiveFocus()
        onClosed: root.showingSettings = false
        background: Rectangle {
            color: Theme.windowBackground
            radius: 10
            border.color: Qt.rgba(0, 0, 0, 0.2)
        }
        SettingsView {
            id: sheetContent
            anchors.fill: parent
            settings: root.settings
            onDone: root.showingSettings = false
        }
    }
    // The sheet is a fixed 420 by 570: a window smaller than that grows to hold it.
    onShowingSettingsChanged: {
        const window = Window.window
        if (!showingSettings || !window)
            return
        window.width = Math.max(window.width, sheet.width + 2 * Theme.padding)
        window.height = Math.max(window.height, sheet.height + 2 * Theme.padding)
    }
}
