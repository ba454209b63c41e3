import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// The sidebar's connection card: the state in colour, icon and words, the
// one button, and while connected the timer and the speeds.
GradientBox {
    id: card
    required property DesktopHomeScreenState screen
    readonly property HomeController home: screen?.home ?? null
    readonly property string vpnState: home?.vpnState ?? "disconnected"
    readonly property string shown: vpnState === "connected" || vpnState === "disconnected"
                                    ? vpnState : "connecting"
    readonly property bool global: screen?.tunMode ?? false
    readonly property var colours: shown === "connected"
                                   ? (global ? Theme.globalGradient : Theme.connectedGradient)
                                   : shown === "connecting" ? Theme.connectingGradient
                                   : Theme.idleGradient

    objectName: "connectionCard"
    startColor: colours[0]
    endColor: colours[1]
    implicitHeight: column.implicitHeight + 40

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Icon {
            objectName: "cardIcon"
            Layout.alignment: Qt.AlignHCenter
            icon: card.shown !== "connected" ? Icons.power
                  : card.global ? Icons.rocket : Icons.shield
            size: 44
            color: "white"
        }
        Label {
            objectName: "cardStatus"
            Layout.alignment: Qt.AlignHCenter
            text: card.shown === "connected" ? "已连接"
                  : card.shown === "connecting" ? "连接中..." : "未连接"
            color: "white"
            font.pixelSize: 18
            font.weight: Font.DemiBold
        }
        Button {
            id: button
            objectName: "connectButton"
            Layout.fillWidth: true
            readonly property bool disconnects: card.shown === "connected"
            text: disconnects ? "断开连接" : "一键连接"
            focusPolicy: Qt.StrongFocus
            background: Rectangle {
                radius: 10
                color: "white"
                border.width: button.visualFocus ? 2 : 0
                border.color: Theme.focusRing
            }
            contentItem: Label {
                text: button.text
                horizontalAlignment: Text.AlignHCenter
                color: button.disconnects ? Theme.danger : Theme.accent
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
            Accessible.name: text
            Accessible.onPressAction: card.screen.pressConnect()
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) card.screen.pressConnect() }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) card.screen.pressConnect() }
            onClicked: card.screen.pressConnect()
        }
        Label {
            objectName: "cardTimer"
            visible: card.shown === "connected"
            Layout.alignment: Qt.AlignHCenter
            text: Formats.duration(card.home?.connectionSeconds ?? 0)
            color: "white"
            font.family: Theme.monospaceFamily
            font.pixelSize: 20
        }
        Label {
            objectName: "cardSpeeds"
            visible: card.shown === "connected"
            Layout.alignment: Qt.AlignHCenter
            text: "↓ " + Formats.speed(card.home?.downloadSpeed ?? 0)
                  + "  ↑ " + Formats.speed(card.home?.uploadSpeed ?? 0)
            color: "white"
            font.pixelSize: 12
        }
    }
}
