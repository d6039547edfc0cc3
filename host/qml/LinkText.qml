import QtQuick

// Text with inline Markdown links ([title](target)) drawn in the link colour; a click
// opens the target in the default browser. The links are turned into styled-text
// anchors, the form whose link colour Qt honours.
Text {
    id: label
    property string markdown

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }
    function styled(source) {
        const link = /\[([^\]]*)\]\(([^)\s]*)\)/g
        let result = ""
        let last = 0
        let match
        while ((match = link.exec(source)) !== null) {
            result += escaped(source.slice(last, match.index))
            result += "<a href=\"" + escaped(match[2]).replace(/"/g, "&quot;") + "\">" + escaped(match[1]) + "</a>"
            last = link.lastIndex
        }
        return result + escaped(source.slice(last))
    }

    text: styled(markdown)
    textFormat: Text.StyledText
    wrapMode: Text.Wrap
    linkColor: Theme.link
    onLinkActivated: link => Qt.openUrlExternally(link)
    HoverHandler { cursorShape: label.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
