// The collapsible technical-details block with its copy button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: block
    property string details: ""
    property bool expanded: false

    spacing: 0

    TechnicalDetailsModel {
        id: model
        details: block.details
        view: block
    }

    AbstractButton {
        id: header
        objectName: "technicalDetailsHeader"
        Layout.fillWidth: true
        padding: 0
        leftPadding: 0
        rightPadding: 0
        topPadding: 6
        bottomPadding: 6
        hoverEnabled: true
        onClicked: block.expanded = !block.expanded
        background: Rectangle { color: header.hovered ? Theme.current.colors.quoteFill : "transparent" }
        contentItem: RowLayout {
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: model.header
                textFormat: Text.PlainText
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.scheme.onSurfaceVariant
            }
            Label {
                text: block.expanded ? "expand_less" : "expand_more"
                font.family: "Material Icons"
                font.pixelSize: 20
                color: Theme.current.scheme.onSurfaceVariant
            }
        }
    }

    TextEdit {
        objectName: "technicalDetailsText"
        visible: block.expanded
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.PlainText
        text: model.details
        font.family: Theme.current.fontFamily
        font.pixelSize: model.detailsFontSize
        color: Theme.current.bodySmall.color
        selectionColor: Theme.current.colors.accent
        selectedTextColor: Theme.current.scheme.onPrimary
    }

    Button {
        objectName: "technicalDetailsCopy"
        visible: block.expanded
        Layout.alignment: Qt.AlignLeft
        flat: true
        leftPadding: 8
        rightPadding: 12
        text: model.copyLabel
        icon.source: ""
        contentItem: RowLayout {
            spacing: 6
            Label {
                text: "content_copy"
                font.family: "Material Icons"
                font.pixelSize: model.copyIconSize
                color: Theme.current.colors.accent
            }
            Label {
                text: model.copyLabel
                textFormat: Text.PlainText
                font.pixelSize: Theme.current.bodyMedium.size
                font.capitalization: Font.MixedCase
                color: Theme.current.colors.accent
            }
        }
        onClicked: model.copy()
    }
}
