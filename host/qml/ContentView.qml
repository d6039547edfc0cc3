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

    // Absent (undefined) while unknown or re-checking, else the last check's answer.
    property var isPluginRegistered: undefined
    property bool showingSettings: false

    readonly property string howToText:
        "How to use:\n\n"
        + " \u2022 Insert Velmora > Kadro onto a track in your DAW to detect BPM.\n"
        + " \u2022 To track the whole song, insert it on your master track.\n"
        + " \u2022 When playing, Kadro takes a few seconds to warm up and then starts reporting BPM. The warm up time is configurable in Settings.\n"
        + " \u2022 Use the ( \u00BDx ) ( 1x ) ( 2x ) multiplier buttons if necessary to get the BPM in the range you want."

    function checkRegistration() {
        isPluginRegistered = registration ? registration.isPluginRegistered() === true : false
    }
    // Each press hides the status at once and schedules its own check 0.3 s later; every
    // check overwrites the status with what it finds.
    function refresh() {
        isPluginRegistered = undefined
        delayedCheck.createObject(root)
    }

    // Texts wrap, so the view's width is its own: 280 at least.
    implicitWidth: 280
    implicitHeight: Math.max(650, column.implicitHeight + 2 * Theme.padding)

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

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.padding
        spacing: 0

        Wordmark {
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            text: "An AUv3 plugin that estimates BPM."
            font: Theme.title
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 20
            spacing: 8
            Text {
                id: status
                objectName: "statusText"
                Layout.alignment: Qt.AlignVCenter
                visible: root.isPluginRegistered !== undefined
                text: root.isPluginRegistered === true ? "The plugin is active"
                                                        : "Plugin registration failed"
                color: root.isPluginRegistered === true ? Theme.statusGreen : Theme.statusRed
                font: Theme.title3
            }
            IconButton {
                objectName: "refreshButton"
                Layout.alignment: Qt.AlignVCenter
                symbol: "\u21BB"
                Accessible.name: "Refresh"
                onClicked: root.refresh()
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
            Layout.fillWidth: true
            Layout.leftMargin: Theme.padding
            Layout.rightMargin: Theme.padding
            text: "It\u2019s jam-packed with extra features like real-time graphs, recording sessions, and post analysis. Available for Mac & iOS."
            font: Theme.title3
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Item {
            Layout.fillHeight: true
        }
        RowLayout {
            Layout.fillWidth: true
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
