import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// Page 0: the banner, the live figures, the node in use and the account's
// totals.
ScrollView {
    id: page
    required property DesktopHomeScreenState screen
    readonly property HomeController home: screen?.home ?? null
    readonly property bool connected: home?.vpnState === "connected"
    readonly property bool global: screen?.tunMode ?? false

    objectName: "homePage"
    contentWidth: availableWidth

    ColumnLayout {
        width: page.availableWidth
        spacing: 16

        GradientBox {
            objectName: "banner"
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            implicitHeight: 120
            readonly property var colours: !page.connected ? Theme.idleGradient
                                           : page.global ? Theme.globalGradient
                                           : Theme.connectedGradient
            startColor: colours[0]
            endColor: colours[1]
            RowLayout {
                anchors.fill: parent
                anchors.margins: 24
                spacing: 20
                Icon {
                    objectName: "bannerIcon"
                    icon: page.connected && page.global ? Icons.rocket : Icons.shield
                    outlined: !page.connected
                    size: 56
                    color: "white"
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Label {
                        Layout.fillWidth: true
                        objectName: "bannerTitle"
                        text: page.connected ? "已连接" : "未连接"
                        color: "white"
                        font.pixelSize: 24
                        font.weight: Font.Bold
                    }
                    Label {
                        Layout.fillWidth: true
                        objectName: "bannerLine"
                        text: page.connected ? "Kestrix正在保护您的网络"
                                             : "点击左侧连接按钮开始连接"
                        color: "white"
                        font.pixelSize: 14
                    }
                }
            }
        }

        GridLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            columns: 3
            columnSpacing: 16
            rowSpacing: 16
            StatTile {
                objectName: "ipTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "当前 IP"
                value: page.connected && page.home?.connectedServerIp !== ""
                       ? page.home?.connectedServerIp : "—"
            }
            StatTile {
                objectName: "uploadSpeedTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "上传速度"
                value: Formats.speed(page.home?.uploadSpeed ?? 0)
                valueColor: Theme.upload
            }
            StatTile {
                objectName: "downloadSpeedTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "下载速度"
                value: Formats.speed(page.home?.downloadSpeed ?? 0)
                valueColor: Theme.download
            }
            StatTile {
                objectName: "sessionUploadTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "会话上传"
                value: Formats.bytes(page.home?.sessionUpload ?? 0)
            }
            StatTile {
                objectName: "sessionDownloadTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "会话下载"
                value: Formats.bytes(page.home?.sessionDownload ?? 0)
            }
            StatTile {
                objectName: "durationTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "连接时长"
                value: Formats.duration(page.home?.connectionSeconds ?? 0)
            }
        }

        CurrentNodeCard {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            name: Formats.nodeName(page.home?.selectedVpn.countryNames ?? "")
            latency: page.home?.selectedVpn.ping ?? -1
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            spacing: 16
            StatTile {
                objectName: "totalUsageTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "累计用量"
                value: Formats.bytes(page.screen.totalDataUsage)
            }
            StatTile {
                objectName: "totalTimeTile"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                label: "累计时长"
                value: Formats.duration(page.screen.totalConnectionTime)
            }
        }
    }
}
