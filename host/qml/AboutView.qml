import QtQuick
import QtQuick.Layouts

// The About box's content: the program's name, its version, what it is and its licence.
ColumnLayout {
    id: about
    objectName: "aboutView"
    property string version

    spacing: 8

    Wordmark {
        Layout.preferredHeight: 64
        Layout.maximumHeight: 64
    }
    Text {
        objectName: "aboutName"
        Layout.alignment: Qt.AlignHCenter
        text: "Kadro"
        font: Theme.title2Semibold
        color: Theme.primaryText
    }
    Text {
        objectName: "aboutVersion"
        Layout.alignment: Qt.AlignHCenter
        text: "Version " + about.version
        font: Theme.body
        color: Theme.primaryText
    }
    Text {
        objectName: "aboutDescription"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: "An LV2 plug-in that estimates BPM."
        wrapMode: Text.Wrap
        font: Theme.body
        color: Theme.primaryText
    }
    LinkText {
        objectName: "aboutLicence"
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        markdown: "Free software under the GNU General Public License, version 3 or later "
                  + "(GPL-3.0-or-later), without any warranty. "
                  + "[The licence](https://www.gnu.org/licenses/gpl-3.0.html)"
        font: Theme.body
        color: Theme.primaryText
    }
}
