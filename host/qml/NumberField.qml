import QtQuick
import QtQuick.Controls

// A number in the user's locale. Confirming the entry (Return, or leaving the field)
// reports the parsed value, brought into [from, to] (every number unless the owner
// narrows them); text that does not parse changes nothing.
TextField {
    id: field
    property real value: 0
    property int decimals: 0
    property real from: -Infinity
    property real to: Infinity
    // The user's locale: 2.5 shows as "2,5" where the decimal separator is a comma.
    property var numberLocale: Qt.locale()
    signal valueCommitted(real value)

    function format(v) { return Number(v).toLocaleString(numberLocale, 'f', decimals) }
    function parse(text) {
        let parsed
        try {
            parsed = Number.fromLocaleString(numberLocale, text.trim())
        } catch (e) {
            return NaN
        }
        if (!isFinite(parsed))
            return NaN
        if (decimals === 0 && (!Number.isInteger(parsed) || Math.abs(parsed) > 2147483647))
            return NaN
        return parsed
    }
    function commit() {
        const parsed = parse(text)
        const held = isNaN(parsed) ? NaN : Math.min(to, Math.max(from, parsed))
        if (!isNaN(held) && held !== value)
            valueCommitted(held)
        text = Qt.binding(() => field.format(field.value))
    }

    implicitWidth: 60
    selectByMouse: true
    placeholderText: ""
    text: format(value)
    onEditingFinished: commit()
}
