// Who may reach the user (three radios, the rule kept by the host until it saves) and the
// block list, whose "Bỏ chặn" acts at once.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

ColumnLayout {
    id: privacy
    property QtObject node: null
    property int reach: 1
    signal reachChosen(int rule)
    readonly property PrivacySettingsModel rows: model

    Layout.fillWidth: true
    spacing: 0

    PrivacySettingsModel {
        id: model
        node: privacy.node
        view: privacy
    }

    Repeater {
        model: model.reachRows.map(r => ({rule: r.rule, title: r.title, subtitle: r.subtitle, p: privacy}))
        delegate: RadioRow {
            id: rule
            required property var modelData
            objectName: "reach_" + rule.modelData.rule
            title: rule.modelData.title
            subtitle: rule.modelData.subtitle
            selected: rule.modelData.p.reach === rule.modelData.rule
            onChosen: rule.modelData.p.reachChosen(rule.modelData.rule)
        }
    }
    Label {
        objectName: "blockedCount"
        Layout.topMargin: 10
        text: model.countLine
        textFormat: Text.PlainText
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.titleSmall.size - 1
        font.weight: Font.Medium
        color: Theme.current.colors.muted
    }
    Repeater {
        model: model.blockedRowModel
        delegate: SettingsRow {
            id: blockedRow
            required property string peer
            required title
            required subtitle
            objectName: "blocked_" + blockedRow.peer
            iconName: "block"
            tappable: false
            DialogButton {
                objectName: "unblock"
                text: qsTr("Bỏ chặn")
                // qmllint disable unqualified
                onClicked: privacy.rows.unblock(blockedRow.peer)
                // qmllint enable unqualified
            }
        }
    }
    Label {
        objectName: "blockedNone"
        visible: model.blockedCount === 0
        Layout.fillWidth: true
        Layout.topMargin: 4
        text: qsTr("Chưa chặn ai. Khi có người lạ nhắn tới, nút \"Chặn\" nằm ngay trên đầu cuộc trò chuyện đó.")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        lineHeight: 1.35
        font.family: Theme.current.fontFamily
        font.pixelSize: Theme.current.bodySmall.size
        color: Theme.current.colors.muted
    }
}
