import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora
import Lumora.Core

// The frame of the account screens: an app bar with the back arrow, a
// title and its line, and the screen's content in a centred column that
// scrolls when the window is small.
Page {
    id: page
    property string subtitle
    default property alias content: column.data

    // Taken off the stack: it slides out, and goes after.
    signal takenOff()

    background: Rectangle { color: Theme.scaffoldBackground }

    header: ToolBar {
        background: Rectangle { color: Theme.appBarBackground }
        ToolButton {
            objectName: "backButton"
            focusPolicy: Qt.StrongFocus
            contentItem: Icon { icon: Icons.back; size: 24 }
            Accessible.name: Qt.locale().name.startsWith("zh") ? "返回" : "Back"
            Accessible.onPressAction: Navigator.back()
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) Navigator.back() }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) Navigator.back() }
            onClicked: Navigator.back()
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            id: column
            width: Math.min(420, parent.width - 48)
            x: (parent.width - width) / 2
            spacing: 12
            Item { Layout.preferredHeight: 16 }
            Label {
                objectName: "screenTitle"
                text: page.title
                color: Theme.darkText
                font.pixelSize: 28
                font.weight: Font.Bold
            }
            Label {
                objectName: "screenSubtitle"
                text: page.subtitle
                color: Theme.greyText
                font.pixelSize: 14
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                Layout.bottomMargin: 12
            }
        }
    }
}
