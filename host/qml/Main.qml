import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The application: one main window whose content is the terms of use until they are
// accepted and the main view afterwards, the application menu with "Check for
// Updates..." after "About Kadro", and the settings window.
ApplicationWindow {
    id: app
    objectName: "kadroBPMPluginApp"

    required property var settings
    required property var registration
    required property var updater
    required property var checkForUpdatesViewModel
    property string version: Qt.application.version

    readonly property bool hasAcceptedTerms: settings.hasAcceptedTerms
    readonly property alias content: contentLoader.item
    readonly property alias checkForUpdatesCommand: checkForUpdatesCommand
    readonly property alias settingsWindow: settingsWindow
    readonly property alias updateDialog: updateDialog
    readonly property alias aboutDialog: aboutDialog
    readonly property alias aboutCommand: aboutCommand

    function openSettings() {
        settingsWindow.show()
        settingsWindow.raise()
        settingsWindow.requestActivate()
    }

    title: "Kadro"
    visible: true
    color: Theme.windowBackground
    width: 440
    height: 760
    minimumWidth: contentLoader.item ? contentLoader.item.implicitWidth : 280
    minimumHeight: (contentLoader.item ? contentLoader.item.implicitHeight : 460)
                   + (menuBar ? menuBar.height : 0)

    menuBar: MenuBar {
        Menu {
            title: "&Kadro"
            MenuItem {
                id: aboutCommand
                text: "About Kadro"
                onTriggered: aboutDialog.open()
            }
            CheckForUpdatesView {
                id: checkForUpdatesCommand
                viewModel: app.checkForUpdatesViewModel
                updater: app.updater
            }
            MenuSeparator {}
            MenuItem {
                text: "Settings..."
                onTriggered: app.openSettings()
            }
            MenuSeparator {}
            MenuItem {
                text: "Quit Kadro"
                onTriggered: Qt.quit()
            }
        }
    }
    Shortcut {
        sequence: "Ctrl+,"
        onActivated: app.openSettings()
    }
    Shortcut {
        sequence: StandardKey.Quit
        context: Qt.ApplicationShortcut
        onActivated: Qt.quit()
    }

    Loader {
        id: contentLoader
        anchors.fill: parent
        sourceComponent: app.hasAcceptedTerms ? mainView : termsView
    }
    Component {
        id: termsView
        TermsView {
            onAccept: app.settings.hasAcceptedTerms = true
        }
    }
    Component {
        id: mainView
        ContentView {
            registration: app.registration
            settings: app.settings
            version: app.version
        }
    }

    Window {
        id: settingsWindow
        objectName: "settingsWindow"
        title: "Settings"
        color: Theme.windowBackground
        flags: Qt.Dialog
        width: 420
        height: 570
        minimumWidth: 420
        maximumWidth: 420
        minimumHeight: 570
        maximumHeight: 570
        onVisibleChanged: if (visible) settingsWindowView.forceActiveFocus()
        SettingsView {
            id: settingsWindowView
            anchors.fill: parent
            settings: app.settings
            onDone: settingsWindow.close()
        }
    }

    // "About Kadro" in the application menu: name, version, what it is and its licence.
    Dialog {
        id: aboutDialog
        objectName: "aboutDialog"
        anchors.centerIn: Overlay.overlay
        width: Math.min(app.width - 2 * Theme.padding, 380)
        title: "About Kadro"
        modal: true
        standardButtons: Dialog.Ok
        AboutView {
            width: parent.width
            version: app.version
        }
    }

    // The updater's answer: a newer version with the way to its release page, the news
    // that this is the newest, or the one line that says why the check failed.
    Dialog {
        id: updateDialog
        objectName: "updateDialog"
        property string message
        property url releasePage
        anchors.centerIn: Overlay.overlay
        width: Math.min(app.width - 2 * Theme.padding, 380)
        title: "Software Update"
        modal: true
        Label {
            objectName: "updateMessage"
            width: parent.width
            text: updateDialog.message
            wrapMode: Text.Wrap
        }
        footer: DialogButtonBox {
            Button {
                text: "Open Release Page"
                visible: updateDialog.releasePage.toString() !== ""
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                onClicked: app.updater.openReleasePage(updateDialog.releasePage)
            }
            Button {
                text: updateDialog.releasePage.toString() !== "" ? "Later" : "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        function show(text, page) {
            message = text
            releasePage = page
            open()
        }
    }
    Connections {
        target: app.updater
        ignoreUnknownSignals: true
        function onUpdateAvailable(version, releasePage) {
            // The host the page opens, so that the user sees where the button leads.
            updateDialog.show("Kadro " + version + " is available. You have version " + app.version
                              + ". Its release page is on " + app.updater.hostOf(releasePage) + ".",
                              releasePage)
        }
        function onUpToDate(latestVersion) {
            updateDialog.show("You\u2019re up to date: Kadro " + app.version + " is the newest version.", "")
        }
        function onCheckFailed(message) {
            updateDialog.show(message, "")
        }
    }
}
