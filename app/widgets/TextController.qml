import QtQuick
import QtQuick.Controls

// The boxed single-line input field of the account screens. With a
// `validator` message, validate() fails on an empty field (and only then).
FocusScope {
    id: control

    enum Kind { Phone, Email, Name, VisiblePassword, Plain }

    required property string hint
    property int kind: TextController.Plain
    property alias text: field.text
    property bool obscureText: false
    // An optional item at the end of the field (an eye button, say).
    property Item suffixIcon: null
    // The message when the field is empty; empty means no validation.
    property string validator: ""
    // The message of the last validate(), empty when it passed; kept up to
    // date with the text after the first.
    readonly property string error: _error
    property string _error: ""
    property bool _validated: false

    // After every edit, with the new text.
    signal edited(string text)

    function validate() {
        _validated = true
        _error = validator !== "" && field.text.length === 0 ? validator : ""
        return _error === ""
    }

    implicitWidth: 320
    implicitHeight: box.height + (errorText.visible ? errorText.implicitHeight + 4 : 0)
    // The text field itself is the Tab stop: a scope reached by Tab would
    // hand the focus to whichever of its items had it last (the eye).
    activeFocusOnTab: false

    Rectangle {
        // The soft shadow below the box.
        x: box.x + 1
        y: box.y + 2
        width: box.width - 2
        height: box.height
        radius: Theme.fieldRadius
        color: "black"
        opacity: 0.06
    }

    Rectangle {
        id: box
        width: parent.width
        height: field.implicitHeight
        radius: Theme.fieldRadius
        color: Theme.fieldBackground
        border.width: 1
        border.color: field.activeFocus ? Theme.focusRing : Theme.fieldBorder

        TextField {
            id: field
            objectName: "field"
            anchors.left: parent.left
            anchors.right: suffix.left
            anchors.verticalCenter: parent.verticalCenter
            focus: true
            activeFocusOnTab: true
            leftPadding: Theme.fieldPadding
            rightPadding: Theme.fieldPadding
            topPadding: Theme.fieldPadding
            bottomPadding: Theme.fieldPadding
            verticalAlignment: TextInput.AlignVCenter
            background: null
            placeholderText: control.hint
            placeholderTextColor: Theme.fieldHint
            color: Theme.fieldText
            font.pointSize: Theme.fieldTextSize
            font.weight: Theme.fieldTextWeight
            echoMode: control.obscureText ? TextInput.Password : TextInput.Normal
            inputMethodHints: control.kind === TextController.Phone ? Qt.ImhDialableCharactersOnly
                            : control.kind === TextController.Email ? Qt.ImhEmailCharactersOnly
                            : control.kind === TextController.VisiblePassword
                              ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                            : Qt.ImhNone
            Accessible.name: control.hint
            Accessible.description: control.error
            onTextEdited: control.edited(text)
            // Once validated, the message follows the text: gone once
            // something is typed, back when it is emptied again.
            onTextChanged: if (control._validated) control.validate()
        }

        Item {
            id: suffix
            anchors.right: parent.right
            anchors.rightMargin: control.suffixIcon ? 8 : 0
            anchors.verticalCenter: parent.verticalCenter
            width: control.suffixIcon ? control.suffixIcon.implicitWidth : 0
            height: control.suffixIcon ? control.suffixIcon.implicitHeight : 0
            children: control.suffixIcon ? [control.suffixIcon] : []
        }
    }

    Text {
        font.family: Theme.fontFamily // a plain Text takes no font from the window
        id: errorText
        objectName: "error"
        anchors.top: box.bottom
        anchors.topMargin: 4
        anchors.left: parent.left
        anchors.leftMargin: Theme.fieldPadding
        visible: control.error !== ""
        text: control.error
        color: Theme.fieldError
        font.pointSize: 12
    }
}
