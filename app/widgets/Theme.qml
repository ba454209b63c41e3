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

    // The main window.
    readonly property color windowBackground: "#F5F5F5"
    readonly property color accent: "#6C5CE7"
    readonly property color accentWash: Qt.rgba(0x6C / 255, 0x5C / 255, 0xE7 / 255, 0.1)
    readonly property color darkText: "#1A1A2E"
    readonly property color greyText: "#757575"
    readonly property color lightGrey: "#F5F5F7"
    readonly property color border: "#E0E0E0"
    readonly property color danger: "#E53935"
    readonly property color upload: "#1E88E5"
    readonly property color download: "#43A047"
    readonly property color latencyGood: "#43A047"
    readonly property color latencySlow: "#FB8C00"
    readonly property color latencyNone: "#BDBDBD"
    readonly property color goldBadge: "#FFECB3"
    readonly property color goldBadgeText: "#FF8F00"
    readonly property color premiumBadge: "#EDE7F6"
    readonly property color premiumBadgeText: "#673AB7"
    // Connection gradients, top left to bottom right.
    readonly property var globalGradient: ["#00BCD4", "#0097A7"]
    readonly property var connectedGradient: ["#00B894", "#00A381"]
    readonly property var connectingGradient: ["#FFA726", "#FB8C00"]
    readonly property var idleGradient: ["#6C5CE7", "#4834D4"]
    readonly property string monospaceFamily: "monospace"
}
