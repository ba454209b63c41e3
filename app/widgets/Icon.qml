import QtQuick

// One icon of Icons, filled or outlined, in a square of `size` pixels.
Item {
    property string icon
    property bool outlined: false
    property int size: 24
    property color color: "black"
    readonly property alias text: glyph.text

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Text {
        id: glyph
        anchors.centerIn: parent
        text: parent.icon
        color: parent.color
        font.family: parent.outlined ? Icons.outlinedFamily : Icons.filledFamily
        font.pixelSize: parent.size
    }
}
