import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The terms of use, shown until the user accepts them.
Item {
    id: root
    objectName: "termsView"

    // Raised by "I Agree"; the application records the acceptance.
    signal accept()

    readonly property string termsText:
        "This software is provided free of charge \"as is\", without warranty of any kind, express or implied, including but not limited to the warranties of merchantability, fitness for a particular purpose, and noninfringement.\n\n"
        + "In no event shall the makers of this software be liable for any claim, damages or other liability, whether in an action of contract, tort or otherwise, arising from, out of or in connection with the software or the use or other dealings in the software."

    implicitWidth: 280
    implicitHeight: Math.max(460, column.implicitHeight + 2 * Theme.padding)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.padding
        spacing: 0

        Wordmark {
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            objectName: "termsKind"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 24
            text: "LV2 Plug-in"
            font: Theme.subheadline
            color: Theme.secondaryText
        }
        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 16
            text: "Terms of Use"
            font: Theme.title
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        ScrollView {
            id: termsScroll
            objectName: "termsScroll"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(200, termsLabel.implicitHeight)
            Layout.maximumHeight: 200
            contentWidth: availableWidth
            clip: true
            ScrollBar.vertical.policy: termsLabel.implicitHeight > 200 ? ScrollBar.AlwaysOn
                                                                        : ScrollBar.AsNeeded
            Text {
                id: termsLabel
                objectName: "termsText"
                width: termsScroll.availableWidth
                leftPadding: Theme.padding
                rightPadding: Theme.padding
                text: root.termsText
                font: Theme.body
                color: Theme.secondaryText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignLeft
            }
        }
        Item {
            Layout.fillHeight: true
        }
        AbstractButton {
            id: agreeButton
            objectName: "agreeButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 20
            leftPadding: 32
            rightPadding: 32
            topPadding: 8
            bottomPadding: 8
            focusPolicy: Qt.TabFocus
            contentItem: Text {
                text: "I Agree"
                font: Theme.title3
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                color: Theme.accent
                radius: 8
                opacity: agreeButton.pressed ? 0.8 : 1.0
            }
            onClicked: root.accept()
        }
    }
}
