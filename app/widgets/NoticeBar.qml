import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumora.Core

// The floating notice at the bottom of the window: the one the queue shows
// now, in its kind's colour, with its action and a dismiss button.
Rectangle {
    id: bar
    visible: Notices.kind !== ""
    implicitHeight: row.implicitHeight + 24
    radius: Theme.noticeRadius
    color: Notices.kind === "error" ? Theme.noticeError
         : Notices.kind === "success" ? Theme.noticeSuccess : Theme.noticeInfo
    opacity: Theme.noticeOpacity

    Accessible.role: Accessible.AlertMessage
    Accessible.name: Notices.text

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 8

        Label {
            objectName: "noticeText"
            Layout.fillWidth: true
            text: Notices.text
            color: Theme.noticeText
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "noticeAction"
            visible: Notices.actionLabel !== ""
            text: Notices.actionLabel
            flat: true
            Material.foreground: Theme.noticeText
            Accessible.name: Notices.actionLabel
            Accessible.onPressAction: Notices.triggerAction()
            onClicked: Notices.triggerAction()
        }
        Button {
            objectName: "noticeDismiss"
            text: "✕"
            flat: true
            Material.foreground: Theme.noticeText
            Accessible.name: qsTr("close")
            Accessible.onPressAction: Notices.dismiss()
            onClicked: Notices.dismiss()
        }
    }
}
