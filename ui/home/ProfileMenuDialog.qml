// The profile menu: a simple dialog titled with the own name; each entry answers its key.
import QtQuick
import Tessaro

ModalDialog {
    id: dialog
    required property var entries
    objectName: "profileMenu"
    minimumWidth: 300
    maximumWidth: 400

    ProfileMenuEntry { entries: dialog.entries; index: 0; onChosen: (key) => dialog.close(key) }
    ProfileMenuEntry { entries: dialog.entries; index: 1; onChosen: (key) => dialog.close(key) }
    ProfileMenuEntry { entries: dialog.entries; index: 2; onChosen: (key) => dialog.close(key) }
}
