import QtQuick
import QtQuick.Controls

// The "Check for Updates..." command: enabled exactly while the view model says the
// updater can check.
MenuItem {
    id: command
    objectName: "checkForUpdatesCommand"
    property var viewModel
    property var updater

    text: "Check for Updates..."
    enabled: viewModel ? viewModel.canCheckForUpdates === true : false
    onTriggered: updater.checkForUpdates()
}
