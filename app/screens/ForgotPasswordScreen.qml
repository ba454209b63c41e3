import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora
import Lumora.Core

// A new password with a code sent to the account's e-mail address. The
// countdown and the two hidden flags live in the account controller, so
// they outlast the screen.
AccountPage {
    id: screen
    objectName: "forgotPasswordScreen"
    title: qsTrId("forgot_password")
    subtitle: qsTrId("forgot_password_des")

    readonly property AuthController controller: account.controller
    readonly property bool filled: email.text !== "" && newPassword.text !== ""
                                   && confirmation.text !== ""

    AccountScreenState { id: account }
    StackView.onActivating: account.enter()
    StackView.onDeactivating: account.leave()

    TextController {
        id: email
        objectName: "emailField"
        Layout.fillWidth: true
        hint: qsTrId("email")
        kind: TextController.Email
        validator: qsTrId("enter_your_valid_email")
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        TextController {
            id: code
            objectName: "codeField"
            Layout.fillWidth: true
            hint: qsTrId("otp")
            kind: TextController.Phone
            validator: qsTrId("enter_your_otp")
        }
        Button {
            id: sendCode
            objectName: "sendCodeButton"
            visible: !(screen.controller?.codeSent ?? false)
            text: qsTrId("send_otp")
            focusPolicy: Qt.StrongFocus
            background: Rectangle {
                implicitWidth: 120
                implicitHeight: 48
                radius: 12
                color: "black"
                border.width: sendCode.visualFocus ? 2 : 0
                border.color: Theme.focusRing
            }
            contentItem: Label {
                text: sendCode.text
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: 14
                font.weight: Font.DemiBold
            }
            Accessible.name: text
            Accessible.onPressAction: account.requestCode(email.text)
            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) account.requestCode(email.text) }
            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) account.requestCode(email.text) }
            onClicked: account.requestCode(email.text)
        }
        Label {
            objectName: "countdown"
            visible: screen.controller?.codeSent ?? false
            Layout.preferredWidth: 120
            horizontalAlignment: Text.AlignHCenter
            text: "00:" + (screen.controller?.countdown ?? 0)
            color: Theme.darkText
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
    }
    TextController {
        id: newPassword
        objectName: "newPasswordField"
        Layout.fillWidth: true
        hint: qsTrId("new_password")
        obscureText: screen.controller?.newPasswordHidden ?? true
        validator: qsTrId("enter_your_password")
        suffixIcon: EyeButton {
            objectName: "newPasswordEye"
            hidden: screen.controller?.newPasswordHidden ?? true
            onFlip: screen.controller.flipNewPasswordHidden()
        }
    }
    TextController {
        id: confirmation
        objectName: "confirmationField"
        Layout.fillWidth: true
        hint: qsTrId("confirm_password")
        obscureText: screen.controller?.confirmationHidden ?? true
        validator: qsTrId("enter_your_password")
        suffixIcon: EyeButton {
            objectName: "confirmationEye"
            hidden: screen.controller?.confirmationHidden ?? true
            onFlip: screen.controller.flipConfirmationHidden()
        }
    }
    ButtonWidget {
        objectName: "changeButton"
        Layout.fillWidth: true
        text: "Change"
        fillColor: screen.filled ? "black" : "white"
        borderColor: screen.filled ? "black" : Theme.fieldBorder
        textColor: screen.filled ? "white" : "black"
        isLoading: screen.controller?.isLoading ?? false
        onClicked: {
            const fields = [email, code, newPassword, confirmation]
            const passed = fields.map(field => field.validate()).every(ok => ok)
            if (passed)
                account.resetPassword(email.text, code.text, newPassword.text, confirmation.text)
        }
    }
}
