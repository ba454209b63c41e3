import QtQuick
import QtQuick.Controls
import Lumora

// The eye at the end of a password field: its icon shows whether the
// password is hidden; a press flips it.
ToolButton {
    id: eye
    property bool hidden: true
    signal flip()

    focusPolicy: Qt.StrongFocus
    implicitWidth: 36
    implicitHeight: 36
    contentItem: Icon {
        icon: eye.hidden ? Icons.hidden : Icons.visible
        size: 20
        color: Theme.greyText
    }
    readonly property bool zh: Qt.locale().name.startsWith("zh")
    Accessible.name: eye.hidden ? (zh ? "显示密码" : "Show password")
                                : (zh ? "隐藏密码" : "Hide password")
    Accessible.onPressAction: eye.flip()
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) eye.flip() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) eye.flip() }
    onClicked: eye.flip()
}
