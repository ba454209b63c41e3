import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora

// The signed-in user at the foot of the sidebar; signed out, a tap opens
// the sign-in screen.
ItemDelegate {
    id: footer
    required property DesktopHomeScreenState screen
    readonly property bool signedIn: screen.signedIn
    readonly property string name: screen.user.name
    readonly property bool gold: screen.user.planType === "gold"
    readonly property string shownName: signedIn && name !== "" ? name : "未登录"

    objectName: "userFooter"
    implicitHeight: 64
    focusPolicy: signedIn ? Qt.NoFocus : Qt.StrongFocus
    padding: 12
    background: Rectangle {
        radius: 12
        color: Theme.lightGrey
        border.width: footer.visualFocus ? 2 : 0
        border.color: Theme.focusRing
    }
    contentItem: RowLayout {
        spacing: 12
        Rectangle {
            Layout.preferredWidth: 40
            Layout.preferredHeight: 40
            radius: 20
            color: Theme.accent
            Label {
                objectName: "avatarLetter"
                anchors.centerIn: parent
                text: !footer.signedIn ? "?"
                      : footer.name !== "" ? String.fromCodePoint(footer.name.codePointAt(0)).toUpperCase() : "U"
                color: "white"
                font.pixelSize: 18
                font.weight: Font.Bold
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "footerName"
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: footer.shownName
                elide: Text.ElideRight
                maximumLineCount: 1
                color: Theme.darkText
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            Rectangle {
                objectName: "premiumBadge"
                visible: footer.screen.isPremium
                implicitWidth: badgeText.implicitWidth + 12
                implicitHeight: badgeText.implicitHeight + 4
                radius: 6
                color: footer.gold ? Theme.goldBadge : Theme.premiumBadge
                Label {
                    id: badgeText
                    objectName: "badgeText"
                    anchors.centerIn: parent
                    text: footer.gold ? "Gold" : "Premium"
                    color: footer.gold ? Theme.goldBadgeText : Theme.premiumBadgeText
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                }
            }
        }
    }
    Accessible.role: signedIn ? Accessible.StaticText : Accessible.Button
    Accessible.name: shownName
    Accessible.onPressAction: open()
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) open() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) open() }
    onClicked: open()
    function open() {
        if (!signedIn)
            screen.openSignIn()
    }
}
