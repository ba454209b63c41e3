import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// The left column: connection card, service section, the pages, the
// official website when known, and the user.
Rectangle {
    id: sidebar
    required property DesktopHomeScreenState screen

    objectName: "sidebar"
    color: "white"

    // The soft shadow on the right edge.
    Rectangle {
        anchors.left: parent.right
        width: 6
        height: parent.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.08) }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        ConnectionCard {
            screen: sidebar.screen
            Layout.fillWidth: true
        }
        ServiceSection {
            screen: sidebar.screen
            Layout.fillWidth: true
        }
        PageEntry {
            objectName: "pageEntry0"
            Layout.fillWidth: true
            text: "首页"
            marked: sidebar.screen.selectedIndex === 0
            onClicked: sidebar.screen.selectPage(0)
        }
        PageEntry {
            objectName: "pageEntry1"
            Layout.fillWidth: true
            text: "个人信息"
            marked: sidebar.screen.selectedIndex === 1
            onClicked: sidebar.screen.selectPage(1)
        }
        PageEntry {
            objectName: "pageEntry2"
            Layout.fillWidth: true
            text: "检查更新"
            marked: sidebar.screen.selectedIndex === 2
            onClicked: sidebar.screen.selectPage(2)
        }
        PageEntry {
            objectName: "websiteEntry"
            visible: sidebar.screen.officialWebsite !== ""
            Layout.fillWidth: true
            text: "官网"
            onClicked: sidebar.screen.openOfficialWebsite()
        }
        Item { Layout.fillHeight: true }
        UserFooter {
            screen: sidebar.screen
            Layout.fillWidth: true
        }
    }
}
