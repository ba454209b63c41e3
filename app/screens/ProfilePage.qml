import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Lumora

// Page 1: the stored account and the sign-in or sign-out button. The only
// part of the main window that follows the language (its title stays
// Chinese).
Item {
    id: page
    required property DesktopHomeScreenState screen
    readonly property bool zh: Qt.locale().name.startsWith("zh")
    readonly property var user: screen.user
    readonly property bool signedIn: screen.signedIn

    function t(chinese, english) { return zh ? chinese : english }

    objectName: "profilePage"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 16

        Label {
            text: "个人信息"
            color: Theme.darkText
            font.pixelSize: 24
            font.weight: Font.Bold
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: rows.implicitHeight + 32
            radius: 14
            color: "white"
            ColumnLayout {
                id: rows
                anchors.fill: parent
                anchors.margins: 16
                spacing: 14
                ProfileRow {
                    objectName: "profileRow_name"
                    icon: Icons.person
                    label: page.t("昵称", "Name")
                    value: !page.signedIn ? page.t("点击登录", "Not logged in")
                           : page.user.name !== "" ? page.user.name : "-"
                }
                ProfileRow {
                    objectName: "profileRow_id"
                    icon: Icons.fingerprint
                    label: "User ID"
                    value: page.user.id
                }
                ProfileRow {
                    objectName: "profileRow_email"
                    icon: Icons.mail
                    label: page.t("邮箱", "Email")
                    value: page.user.email !== "" ? page.user.email : "-"
                }
                ProfileRow {
                    objectName: "profileRow_level"
                    icon: Icons.star
                    label: page.t("会员等级", "Level")
                    value: page.user.planType === "gold" ? page.t("黄金会员", "Gold")
                           : page.user.planType === "premium" ? page.t("高级会员", "Premium")
                           : page.t("免费用户", "Free")
                }
                ProfileRow {
                    objectName: "profileRow_expiry"
                    icon: Icons.calendar
                    label: page.t("到期日期", "Expiry")
                    value: page.user.expireDate !== "" ? page.user.expireDate : "-"
                }
            }
        }
        Button {
            id: accountButton
            objectName: "accountButton"
            Layout.fillWidth: true
            implicitHeight: 48
            text: page.signedIn ? page.t("退出登录", "Logout") : page.t("登录", "Sign In")
            focusPolicy: Qt.StrongFocus
            background: Rectangle {
                radius: 12
                color: page.signedIn ? "transparent" : Theme.accent
                border.color: accountButton.visualFocus ? Theme.focusRing
                              : page.signedIn ? Theme.danger : Theme.accent
                border.width: accountButton.visualFocus ? 2 : 1
            }
            contentItem: RowLayout {
                spacing: 8
                Item { Layout.fillWidth: true }
                Icon {
                    icon: page.signedIn ? Icons.logout : Icons.login
                    size: 20
                    color: page.signedIn ? Theme.danger : "white"
                }
                Label {
                    text: accountButton.text
                    color: page.signedIn ? Theme.danger : "white"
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
                if (page.signedIn)
                    signOutDialog.open()
                else
                    page.screen.openSignIn()
            }
        }
        Item { Layout.fillHeight: true }
    }

    Dialog {
        id: signOutDialog
        objectName: "signOutDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        // The keyboard goes to the dialog: Escape closes it, Enter confirms.
        focus: true
        onOpened: signOutConfirm.forceActiveFocus(Qt.PopupFocusReason)
        width: 360
        padding: 24
        title: page.t("退出登录", "Logout")
        background: Rectangle {
            radius: 12
            color: "white"
        }
        header: Label {
            text: signOutDialog.title
            padding: 24
            bottomPadding: 0
            color: Theme.darkText
            font.pixelSize: 18
            font.weight: Font.Bold
        }
        Label {
            objectName: "signOutQuestion"
            text: page.t("确定要退出登录吗？", "Sure to logout?")
        }
        footer: DialogButtonBox {
            background: null
            Button {
                objectName: "signOutCancel"
                text: page.t("取消", "Cancel")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                Accessible.name: text
                Accessible.onPressAction: signOutDialog.reject()
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) signOutDialog.reject() }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) signOutDialog.reject() }
            }
            Button {
                id: signOutConfirm
                objectName: "signOutConfirm"
                text: "OK"
                flat: true
                Material.foreground: Theme.danger
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                Accessible.name: text
                Accessible.onPressAction: signOutDialog.accept()
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) signOutDialog.accept() }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) signOutDialog.accept() }
            }
        }
        onAccepted: page.screen.signOut()
    }
}
