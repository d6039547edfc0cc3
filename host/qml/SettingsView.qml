import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The plug-in's settings: every change goes to the shared store at once. Each field holds
// its stepper's range, the one the plug-in reads: it takes a stored value outside it for
// the default.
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
                from: warmUpStepper.from
                to: warmUpStepper.to
                value: root.settings.warmUpTime
                onValueCommitted: v => root.settings.warmUpTime = v
            }
            Stepper {
                id: warmUpStepper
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
            objectName: "midiDescription"
            Layout.fillWidth: true
            text: "Configure how Kadro sends BPM via MIDI CC to its Tempo MIDI output and the ALSA sequencer port \u201CKadro BPM\u201D."
            font: Theme.callout
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        Switch {
            objectName: "midiSwitch"
            text: "Enable MIDI CC Output"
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
                    from: ccNumberStepper.from
                    to: ccNumberStepper.to
                    value: root.settings.midiCCNumber
                    onValueCommitted: v => root.settings.midiCCNumber = v
                }
                Stepper {
                    id: ccNumberStepper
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
                    from: valueOffsetStepper.from
                    to: valueOffsetStepper.to
                    value: root.settings.midiCCValueOffset
                    onValueCommitted: v => root.settings.midiCCValueOffset = v
                }
                Stepper {
                    id: valueOffsetStepper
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
                text: "The MIDI CC value sent is: (BPM \u00D7 multiplier) \u2212 offset\n\nFor example, with offset 50, a detected BPM of 120 sends CC value 70. Map the CC to your DAW\u2019s tempo automation with 50 added (CC 0 \u2026 127 as 50 \u2026 177 BPM), so 70 becomes 120 BPM."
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
