// One tab of the media library: the empty text, or one scrolling list of the month
// headers "<month> · <count>" and their entries (a grid of pictures, else one row each).
import QtQuick
import QtQuick.Controls
import Tessaro

Item {
    id: kindPage
    // {empty, emptyText, rows, rowModel}, see MediaLibraryModel.
    required property var page
    objectName: "mediaPage"

    Label {
        objectName: "mediaEmpty"
        visible: kindPage.page.empty
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 48)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: kindPage.page.emptyText
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: 14
        color: Theme.current.colors.muted
    }

    ListView {
        id: list
        objectName: "mediaList"
        visible: !kindPage.page.empty
        anchors.fill: parent
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: kindPage.page.rowModel
        ScrollBar.vertical: ScrollBar {}
        delegate: MediaListEntry {
            width: ListView.view ? ListView.view.width : 0
        }
    }
}
