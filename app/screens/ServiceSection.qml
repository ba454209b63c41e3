import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// The privileged service and global mode, under the connection card.
Rectangle {
    id: section
    required property DesktopHomeScreenState screen

    objectName: "serviceSection"
    implicitHeight: rows.implicitHeight + 24
    radius: 12
    color: Theme.lightGrey
    border.color: Theme.border

    ColumnLayout {
        id: rows
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        RowLayout {
            Label {
                text: "Service"
                color: Theme.darkText
                font.pixelSize: 14
                font.weight: Font.Medium
                Layout.fillWidth: true
            }
            Button {
                id: serviceButton
                objectName: "serviceButton"
                readonly property bool uninstalls: section.screen.serviceInstalled
                readonly property color tone: uninstalls ? Theme.danger : Theme.accent
                text: uninstalls ? "卸载" : "安装"
                focusPolicy: Qt.StrongFocus
                topPadding: 4
                bottomPadding: 4
                leftPadding: 12
                rightPadding: 12
                background: Rectangle {
                    radius: 8
                    color: "transparent"
                    border.color: serviceButton.tone
                    border.width: serviceButton.visualFocus ? 2 : 1
                }
                contentItem: Label {
                    text: serviceButton.text
                    color: serviceButton.tone
                    font.pixelSize: 12
                }
                Accessible.name: text
                Accessible.onPressAction: section.screen.toggleService()
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) section.screen.toggleService() }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) section.screen.toggleService() }
                onClicked: section.screen.toggleService()
            }
        }
        RowLayout {
            Label {
                text: "全局模式"
                color: Theme.darkText
                font.pixelSize: 14
                font.weight: Font.Medium
            }
            Label {
                objectName: "serviceHint"
                visible: !section.screen.serviceInstalled
                text: " (需先安装)"
                color: Theme.greyText
                font.pixelSize: 11
            }
            Item { Layout.fillWidth: true }
            Switch {
                id: globalSwitch
                objectName: "globalModeSwitch"
                enabled: section.screen.serviceInstalled
                checked: section.screen.tunMode && section.screen.serviceInstalled
                focusPolicy: Qt.StrongFocus
                Accessible.name: "全局模式"
                Accessible.onToggleAction: flip()
                Accessible.onPressAction: flip()
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) flip() }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) flip() }
                function flip() {
                    if (!enabled)
                        return
                    toggle()
                    toggled()
                }
                // A user's flip asks the engine; the shown state follows
                // the engine's choice at the next rebuild.
                onToggled: section.screen.setTunMode(checked)
                Connections {
                    target: section.screen
                    function onRebuilt() {
                        globalSwitch.checked = Qt.binding(() => section.screen.tunMode
                                                                 && section.screen.serviceInstalled)
                    }
                }
            }
        }
    }
}
