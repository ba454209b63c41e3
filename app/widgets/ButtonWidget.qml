import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The filled, rounded action button of the account screens. While loading
// it shows a spinner in the text colour instead of its caption, and it
// still reacts: it never disables itself.
AbstractButton {
    id: control

    required property color borderColor
    required property color fillColor
    required property color textColor
    // The caption; `text` is also the accessible name.
    property bool isLoading: false

    readonly property real boxHeight: (Window.window ? Window.window.height : 720)
                                      * Theme.buttonHeightShare

    implicitHeight: boxHeight + 2 * Theme.buttonMargin
    implicitWidth: 200
    topInset: Theme.buttonMargin
    bottomInset: Theme.buttonMargin
    topPadding: Theme.buttonMargin
    bottomPadding: Theme.buttonMargin
    focusPolicy: Qt.StrongFocus

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: control.clicked()
    // Once per press: a held key repeats, a second submit must not.
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) control.clicked() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) control.clicked() }

    background: Rectangle {
        radius: Theme.buttonRadius
        color: control.fillColor
        border.width: control.visualFocus ? 2 : 1
        border.color: control.visualFocus ? Theme.focusRing : control.borderColor
    }

    contentItem: Item {
        BusyIndicator {
            objectName: "spinner"
            anchors.centerIn: parent
            visible: control.isLoading
            running: control.isLoading
            height: parent.height * 0.8
            width: height
            Material.accent: control.textColor
        }
        Text {
            font.family: Theme.fontFamily // a plain Text takes no font from the window
            objectName: "caption"
            anchors.centerIn: parent
            visible: !control.isLoading
            text: control.text
            color: control.textColor
            font.pointSize: Theme.buttonTextSize
            font.weight: Theme.buttonTextWeight
        }
    }
}
