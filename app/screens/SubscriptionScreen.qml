import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Lumora
import Lumora.Core

// The plan purchase: type tabs, what the type gives, its plans, continue;
// and the active plan when the account has one.
Page {
    id: screen
    objectName: "subscriptionScreen"
    background: Rectangle { color: Theme.scaffoldBackground }

    SubscriptionScreenState {
        id: plans
        onNoticeRequested: (text) => {
            noticeText.text = text
            notice.open()
        }
    }
    StackView.onDeactivating: plans.leave()

    header: ToolBar {
        background: Rectangle { color: Theme.appBarBackground }
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "backButton"
                focusPolicy: Qt.StrongFocus
                contentItem: Icon { icon: Icons.back; size: 24 }
                Accessible.name: Qt.locale().name.startsWith("zh") ? "返回" : "Back"
                Accessible.onPressAction: Navigator.back()
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) Navigator.back() }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) Navigator.back() }
                onClicked: Navigator.back()
            }
            Label {
                text: "会员购买"
                color: Theme.appBarTitle
                font.pixelSize: Theme.appBarTitleSize
                font.weight: Theme.appBarTitleWeight
                Layout.fillWidth: true
            }
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(560, parent.width - 48)
            x: (parent.width - width) / 2
            spacing: 16
            Item { Layout.preferredHeight: 8 }

            BusyIndicator {
                objectName: "plansSpinner"
                Layout.alignment: Qt.AlignHCenter
                visible: plans.loading
                running: visible
            }
            Label {
                objectName: "noPlans"
                Layout.fillWidth: true
                visible: !plans.loading && !plans.hasPlans
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: qsTrId("subscription_des")
                color: Theme.greyText
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: !plans.loading && plans.hasPlans
                spacing: 16

                RowLayout {
                    objectName: "typeTabs"
                    visible: plans.types.length > 1
                    Layout.fillWidth: true
                    spacing: 12
                    Repeater {
                        model: plans.types
                        AbstractButton {
                            id: tab
                            required property string modelData
                            readonly property bool chosen: plans.chosenType === modelData
                            objectName: "typeTab_" + modelData
                            Layout.fillWidth: true
                            implicitHeight: 44
                            text: plans.typeLabel(modelData)
                            focusPolicy: Qt.StrongFocus
                            background: Rectangle {
                                radius: 12
                                color: tab.chosen ? "black" : "transparent"
                                border.color: tab.visualFocus ? Theme.focusRing : Theme.border
                                border.width: tab.visualFocus ? 2 : 1
                            }
                            contentItem: Label {
                                text: tab.text
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                color: tab.chosen ? "white" : "#424242"
                                font.weight: Font.DemiBold
                            }
                            Accessible.role: Accessible.PageTab
                            Accessible.name: text
                            Accessible.onPressAction: plans.chooseType(modelData)
                            Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) plans.chooseType(modelData) }
                            Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) plans.chooseType(modelData) }
                            onClicked: plans.chooseType(modelData)
                        }
                    }
                }

                RowLayout {
                    id: features
                    objectName: "features"
                    Layout.fillWidth: true
                    spacing: 12
                    readonly property bool gold: plans.chosenType === "gold"
                    readonly property color tone: gold ? "#FFB300" : "#5E35B1"
                    Repeater {
                        model: features.gold
                               ? [["手机、电脑", "双端支持"], ["1台", "同时在线"], ["流畅", "音频图片"], ["FHD", "高清视频"]]
                               : [["手机、电脑", "双端支持"], ["2台", "同时在线"], ["极速", "音频图片"], ["QHD", "高清视频"]]
                        Rectangle {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            implicitHeight: 96
                            radius: 12
                            color: "white"
                            Accessible.role: Accessible.StaticText
                            Accessible.name: modelData[0] + " " + modelData[1]
                            ColumnLayout {
                                anchors.centerIn: parent
                                spacing: 4
                                Icon {
                                    Layout.alignment: Qt.AlignHCenter
                                    icon: [Icons.fingerprint,
                                           features.gold ? Icons.person : Icons.star,
                                           Icons.refresh, Icons.checkCircle][index]
                                    size: 26
                                    color: features.tone
                                }
                                Label {
                                    Layout.alignment: Qt.AlignHCenter
                                    horizontalAlignment: Text.AlignHCenter
                                    text: modelData[0] + "\n" + modelData[1]
                                    color: Theme.darkText
                                    font.pixelSize: 12
                                }
                            }
                        }
                    }
                }

                Repeater {
                    model: plans.shownPlans
                    AbstractButton {
                        id: tile
                        required property var modelData
                        readonly property bool chosen: plans.chosenPlanId === modelData.id
                        objectName: "planTile_" + modelData.id
                        Layout.fillWidth: true
                        implicitHeight: 72
                        focusPolicy: Qt.StrongFocus
                        text: modelData.label
                        background: Rectangle {
                            radius: 14
                            color: tile.chosen ? "black" : "white"
                            border.color: tile.visualFocus ? Theme.focusRing : "#EEEEEE"
                            border.width: tile.visualFocus ? 2 : 1
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            ColumnLayout {
                                Layout.fillWidth: true
                                Layout.leftMargin: 16
                                spacing: 2
                                Label {
                                    objectName: "planLabel"
                                    text: tile.modelData.label
                                    // The backend's words are text, never markup.
                                    textFormat: Text.PlainText
                                    color: tile.chosen ? "white" : Theme.darkText
                                    font.pixelSize: 16
                                    font.weight: Font.Bold
                                }
                                Label {
                                    visible: tile.modelData.bonus !== ""
                                    Layout.fillWidth: true
                                    objectName: "planBonus"
                                    text: tile.modelData.bonus
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                    color: tile.chosen ? "white" : Theme.greyText
                                    font.pixelSize: 12
                                }
                            }
                            Item { Layout.fillWidth: true }
                            ColumnLayout {
                                Layout.rightMargin: 16
                                spacing: 2
                                Label {
                                    Layout.alignment: Qt.AlignRight
                                    text: tile.modelData.price
                                    textFormat: Text.PlainText
                                    color: tile.chosen ? "white" : Theme.darkText
                                    font.pixelSize: 20
                                    font.weight: Font.Bold
                                }
                                Label {
                                    Layout.alignment: Qt.AlignRight
                                    visible: tile.modelData.struckPrice !== ""
                                    text: tile.modelData.struckPrice
                                    textFormat: Text.PlainText
                                    font.strikeout: true
                                    color: tile.chosen ? "#BDBDBD" : Theme.greyText
                                    font.pixelSize: 12
                                }
                            }
                        }
                        Accessible.role: Accessible.RadioButton
                        Accessible.name: modelData.label + " " + modelData.price
                        Accessible.checked: chosen
                        Accessible.onPressAction: plans.choosePlan(modelData.id)
                        Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) plans.choosePlan(modelData.id) }
                        Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) plans.choosePlan(modelData.id) }
                        onClicked: plans.choosePlan(modelData.id)
                    }
                }

                ButtonWidget {
                    objectName: "continueButton"
                    Layout.fillWidth: true
                    text: qsTrId("continue")
                    fillColor: plans.chosenPlanId >= 0 ? "black" : "#EEEEEE"
                    borderColor: plans.chosenPlanId >= 0 ? "black" : "#EEEEEE"
                    textColor: plans.chosenPlanId >= 0 ? "white" : "#616161"
                    onClicked: plans.pressContinue()
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: qsTrId("subscription_refresh_hint")
                    color: Theme.greyText
                    font.pixelSize: 12
                }
            }

            Rectangle {
                objectName: "activePlan"
                visible: plans.isPremium
                Layout.fillWidth: true
                implicitHeight: activeRows.implicitHeight + 32
                radius: 14
                color: "#E8F5E9"
                border.color: "#66BB6A"
                ColumnLayout {
                    id: activeRows
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 6
                    Label {
                        text: qsTrId("subscription_active")
                        color: "#2E7D32"
                        font.weight: Font.Bold
                    }
                    Label {
                        objectName: "currentPlanLine"
                        visible: plans.currentPlanLabel !== ""
                        text: qsTrId("current_plan") + ": " + plans.currentPlanLabel
                        color: "#2E7D32"
                    }
                    Label {
                        objectName: "expiryLine"
                        text: qsTrId("expiry_date") + ": " + plans.expiryText
                        textFormat: Text.PlainText
                        color: "#2E7D32"
                    }
                }
            }
            Item { Layout.preferredHeight: 16 }
        }
    }

    Dialog {
        id: notice
        objectName: "planNotice"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        width: 420
        padding: 24
        background: Rectangle { radius: 12; color: "white" }
        property bool answered: false
        focus: true
        // The keyboard goes to the one button, so Return answers the notice.
        onOpened: { answered = false; noticeOk.forceActiveFocus(Qt.TabFocusReason) }
        Label {
            id: noticeText
            objectName: "planNoticeText"
            width: parent.width
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
        }
        footer: DialogButtonBox {
            background: null
            alignment: Qt.AlignHCenter
            Button {
                id: noticeOk
                objectName: "planNoticeOk"
                text: qsTrId("ok")
                flat: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
                Accessible.name: text
                Accessible.onPressAction: notice.accept()
                Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) notice.accept() }
                Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) notice.accept() }
            }
        }
        onAccepted: { answered = true; plans.closeNotice(true) }
        onClosed: if (!answered && plans) plans.closeNotice(false)
    }
}
