import QtQuick

// A thin rule with a caption in its middle ("or sign in with").
Item {
    id: control

    required property string label

    implicitWidth: 320
    implicitHeight: caption.implicitHeight

    Rectangle {
        objectName: "leftLine"
        anchors.left: parent.left
        anchors.leftMargin: 10
        anchors.right: caption.left
        anchors.rightMargin: 15
        anchors.verticalCenter: parent.verticalCenter
        height: 1
        color: Theme.orLine
    }
    Text {
        font.family: Theme.fontFamily // a plain Text takes no font from the window
        id: caption
        objectName: "label"
        anchors.centerIn: parent
        text: control.label
        color: Theme.orLine
        font.pointSize: Theme.orLineTextSize
    }
    Rectangle {
        objectName: "rightLine"
        anchors.left: caption.right
        anchors.leftMargin: 15
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        height: 1
        color: Theme.orLine
    }
}
