// One button of the conversation-list filter row.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Button {
    id: button
    required property HomePageState homeState
    required property int filterIndex
    readonly property bool selected: homeState.list.filter === filterIndex

    objectName: "filter" + filterIndex
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    flat: true
    padding: 6
    text: homeState.list.filterLabels[filterIndex]
    Accessible.selected: selected
    onClicked: button.homeState.list.filter = button.filterIndex
    background: Rectangle {
        radius: 16
        implicitHeight: 32
        color: button.selected ? Theme.colors.accentSoft : "transparent"
    }
    contentItem: Label {
        text: button.text
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        font.family: Theme.current.fontFamily
        font.pixelSize: 12
        font.weight: Font.Medium
        color: button.selected ? Theme.current.scheme.primary : Theme.current.scheme.onSurfaceVariant
    }
}
