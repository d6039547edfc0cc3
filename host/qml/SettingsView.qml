import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The plug-in's settings: every change goes to the shared store at once.
Item {
    id: root
    objectName: "settingsView"

    property var settings

    // The dismiss action: whoever shows the view closes it.
    signal done()
    function dismiss() { done() }

    implicitWidth: 420
    implicitHeight: 570
    focus: true
    // Return is the view's default action, also after a number field has taken it to
    // commit its entry.
    Keys.onReturnPressed: dismiss()
    Keys.onEnterPressed: dismiss()

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.padding
        spacing: 20

        Text {
            text: "Detection"
            font: Theme.title2Semibold
            color: Theme.primaryText
        }
        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.alignment: Qt.AlignVCenter
                text: "Warm Up Time"
                font: Theme.body
                color: Theme.primaryText
            }
            Item {
                Layout.fillWidth: true
            }
            NumberField {
                objectName: "warmUpField"
                Layout.preferredWidth: 60
                decimals: 1
                value: root.settings.warmUpTime
                onValueCommitted: v => root.settings.warmUpTime = v
            }
            Stepper {
                objectName: "warmUpStepper"
                from: 0.5
                to: 10.0
                stepSize: 0.5
                value: root.settings.warmUpTime
                onValueModified: v => root.settings.warmUpTime = v
            }
            Text {
                text: "s"
                font: Theme.body
                color: Theme.secondaryText
            }
        }
        Text {
            Layout.fillWidth: true
            text: "How long Kadro analyzes audio before reporting BPM. Lower values respond faster but may be less accurate."
            font: Theme.caption
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        Divider {}
        Text {
            text: "MIDI Settings"
            font: Theme.title2Semibold
            color: Theme.primaryText
        }
        Text {
            Layout.fillWidth: true
            text: "Configure how Kadro sends BPM via MIDI CC to the IAC Driver."
            font: Theme.callout
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        Switch {
            objectName: "midiSwitch"
            text: "Enable IAC Driver"
            font: Theme.body
            checked: root.settings.midiEnabled
            onToggled: root.settings.midiEnabled = checked
        }
        Divider {}
        ColumnLayout {
            objectName: "midiGroup"
            Layout.fillWidth: true
            spacing: 20
            enabled: root.settings.midiEnabled
            opacity: enabled ? 1.0 : 0.5

            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: "MIDI CC #"
                    font: Theme.body
                    color: Theme.primaryText
                }
                Item {
                    Layout.fillWidth: true
                }
                NumberField {
                    objectName: "ccNumberField"
                    Layout.preferredWidth: 60
                    value: root.settings.midiCCNumber
                    onValueCommitted: v => root.settings.midiCCNumber = v
                }
                Stepper {
                    objectName: "ccNumberStepper"
                    from: 0
                    to: 127
                    value: root.settings.midiCCNumber
                    onValueModified: v => root.settings.midiCCNumber = v
                }
            }
            RowLayout {
                Layout.fillWidth: true
                Text {
                    text: "Value Offset"
                    font: Theme.body
                    color: Theme.primaryText
                }
                Item {
                    Layout.fillWidth: true
                }
                NumberField {
                    objectName: "valueOffsetField"
                    Layout.preferredWidth: 60
                    value: root.settings.midiCCValueOffset
                    onValueCommitted: v => root.settings.midiCCValueOffset = v
                }
                Stepper {
                    objectName: "valueOffsetStepper"
                    from: 0
                    to: 127
                    value: root.settings.midiCCValueOffset
                    onValueModified: v => root.settings.midiCCValueOffset = v
                }
            }
            Text {
                objectName: "ccExplanation"
                Layout.fillWidth: true
                text: "The MIDI CC value sent is: (BPM \u00D7 multiplier) \u2212 offset\n\nFor example, with offset 50, a detected BPM of 120 sends CC value 70. Logic Pro's Tempo fader adds 50 to incoming values, so 70 becomes 120 BPM."
                font: Theme.caption
                color: Theme.secondaryText
                wrapMode: Text.Wrap
            }
        }
        Item {
            Layout.fillHeight: true
        }
        RowLayout {
            Layout.fillWidth: true
            Item {
                Layout.fillWidth: true
            }
            Button {
                objectName: "doneButton"
                text: "Done"
                highlighted: true
                onClicked: root.dismiss()
            }
        }
    }
}
