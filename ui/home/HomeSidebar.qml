// The sidebar: the header with the tab's title and its buttons, the search field shared
// by the three tabs, the banners, the filter row, the tab's content (the conversation
// list, the calls pane or the contacts pane) and the connection-status line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tessaro

Rectangle {
    id: sidebar
    required property HomePageState homeState
    required property bool wide
    readonly property Item searchField: search

    objectName: "homeSidebar"
    // The sidebar lies on the page background, the window's own colour: it paints a layer of
    // its own only where its colour is another.
    color: Qt.colorEqual(Theme.current.scheme.surface, Theme.current.pageBackground) ? "transparent"
                                                                                  : Theme.current.scheme.surface

    Connections {
        target: sidebar.homeState
        function onSearchFocusRequested() { search.forceActiveFocus(Qt.ShortcutFocusReason) }
    }
    Connections {
        target: sidebar.homeState.list
        function onQueryChanged() {
            if (search.text !== sidebar.homeState.list.query) search.text = sidebar.homeState.list.query
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // ---- header ----
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Layout.topMargin: 12
            spacing: 0
            Label {
                objectName: "sidebarTitle"
                Layout.fillWidth: true
                text: sidebar.homeState.list.headerTitle
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.family: Theme.current.fontFamily
                font.pixelSize: Theme.current.titleLarge.size
                font.weight: Font.Bold
                color: Theme.current.scheme.onSurface
            }
            HomeIconButton {
                objectName: "headerAddPerson"
                iconName: "person_add"
                label: qsTr("Thêm người")
                onClicked: sidebar.homeState.actions.addPerson()
            }
            HomeIconButton {
                objectName: "headerCreateGroup"
                iconName: "group_add"
                label: qsTr("Tạo nhóm")
                onClicked: sidebar.homeState.actions.createGroup()
            }
            HomeIconButton {
                id: optionsButton
                objectName: "headerOptions"
                iconName: "more_horiz"
                label: qsTr("Tùy chọn")
                onClicked: {
                    const p = optionsButton.mapToItem(null, 0, optionsButton.height)
                    sidebar.homeState.actions.optionsMenu(p.x, p.y)
                }
            }
        }

        // ---- search ----
        TextField {
            id: search
            cursorDelegate: Caret {}
            objectName: "sidebarSearch"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            placeholderText: sidebar.homeState.list.searchHint
            placeholderTextColor: Theme.current.scheme.onSurfaceVariant
            leftPadding: 40
            rightPadding: clearButton.visible ? 40 : 12
            font.family: Theme.current.fontFamily
            font.pixelSize: 14
            selectByMouse: true
            onTextEdited: sidebar.homeState.list.query = search.text
            background: Rectangle {
                implicitHeight: 40
                radius: 20
                color: Theme.current.scheme.surfaceContainerHigh
                border.width: search.activeFocus ? 2 : 0
                border.color: Theme.current.scheme.primary
            }
            HomeIcon {
                anchors.left: parent.left
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                name: "search"
                size: 20
                color: Theme.current.scheme.onSurfaceVariant
            }
            HomeIconButton {
                id: clearButton
                objectName: "searchClear"
                visible: sidebar.homeState.list.query !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 36
                implicitHeight: 36
                iconName: "close"
                label: qsTr("Xóa tìm kiếm")
                onClicked: sidebar.homeState.list.clearSearch()
            }
        }

        // ---- banners ----
        HomeBanner {
            objectName: "bannerStorage"
            Layout.fillWidth: true
            visible: sidebar.homeState.status.storageBanner !== ""
            icon: "warning"
            fill: Theme.current.scheme.errorContainer
            ink: Theme.current.scheme.onErrorContainer
            text: sidebar.homeState.status.storageBanner
        }
        HomeBanner {
            objectName: "bannerName"
            Layout.fillWidth: true
            visible: sidebar.homeState.status.nameBanner !== ""
            icon: "badge"
            fill: Theme.current.scheme.secondaryContainer
            ink: Theme.current.scheme.onSecondaryContainer
            text: sidebar.homeState.status.nameBanner
            tappable: true
            onTapped: sidebar.homeState.actions.profileMenu()
        }
        HomeBanner {
            objectName: "bannerVersion"
            Layout.fillWidth: true
            visible: sidebar.homeState.status.versionBanner !== ""
            icon: "upgrade"
            fill: Theme.current.scheme.tertiaryContainer
            ink: Theme.current.scheme.onTertiaryContainer
            text: sidebar.homeState.status.versionBanner
            tappable: true
            onTapped: sidebar.homeState.actions.checkForUpdates()
        }

        // ---- filter row ----
        RowLayout {
            objectName: "filterRow"
            visible: sidebar.homeState.list.showFilterRow
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            spacing: 4
            FilterButton { homeState: sidebar.homeState; filterIndex: 0 }
            FilterButton { homeState: sidebar.homeState; filterIndex: 1 }
            FilterButton { homeState: sidebar.homeState; filterIndex: 2 }
            FilterButton { homeState: sidebar.homeState; filterIndex: 3 }
        }

        // ---- the tab's content ----
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Chats.
            ColumnLayout {
                anchors.fill: parent
                visible: sidebar.homeState.list.tab === 0
                spacing: 0

                Label {
                    objectName: "sectionLabel"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.topMargin: 10
                    Layout.bottomMargin: 4
                    text: sidebar.homeState.list.sectionLabel
                    textFormat: Text.PlainText
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: Theme.current.scheme.onSurfaceVariant
                }
                ListView {
                    id: list
                    objectName: "conversationList"
                    visible: sidebar.homeState.list.hasList
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    reuseItems: true
                    boundsBehavior: Flickable.StopAtBounds
                    model: sidebar.homeState.list.rows
                    ScrollBar.vertical: ScrollBar {}
                    delegate: ConversationRow {
                        width: ListView.view.width
                    }
                }
                Flickable {
                    objectName: "emptyList"
                    visible: !sidebar.homeState.list.hasList
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentHeight: emptyLabel.implicitHeight + 32
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    Label {
                        id: emptyLabel
                        objectName: "emptyListText"
                        x: 16
                        y: 16
                        width: parent.width - 32
                        text: sidebar.homeState.list.emptyText
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        horizontalAlignment: sidebar.homeState.list.emptyCentered ? Text.AlignHCenter : Text.AlignLeft
                        font.family: Theme.current.fontFamily
                        font.pixelSize: Theme.current.bodySmall.size
                        color: Theme.current.scheme.onSurfaceVariant
                    }
                }
            }

            // Calls and contacts: each pane is built when its tab is first shown and kept
            // from then on; a pane that is not shown rebuilds nothing.
            Loader {
                anchors.fill: parent
                visible: sidebar.homeState.list.tab === 1
                active: visible || item !== null
                sourceComponent: CallsPane {
                    // Made by this Loader, in this file's context.
                    // qmllint disable unqualified
                    homeState: sidebar.homeState
                    wide: sidebar.wide
                    // qmllint enable unqualified
                }
            }
            Loader {
                anchors.fill: parent
                visible: sidebar.homeState.list.tab === 2
                active: visible || item !== null
                sourceComponent: ContactsPane {
                    // Made by this Loader, in this file's context.
                    // qmllint disable unqualified
                    homeState: sidebar.homeState
                    wide: sidebar.wide
                    // qmllint enable unqualified
                }
            }
        }

        // ---- connection status ----
        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: Theme.current.divider
        }
        ItemDelegate {
            objectName: "connectionStatus"
            Layout.fillWidth: true
            padding: 12
            leftPadding: 16
            onClicked: sidebar.homeState.actions.showConnectionSettings()
            contentItem: RowLayout {
                spacing: 10
                HomeIcon {
                    name: sidebar.homeState.status.statusIcon
                    size: 18
                    color: sidebar.homeState.status.statusError ? Theme.current.scheme.error : Theme.current.scheme.primary
                }
                Label {
                    Layout.fillWidth: true
                    text: sidebar.homeState.status.statusText
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.family: Theme.current.fontFamily
                    font.pixelSize: 13
                    color: Theme.current.scheme.onSurfaceVariant
                }
                HomeIcon {
                    name: "chevron_right"
                    size: 18
                    color: Theme.current.scheme.onSurfaceVariant
                }
            }
        }
    }
}
