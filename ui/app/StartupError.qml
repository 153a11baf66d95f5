// The start-up error screen: icon, headline, advice and the technical details.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Page {
    id: page
    property string error: ""

    objectName: "startupError"
    background: Rectangle { color: Theme.current.pageBackground }

    StartupErrorModel {
        id: model
        error: page.error
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Item {
            width: scroll.width
            height: scroll.contentHeight

            ColumnLayout {
                id: column
                anchors.centerIn: parent
                width: Math.min(model.maxWidth, scroll.width - 48)
                spacing: 0

                Label {
                    objectName: "startupErrorIcon"
                    Layout.alignment: Qt.AlignHCenter
                    text: "error_outline"
                    font.family: "Material Icons"
                    font.pixelSize: model.iconSize
                    color: Theme.current.scheme.error
                }
                Label {
                    objectName: "startupErrorHeadline"
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: model.headline
                    font.pixelSize: Theme.current.titleLarge.size
                    font.weight: Theme.current.titleLarge.weight
                    color: Theme.current.titleLarge.color
                }
                Label {
                    objectName: "startupErrorAdvice"
                    Layout.fillWidth: true
                    Layout.topMargin: 12
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: model.advice
                    lineHeightMode: Text.ProportionalHeight
                    lineHeight: model.adviceLineHeight
                    font.pixelSize: Theme.current.bodyMedium.size
                    color: Theme.current.bodyMedium.color
                }
                TechnicalDetails {
                    objectName: "startupErrorDetails"
                    visible: model.showDetails
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    details: model.error
                }
            }
        }
    }
}
