import QtQuick
import QtQuick.Controls
import Lumora

// A tappable text in the accent colour, reachable with Tab.
AbstractButton {
    id: link
    property color color: Theme.accent

    focusPolicy: Qt.StrongFocus
    padding: 2
    contentItem: Label {
        text: link.text
        color: link.color
        font.pixelSize: 14
        font.weight: Font.DemiBold
        font.underline: link.visualFocus
    }
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: link.clicked()
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) link.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) link.clicked() }
}
