// The lock screen: over the whole window on the page background, a centred column at
// most 360 px wide with the own avatar and name, "Tessaro đang khóa", the password field
// (focused at once, Enter unlocks), "Mở khóa", the note that messages still arrive and
// "Quên mật khẩu?". It takes every press, scroll and key, and holds back the window's
// shortcuts; Tab goes round its own controls. Its forgotten-password dialog opens in the
// curtain's own dialog layer, above it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

FocusScope {
    id: curtain
    required property LockGateState gate
    readonly property LockCurtainState curtainState: curtainState

    objectName: "lockCurtain"
    focus: true

    function moveFocus(forward) {
        const all = [field, unlockButton, forgotButton]
        let chain = []
        for (let i = 0; i < all.length; ++i) {
            if (all[i].enabled) chain.push(all[i])
        }
        if (chain.length === 0) return
        let at = chain.indexOf(curtain.Window.activeFocusItem)
        at = at < 0 ? 0 : (at + (forward ? 1 : chain.length - 1)) % chain.length
        chain[at].forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Keys.onTabPressed: (event) => { event.accepted = true; curtain.moveFocus(true) }
    Keys.onBacktabPressed: (event) => { event.accepted = true; curtain.moveFocus(false) }
    // Once the scene around the new curtain has settled.
    Timer {
        interval: 0
        running: true
        onTriggered: field.forceActiveFocus()
    }

    LockCurtainState {
        id: curtainState
        node: curtain.NodeScope.node
        gate: curtain.gate
        view: curtain
    }

    Connections {
        target: curtainState
        function onChanged() {
            if (field.text !== curtainState.password) field.text = curtainState.password
        }
    }

    ShortcutBlocker { active: true }

    Rectangle {
        anchors.fill: parent
        color: Theme.current.pageBackground
    }

    // Nothing under the curtain is reached by the pointer.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => { wheel.accepted = true }
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: Math.max(height, column.implicitHeight + 48)
        boundsBehavior: Flickable.StopAtBounds
        interactive: contentHeight > height

        ColumnLayout {
            id: column
            objectName: "lockColumn"
            width: Math.min(LockTexts.curtainMaxWidth, scroll.width - 48)
            anchors.centerIn: parent
            spacing: 0

            PeerAvatar {
                Layout.alignment: Qt.AlignHCenter
                peerId: curtainState.ownId
                name: curtainState.ownName
                radius: LockTexts.avatarRadius
            }

            Label {
                objectName: "lockOwnName"
                Layout.fillWidth: true
                Layout.topMargin: 12
                horizontalAlignment: Text.AlignHCenter
                text: curtainState.ownName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleLarge.size
                font.weight: Theme.current.titleLarge.weight
                color: Theme.current.titleLarge.color
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: 4
                horizontalAlignment: Text.AlignHCenter
                text: LockTexts.lockedText
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodyMedium.size
                color: Theme.colors.muted
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: 24
                Layout.bottomMargin: 4
                text: LockTexts.passwordLabel
                textFormat: Text.PlainText
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: field.activeFocus ? Theme.current.textField.focusedBorder : Theme.colors.muted
            }

            LockPasswordField {
                id: field
                objectName: "lockPassword"
                Layout.fillWidth: true
                hasError: curtainState.error !== ""
                onTextChanged: curtainState.password = text
                onAccepted: curtainState.unlock()
            }

            Label {
                objectName: "lockError"
                visible: curtainState.error !== ""
                Layout.fillWidth: true
                Layout.topMargin: 4
                Layout.leftMargin: 12
                text: curtainState.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.current.scheme.error
            }

            DialogButton {
                id: unlockButton
                objectName: "lockUnlock"
                Layout.fillWidth: true
                Layout.topMargin: 16
                emphasised: true
                enabled: !curtainState.checking
                text: LockTexts.unlockLabel
                onClicked: curtainState.unlock()
            }

            Label {
                Layout.fillWidth: true
                Layout.topMargin: 16
                horizontalAlignment: Text.AlignHCenter
                text: LockTexts.stillReceiving
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.bodySmall.size
                color: Theme.colors.muted
            }

            DialogButton {
                id: forgotButton
                objectName: "lockForgot"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                enabled: !curtainState.checking
                text: LockTexts.forgotLabel
                onClicked: curtainState.forgot()
            }
        }
    }

    DialogLayer {
        objectName: "lockDialogLayer"
        anchors.fill: parent
    }
}
