import QtQuick
import QtQuick.Layouts

// The Kadro wordmark, 120 high, scaled to fit. A missing or unreadable image leaves the
// space empty.
Image {
    Layout.fillWidth: true
    Layout.preferredHeight: 120
    Layout.maximumHeight: 120
    source: Qt.resolvedUrl("wordmark.png")
    fillMode: Image.PreserveAspectFit
    sourceSize.height: 240
    smooth: true
    mipmap: true
}
