// update_ui::_downloadAndInstall: the download's progress. A bar (running without a
// value while the size is unknown) and, 12 px below, "Đang kết nối…" or the percentage.
// Neither Escape nor the backdrop closes it: the flow closes it when the download ends.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    required property UpdateProgress progress
    objectName: "updateProgressDialog"
    dismissible: false
    minimumWidth: 320
    maximumWidth: 420

    ProgressBar {
        objectName: "updateProgressBar"
        Layout.fillWidth: true
        Layout.preferredWidth: 320
        indeterminate: !dialog.progress.known
        from: 0
        to: 1
        value: dialog.progress.value
    }

    Label {
        objectName: "updateProgressText"
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: dialog.progress.text
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }
}
