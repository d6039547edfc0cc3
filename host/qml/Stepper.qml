import QtQuick
import QtQuick.Controls

// Two small arrow buttons that step a value up or down within [from, to]. The stepper
// keeps no value of its own: it reports the stepped value and its owner stores it.
Control {
    id: stepper
    property real value: 0
    property real from: 0
    property real to: 100
    property real stepSize: 1
    signal valueModified(real value)

    function stepped(direction) {
        const raw = Math.min(to, Math.max(from, value + direction * stepSize))
        // Keep sums like 2.3 + 0.5 from picking up binary noise.
        return Math.round(raw * 1e6) / 1e6
    }
    function increase() {
        const next = stepped(1)
        if (next !== value)
            valueModified(next)
    }
    function decrease() {
        const next = stepped(-1)
        if (next !== value)
            valueModified(next)
    }

    Accessible.role: Accessible.SpinBox
    implicitWidth: 20
    implicitHeight: 26
    focusPolicy: Qt.TabFocus
    Keys.onUpPressed: increase()
    Keys.onDownPressed: decrease()

    contentItem: Column {
        spacing: 0
        Repeater {
            model: [{ name: "increment", symbol: "\u25B4", direction: 1 },
                    { name: "decrement", symbol: "\u25BE", direction: -1 }]
            delegate: AbstractButton {
                required property var modelData
                objectName: modelData.name
                width: stepper.width
                height: stepper.height / 2
                enabled: modelData.direction > 0 ? stepper.value < stepper.to : stepper.value > stepper.from
                onClicked: modelData.direction > 0 ? stepper.increase() : stepper.decrease()
                contentItem: Text {
                    text: modelData.symbol
                    font.pixelSize: 11
                    color: parent.enabled ? Theme.primaryText : Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    color: parent.pressed ? Qt.rgba(0, 0, 0, 0.12) : "white"
                    border.color: Qt.rgba(0, 0, 0, 0.2)
                    radius: 3
                }
            }
        }
    }
}
