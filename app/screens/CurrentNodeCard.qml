import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// The node in use: a dot that is green once a latency was measured, the
// place, and the latency in milliseconds (orange from 200 on).
Rectangle {
    id: card
    property string name
    property int latency: -1

    objectName: "currentNodeCard"
    implicitHeight: 72
    radius: 14
    color: "white"
    Accessible.role: Accessible.StaticText
    Accessible.name: "当前节点 " + name + (latency > 0 ? " " + latency + "ms" : "")

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 12
        Rectangle {
            objectName: "latencyDot"
            Layout.preferredWidth: 10
            Layout.preferredHeight: 10
            radius: 5
            color: card.latency >= 1 ? Theme.latencyGood : Theme.latencyNone
        }
        Label {
            text: "当前节点"
            color: Theme.greyText
            font.pixelSize: 13
        }
        Label {
            objectName: "nodeName"
            textFormat: Text.PlainText
            Layout.fillWidth: true
            text: card.name
            elide: Text.ElideRight
            color: Theme.darkText
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
        Label {
            objectName: "latencyText"
            visible: card.latency > 0
            text: card.latency + "ms"
            color: card.latency >= 200 ? Theme.latencySlow : Theme.latencyGood
            font.family: Theme.monospaceFamily
            font.pixelSize: 14
        }
    }
}
