import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora
import Lumora.Core

// Signing in with the phone number and the password.
AccountPage {
    id: screen
    objectName: "signInScreen"
    title: qsTrId("welcome_back")
    subtitle: qsTrId("login_to_continue")

    property bool passwordHidden: true
    readonly property bool filled: phone.text !== "" && password.text !== ""

    AccountScreenState { id: account }
    onTakenOff: account.takenOff()

    TextController {
        id: phone
        objectName: "phoneField"
        Layout.fillWidth: true
        hint: qsTrId("phone")
        kind: TextController.Phone
        validator: qsTrId("enter_your_phone_number")
    }
    TextController {
        id: password
        objectName: "passwordField"
        Layout.fillWidth: true
        hint: qsTrId("password")
        obscureText: screen.passwordHidden
        validator: qsTrId("enter_your_password")
        suffixIcon: EyeButton {
            objectName: "passwordEye"
            hidden: screen.passwordHidden
            onFlip: screen.passwordHidden = !screen.passwordHidden
        }
    }
    LinkText {
        objectName: "forgotLink"
        Layout.alignment: Qt.AlignRight
        text: qsTrId("forgot_password?")
        onClicked: Navigator.open("forgot")
    }
    ButtonWidget {
        objectName: "signInButton"
        Layout.fillWidth: true
        text: qsTrId("sign_in")
        fillColor: screen.filled ? "black" : "white"
        borderColor: screen.filled ? "black" : Theme.fieldBorder
        textColor: screen.filled ? "white" : "black"
        isLoading: account.controller.isLoading
        onClicked: {
            const phoneOk = phone.validate()
            const passwordOk = password.validate()
            if (phoneOk && passwordOk)
                account.signIn(phone.text, password.text)
        }
    }
    HorizontalOrLine {
        Layout.fillWidth: true
        label: qsTrId("or_sign_in_with")
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 0
        Label {
            text: qsTrId("dont_have_an_account?")
            color: Theme.greyText
            font.pixelSize: 14
        }
        LinkText {
            objectName: "signUpLink"
            text: " " + qsTrId("sign_up")
            onClicked: Navigator.openWith("signup", { "signup": true, "subscription": false })
        }
    }
}
