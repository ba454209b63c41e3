import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora
import Lumora.Core

// Signing in: the screen's frame, with a way back to where it was opened
// from (nothing when it is the only screen).
Page {
    objectName: "signInScreen"
    background: Rectangle { color: Theme.scaffoldBackground }

    header: ToolBar {
        background: Rectangle { color: Theme.appBarBackground }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "backButton"
                text: "←"
                Accessible.name: qsTr("back")
                Accessible.onPressAction: Navigator.back()
                onClicked: Navigator.back()
            }
            Label {
                text: "登录"
                color: Theme.appBarTitle
                font.pixelSize: Theme.appBarTitleSize
                font.weight: Theme.appBarTitleWeight
                Layout.fillWidth: true
            }
        }
    }
}
