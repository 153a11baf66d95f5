// One row of the ringtone chooser: the radio mark, the label on one line (and a
// subtitle), the listen button (disabled without a preview) and an optional second button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ItemDelegate {
    id: row
    property string label: ""
    property string subtitle: ""
    property bool selected: false
    property bool canPreview: true
    property string extraIcon: ""
    property string extraTooltip: ""
    signal select()
    signal preview()
    signal extra()

    Layout.fillWidth: true
    leftPadding: 8
    rightPadding: 4
    topPadding: 2
    bottomPadding: 2
    focusPolicy: Qt.TabFocus
    background: Rectangle {
        radius: 8
        color: row.hovered || row.visualFocus ? Theme.current.colors.quoteFill : "transparent"
    }
    onClicked: row.select()
    contentItem: RowLayout {
        spacing: 10
        HomeIcon {
            objectName: "ringtoneMark"
            name: row.selected ? "radio_button_checked" : "radio_button_unchecked"
            size: 20
            color: row.selected ? Theme.current.scheme.primary : Theme.current.colors.muted
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Label {
                objectName: "ringtoneLabel"
                Layout.fillWidth: true
                text: row.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyMedium.size
                color: Theme.current.bodyLarge.color
            }
            Label {
                visible: row.subtitle !== ""
                Layout.fillWidth: true
                text: row.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.colors.muted
            }
        }
        ListenButton {
            objectName: "ringtoneListen"
            enabled: row.canPreview
            onClicked: row.preview()
        }
        ListenButton {
            objectName: "ringtoneExtra"
            visible: row.extraIcon !== ""
            iconName: row.extraIcon
            tip: row.extraTooltip
            onClicked: row.extra()
        }
    }
}
