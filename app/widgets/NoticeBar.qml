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
    Accessible.description: Notices.text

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
            // A backend's words are text, never markup.
            textFormat: Text.PlainText
            color: Theme.noticeText
            wrapMode: Text.Wrap
            // However long the text, the bar and its buttons stay in the
            // window; the whole of it is the accessible description.
            maximumLineCount: 3
            elide: Text.ElideRight
        }
        Button {
            objectName: "noticeAction"
            visible: Notices.actionLabel !== ""
            text: Notices.actionLabel
            flat: true
            Material.foreground: Theme.noticeText
            Accessible.name: Notices.actionLabel
            Accessible.onPressAction: Notices.triggerAction()
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) Notices.triggerAction() }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) Notices.triggerAction() }
            onClicked: Notices.triggerAction()
        }
        Button {
            objectName: "noticeDismiss"
            text: "✕"
            flat: true
            Material.foreground: Theme.noticeText
            Accessible.name: Qt.locale().name.startsWith("zh") ? "关闭" : "Close"
            Accessible.onPressAction: Notices.dismiss()
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) Notices.dismiss() }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) Notices.dismiss() }
            onClicked: Notices.dismiss()
        }
    }
}
