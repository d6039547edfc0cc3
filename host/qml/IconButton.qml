import QtQuick
import QtQuick.Controls

// A borderless button that shows one symbol in the accent colour.
AbstractButton {
    id: button
    property alias symbol: glyph.text
    property font symbolFont: Theme.title3

    padding: 2
    focusPolicy: Qt.TabFocus
    contentItem: Text {
        id: glyph
        font: button.symbolFont
        color: Theme.accent
        opacity: button.pressed ? 0.5 : 1.0
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: null
    HoverHandler { cursorShape: Qt.PointingHandCursor }
}
