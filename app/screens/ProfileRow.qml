import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// One row of the profile: an icon, a fixed-width grey label, the value.
RowLayout {
    id: row
    property string icon
    property string label
    property string value

    spacing: 12
    Accessible.role: Accessible.StaticText
    Accessible.name: label + " " + value

    Icon {
        icon: row.icon
        size: 20
        color: Theme.accent
    }
    Label {
        Layout.preferredWidth: 96
        text: row.label
        color: Theme.greyText
        font.pixelSize: 14
    }
    Label {
        objectName: "value"
        Layout.fillWidth: true
        text: row.value
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: Theme.darkText
        font.pixelSize: 14
        font.weight: Font.Medium
    }
}
