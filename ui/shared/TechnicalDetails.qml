// The collapsible technical-details block: collapsed at first; the header "Chi tiết kỹ
// thuật"; when open, the details as selectable text (11.5 px, line height 1.4) and, under
// it on the left, the copy button "Chép chi tiết".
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
        implicitHeight: Math.max(32, header.implicitContentHeight)
        padding: 0
        hoverEnabled: true
        onClicked: block.expanded = !block.expanded
        background: Rectangle { color: header.hovered ? Theme.current.colors.quoteFill : "transparent" }
        contentItem: RowLayout {
            spacing: 4
            Label {
                objectName: "technicalDetailsTitle"
                Layout.fillWidth: true
                text: model.header
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                font.weight: Theme.current.bodySmall.weight
                color: model.headerColor(Theme.current.scheme)
            }
            Label {
                text: block.expanded ? "expand_less" : "expand_more"
                font.family: "Material Icons"
                font.pixelSize: 20
                color: model.headerColor(Theme.current.scheme)
            }
        }
    }

    TextEdit {
        id: detailsText
        objectName: "technicalDetailsText"
        visible: block.expanded
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        textFormat: TextEdit.PlainText
        text: model.details
        font: model.detailsFont(Theme.current.fontFamily)
        color: Theme.current.bodySmall.color
        selectionColor: Theme.current.colors.accent
        selectedTextColor: Theme.current.scheme.onPrimary
        onTextChanged: model.formatText(textDocument)
        Component.onCompleted: model.formatText(textDocument)
    }

    Button {
        id: copyButton
        objectName: "technicalDetailsCopy"
        visible: block.expanded
        Layout.alignment: Qt.AlignLeft
        flat: true
        leftPadding: 8
        rightPadding: 12
        topInset: 0
        bottomInset: 0
        text: model.copyLabel
        contentItem: RowLayout {
            spacing: 6
            Label {
                objectName: "technicalDetailsCopyIcon"
                text: "content_copy"
                font.family: "Material Icons"
                font.pixelSize: model.copyIconSize
                color: Theme.current.colors.accent
            }
            Label {
                text: copyButton.text
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyMedium.size
                font.capitalization: Font.MixedCase
                color: Theme.current.colors.accent
            }
        }
        onClicked: model.copy()
    }
}
