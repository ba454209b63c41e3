import QtQuick

// One icon of Icons, filled or outlined, sized in pixels.
Text {
    property string icon
    property bool outlined: false
    property int size: 24

    text: icon
    font.family: outlined ? Icons.outlinedFamily : Icons.filledFamily
    font.pixelSize: size
    Accessible.ignored: true
}
