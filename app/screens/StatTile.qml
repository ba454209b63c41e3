import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// A white rounded card: a small grey label over a large bold value.
Rectangle {
    id: tile
    property string label
    property string value
    property color valueColor: Theme.darkText

    implicitHeight: 84
    radius: 14
    color: "white"
    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + value

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 6
        Label {
            text: tile.label
            color: Theme.greyText
            font.pixelSize: 12
        }
        Label {
            objectName: "value"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: tile.value
            color: tile.valueColor
            elide: Text.ElideRight
            font.pixelSize: 20
            font.weight: Font.Bold
        }
    }
}
