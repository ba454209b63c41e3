import QtQuick
import QtQuick.Controls
import Lumora

// One entry of the sidebar's page list; the marked one in the accent
// colour on its wash.
ItemDelegate {
    id: entry
    property bool marked: false

    implicitHeight: 44
    focusPolicy: Qt.StrongFocus
    leftPadding: 16
    background: Rectangle {
        radius: 10
        color: entry.marked ? Theme.accentWash : "transparent"
        border.width: entry.visualFocus ? 2 : 0
        border.color: Theme.focusRing
        Behavior on color { ColorAnimation { duration: 200 } }
    }
    contentItem: Label {
        text: entry.text
        verticalAlignment: Text.AlignVCenter
        color: entry.marked ? Theme.accent : Theme.greyText
        font.pixelSize: 15
        font.weight: entry.marked ? 600 : 400
    }
    Accessible.role: Accessible.PageTab
    Accessible.name: text
    Accessible.selected: marked
    Accessible.onPressAction: entry.clicked()
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) entry.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) entry.clicked() }
}
