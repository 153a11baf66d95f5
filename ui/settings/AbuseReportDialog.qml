// "Báo xấu": the reason (five radios) and, while the person is not blocked yet, the box
// "Chặn người này luôn". "Gửi báo cáo" answers {send, reason, block}; "Hủy" false.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ModalDialog {
    id: dialog
    property string intro: ""
    property var reasons: []
    property bool showBlock: true
    property int reason: 0
    property bool blockToo: showBlock
    objectName: "abuseReportDialog"
    title: qsTr("Báo xấu")
    maximumWidth: 480

    Label {
        Layout.fillWidth: true
        text: dialog.intro
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
        color: Theme.current.bodyMedium.color
    }
    Item { Layout.preferredHeight: 12 }
    Repeater {
        model: dialog.reasons.map((r, i) => ({label: r, index: i, d: dialog}))
        delegate: RadioRow {
            id: choice
            required property var modelData
            objectName: "reason_" + choice.modelData.index
            title: choice.modelData.label
            selected: choice.modelData.d.reason === choice.modelData.index
            onChosen: choice.modelData.d.reason = choice.modelData.index
        }
    }
    CheckBox {
        objectName: "blockToo"
        visible: dialog.showBlock
        text: qsTr("Chặn người này luôn")
        checked: dialog.blockToo
        onToggled: dialog.blockToo = checked
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodyMedium.size
    }

    buttons: [
        DialogButton {
            objectName: "dialogCancel"
            text: qsTr("Hủy")
            onClicked: dialog.close(false)
        },
        DialogButton {
            objectName: "dialogAction"
            emphasised: true
            text: qsTr("Gửi báo cáo")
            onClicked: dialog.close({send: true, reason: dialog.reason, block: dialog.showBlock && dialog.blockToo})
        }
    ]
}
