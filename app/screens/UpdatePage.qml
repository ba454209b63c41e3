import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// Page 2: the update check on demand, and the download link once a newer
// version is known.
Item {
    id: page
    required property DesktopHomeScreenState screen
    readonly property string shown: screen.hasUpdate ? "found"
                                  : screen.checkingUpdate ? "checking" : "idle"

    objectName: "updatePage"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 14

        Icon {
            objectName: "updateIcon"
            Layout.alignment: Qt.AlignHCenter
            icon: page.shown === "found" ? Icons.update : Icons.checkCircle
            size: 72
            color: page.shown === "found" ? Theme.accent : Theme.latencyNone
        }
        Label {
            objectName: "updateTitle"
            Layout.alignment: Qt.AlignHCenter
            text: page.shown === "found" ? "发现新版本"
                  : page.shown === "checking" ? "正在检查更新..." : "检查更新"
            color: Theme.darkText
            font.pixelSize: 22
            font.weight: Font.Bold
        }
        Label {
            objectName: "updateLine"
            Layout.maximumWidth: 480
            elide: Text.ElideRight
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
            visible: page.shown !== "checking"
            text: page.shown === "found" ? "最新版本: " + page.screen.latestVersion
                                         : "当前已是最新版本"
            color: Theme.greyText
            font.pixelSize: 14
        }
        BusyIndicator {
            objectName: "updateSpinner"
            Layout.alignment: Qt.AlignHCenter
            visible: page.shown === "checking"
            running: visible
            implicitWidth: 32
            implicitHeight: 32
        }
        Label {
            Layout.alignment: Qt.AlignHCenter
            visible: page.shown === "checking"
            text: "检查中..."
            color: Theme.greyText
            font.pixelSize: 12
        }
        Button {
            id: action
            objectName: "updateButton"
            Layout.alignment: Qt.AlignHCenter
            visible: page.shown !== "checking"
            readonly property bool downloads: page.shown === "found"
            text: downloads ? "下载新版本" : "检查更新"
            focusPolicy: Qt.StrongFocus
            background: Rectangle {
                implicitWidth: 180
                implicitHeight: 44
                radius: 12
                color: Theme.accent
                border.width: action.visualFocus ? 2 : 0
                border.color: Theme.focusRing
            }
            contentItem: RowLayout {
                spacing: 8
                Item { Layout.fillWidth: true }
                Icon {
                    icon: action.downloads ? Icons.download : Icons.refresh
                    size: 20
                    color: "white"
                }
                Label {
                    text: action.text
                    color: "white"
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Item { Layout.fillWidth: true }
            }
            Accessible.name: text
            Accessible.onPressAction: act()
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) act() }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) act() }
            onClicked: act()
            function act() {
                if (downloads)
                    page.screen.openDownloadLink()
                else
                    page.screen.checkForUpdate()
            }
        }
    }
}
