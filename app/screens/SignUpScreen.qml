import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora
import Lumora.Core

// A new account: name, phone, e-mail, the password twice and an optional
// refer code. Route arguments: `signup` (a new user: every field empty)
// and `subscription` (opened on the way to a plan).
AccountPage {
    id: screen
    objectName: "signUpScreen"
    title: qsTrId("register")
    subtitle: qsTrId("register_to_continue")

    property bool signup: true
    property bool subscription: false
    property bool passwordHidden: true
    property bool confirmationHidden: true
    readonly property bool filled: name.text !== "" && phone.text !== "" && email.text !== ""
                                   && password.text !== "" && confirmation.text !== ""

    AccountScreenState { id: account }
    onTakenOff: account.takenOff()

    Component.onCompleted: {
        if (!signup) {
            name.text = account.storedName
            phone.text = account.storedPhone
        }
    }

    TextController {
        id: name
        objectName: "nameField"
        Layout.fillWidth: true
        hint: qsTrId("name")
        kind: TextController.Name
        validator: qsTrId("enter_your_name")
    }
    TextController {
        id: phone
        objectName: "phoneField"
        Layout.fillWidth: true
        hint: qsTrId("phone")
        kind: TextController.Phone
        validator: qsTrId("enter_your_phone_number")
    }
    TextController {
        id: email
        objectName: "emailField"
        Layout.fillWidth: true
        hint: qsTrId("email")
        kind: TextController.Email
        validator: qsTrId("enter_your_valid_email")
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
    TextController {
        id: confirmation
        objectName: "confirmationField"
        Layout.fillWidth: true
        hint: qsTrId("confirm_password")
        obscureText: screen.confirmationHidden
        validator: qsTrId("enter_confirm_password")
        suffixIcon: EyeButton {
            objectName: "confirmationEye"
            hidden: screen.confirmationHidden
            onFlip: screen.confirmationHidden = !screen.confirmationHidden
        }
    }
    TextController {
        id: referCode
        objectName: "referCodeField"
        Layout.fillWidth: true
        hint: qsTrId("refer_code") + "(选填)"
    }
    ButtonWidget {
        objectName: "registerButton"
        Layout.fillWidth: true
        text: qsTrId("register")
        fillColor: screen.filled ? "black" : "white"
        borderColor: screen.filled ? "black" : Theme.fieldBorder
        textColor: screen.filled ? "white" : "black"
        isLoading: account.controller.isLoading
        onClicked: {
            const fields = [name, phone, email, password, confirmation]
            const passed = fields.map(field => field.validate()).every(ok => ok)
            if (passed)
                account.signUp(name.text, phone.text, email.text, password.text,
                               confirmation.text, referCode.text)
        }
    }
    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 0
        Label {
            text: qsTrId("already_have_an_account? ")
            color: Theme.greyText
            font.pixelSize: 14
        }
        LinkText {
            objectName: "signInLink"
            text: qsTrId("login")
            onClicked: {
                if (screen.subscription)
                    Navigator.open("signin")
                else
                    Navigator.back()
            }
        }
    }
}
