pragma Singleton
import QtQuick

// Colours, metrics and font roles shared by the host's views. Every text colour passes
// WCAG AA (4.5:1) on the window background #ececec: primary 14.3:1, secondary (#5e5e5e
// once blended) 5.5:1, links 5.0:1, the active status 4.7:1.
QtObject {
    // The accent of icon buttons and the "I Agree" button: sRGB 32/144/252.
    readonly property color accent: Qt.rgba(32 / 255, 144 / 255, 252 / 255, 1)
    // Links inside texts: the accent's hue, dark enough to read as text.
    readonly property color link: "#0b62c4"
    readonly property color windowBackground: "#ececec"
    readonly property color primaryText: "#1d1d1f"
    readonly property color secondaryText: Qt.rgba(0, 0, 0, 0.6)
    readonly property color separator: Qt.rgba(0, 0, 0, 0.12)
    readonly property color statusGreen: "#16782f"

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
