pragma Singleton
import QtQuick

// The fixed colours, sizes and fonts of the views, each named once.
QtObject {
    readonly property color scaffoldBackground: "#F5F5F7"
    readonly property color primary: "black"
    readonly property color appBarBackground: "#F5F5F7"
    readonly property color appBarTitle: "black"
    readonly property int appBarTitleSize: 20
    readonly property int appBarTitleWeight: Font.Bold

    // Its Chinese texts fall back to the system's CJK font.
    readonly property string fontFamily: "Poppins"

    // Form widgets.
    readonly property real buttonHeightShare: 0.065 // of the window's height
    readonly property int buttonRadius: 12
    readonly property int buttonMargin: 10
    readonly property int buttonTextSize: 16
    readonly property int buttonTextWeight: Font.DemiBold
    readonly property color fieldBackground: "white"
    readonly property color fieldBorder: "#E0E0E0" // grey 300
    readonly property color fieldHint: "#BDBDBD"   // grey 400
    readonly property color fieldText: "black"
    readonly property color fieldError: "#D32F2F"
    readonly property int fieldRadius: 12
    readonly property int fieldPadding: 16
    readonly property int fieldTextSize: 14
    readonly property int fieldTextWeight: Font.Medium
    readonly property color orLine: "#797C7B"
    readonly property int orLineTextSize: 16
    readonly property color focusRing: "#2962FF"

    // Notices: white text on these, at 90 % opacity.
    readonly property color noticeText: "white"
    readonly property color noticeInfo: "#424242"
    readonly property color noticeError: "#FF5252"
    readonly property color noticeSuccess: "#4CAF50"
    readonly property real noticeOpacity: 0.9
    readonly property int noticeRadius: 4
}
