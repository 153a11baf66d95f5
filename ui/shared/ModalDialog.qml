// The base of every modal dialog: a dimmed backdrop over the whole dialog layer and a card
// in the middle with the title, the body (the dialog's children, in a column that scrolls
// when the window is too short) and the buttons (`buttons`, right-aligned, in order).
//
// close(answer) hides the dialog at once and sends finished(answer), once; Escape and a
// tap on the backdrop give close(undefined) (the dismissal, each dialog's cancel answer).
// dialogs::showModal puts the dialog into the layer, waits for `finished` and removes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

FocusScope {
    id: dialog

    property string title: ""
    // The body: items of the dialog, laid out top to bottom.
    default property alias content: body.data
    // The buttons, left to right.
    property alias buttons: buttonRow.data
    // The card: as wide and as high as its content, within these bounds; it never comes
    // closer than `margin` to the layer's sides nor `verticalMargin` to its top and bottom.
    property real maximumWidth: 560
    property real minimumWidth: 280
    property real maximumHeight: Infinity
    property real minimumHeight: 0
    property real margin: 16
    property real verticalMargin: 24
    property real padding: 24
    // Moves the card sideways from the middle (positive: to the right).
    property real cardOffsetX: 0
    property color cardColor: Theme.current.dialog.background
    property real cardRadius: Theme.current.dialog.radius
    property color backdropColor: Qt.rgba(0, 0, 0, 0.54)
    // true: the body scrolls when the card cannot hold it; false: the body is as high as
    // the room the card leaves it (for a body whose items fill the height).
    property bool scrollable: true
    // false: only the dialog's own buttons close it (Escape and the backdrop do nothing).
    property bool dismissible: true
    readonly property Item cardItem: card
    readonly property Item buttonsItem: buttonRow
    readonly property bool closed: internal.closed

    signal finished(var answer)

    function close(answer) {
        if (internal.closed) return
        internal.closed = true
        visible = false
        finished(answer)
    }

    anchors.fill: parent
    focus: true
    Component.onCompleted: forceActiveFocus(Qt.PopupFocusReason)

    Keys.onEscapePressed: (event) => {
        event.accepted = true
        if (dialog.dismissible) dialog.close(undefined)
    }

    QtObject {
        id: internal
        property bool closed: false
    }

    Rectangle {
        id: backdrop
        objectName: "dialogBackdrop"
        anchors.fill: parent
        color: dialog.backdropColor

        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onClicked: (mouse) => {
                if (mouse.button === Qt.LeftButton && dialog.dismissible) dialog.close(undefined)
            }
            onWheel: (wheel) => { wheel.accepted = true }
        }
    }

    Rectangle {
        id: card
        objectName: "dialogCard"
        anchors.centerIn: parent
        anchors.horizontalCenterOffset: dialog.cardOffsetX
        width: Math.max(0, Math.min(Math.max(column.implicitWidth + 2 * dialog.padding, dialog.minimumWidth),
                                    dialog.maximumWidth, dialog.width - 2 * dialog.margin))
        height: Math.max(0, Math.min(Math.max(column.implicitHeight + 2 * dialog.padding, dialog.minimumHeight),
                                     dialog.maximumHeight, dialog.height - 2 * dialog.verticalMargin))
        radius: dialog.cardRadius
        color: dialog.cardColor

        // The card takes every press, so only the backdrop around it dismisses.
        MouseArea {
            anchors.fill: parent
            hoverEnabled: true
            acceptedButtons: Qt.AllButtons
            onWheel: (wheel) => { wheel.accepted = true }
        }

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: dialog.padding
            spacing: 0

            Label {
                id: titleLabel
                objectName: "dialogTitle"
                visible: dialog.title !== ""
                Layout.fillWidth: true
                text: dialog.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.headlineSmall.size
                font.weight: Theme.current.headlineSmall.weight
                color: Theme.current.headlineSmall.color
            }

            Flickable {
                id: scroll
                objectName: "dialogScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.topMargin: titleLabel.visible ? 16 : 0
                Layout.preferredWidth: body.implicitWidth
                Layout.preferredHeight: body.implicitHeight
                contentWidth: width
                contentHeight: body.height
                clip: dialog.scrollable && contentHeight > height
                interactive: dialog.scrollable && contentHeight > height
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar { policy: scroll.interactive ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

                ColumnLayout {
                    id: body
                    objectName: "dialogBody"
                    width: scroll.width
                    height: dialog.scrollable ? implicitHeight : scroll.height
                    spacing: 0
                }
            }

            RowLayout {
                id: buttonRow
                objectName: "dialogButtons"
                visible: children.length > 0
                Layout.alignment: Qt.AlignRight
                Layout.topMargin: 24
                spacing: 8
            }
        }
    }
}
