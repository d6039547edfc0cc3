pragma Singleton
import QtQuick

// Colours, metrics and font roles shared by the host's views.
QtObject {
    // The accent of icon buttons, links and the "I Agree" button: sRGB 32/144/252.
    readonly property color accent: Qt.rgba(32 / 255, 144 / 255, 252 / 255, 1)
    readonly property color windowBackground: "#ececec"
    readonly property color primaryText: "#1d1d1f"
    readonly property color secondaryText: Qt.rgba(0, 0, 0, 0.5)
    readonly property color separator: Qt.rgba(0, 0, 0, 0.12)
    readonly property color statusGreen: "#28a745"
    readonly property color statusRed: "#e0312b"

    // The standard margin around a view and beside its texts.
    readonly property int padding: 16

    // Font roles, largest first.
    readonly property font title: Qt.font({ pixelSize: 22 })
    readonly property font title2: Qt.font({ pixelSize: 17 })
    readonly property font title2Semibold: Qt.font({ pixelSize: 17, weight: Font.DemiBold })
    readonly property font title3: Qt.font({ pixelSize: 15 })
    readonly property font body: Qt.font({ pixelSize: 13 })
    readonly property font callout: Qt.font({ pixelSize: 12 })
    readonly property font subheadline: Qt.font({ pixelSize: 11 })
    readonly property font caption: Qt.font({ pixelSize: 10 })
}
