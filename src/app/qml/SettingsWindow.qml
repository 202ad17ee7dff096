import QtQuick
import QtQuick.Window
import Vantorel.Core
import Vantorel.Components
import Vantorel.Settings

// The settings window: General, Peec AI and Routines over the tray's
// controllers. The panes only show and report; every decision is made in C++.
Window {
    id: settingsWindow
    objectName: "settingsWindow"
    title: "Vantorel Settings"
    width: 480
    height: 360
    minimumWidth: 480
    minimumHeight: 360
    maximumWidth: 480
    maximumHeight: 360
    color: Theme.window

    Binding { target: Theme; property: "dark"; value: ThemeController.dark }

    // A theme change throws the content away: tab, fields and key status
    // start over, as on opening the window.
    property string _builtTheme: GeneralSettings.theme
    on_BuiltThemeChanged: rebuild()
    onVisibleChanged: if (visible) rebuild()

    function rebuild() {
        GeneralSettings.reset()
        content.active = false
        content.active = true
    }

    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: settingsWindow.close()
    }

    Loader {
        id: content
        objectName: "settingsContent"
        anchors.fill: parent
        sourceComponent: SettingsWindowContent {
            general.theme: GeneralSettings.theme
            general.themes: GeneralSettings.themeOptions
            general.trayIcon: GeneralSettings.trayIcon
            general.trayIcons: GeneralSettings.trayIconOptions
            general.launchAtLogin: GeneralSettings.launchAtLogin
            general.shortcutText: GeneralSettings.shortcutText
            general.chatContext: GeneralSettings.chatContext
            general.errorText: GeneralSettings.error
            general.providers: GeneralSettings.providerOptions
            general.provider: GeneralSettings.providerKind
            general.models: GeneralSettings.modelOptions
            general.model: GeneralSettings.anthropicModel
            general.apiKey: GeneralSettings.anthropicKey
            general.keyStatus: GeneralSettings.keyStatus
            general.keyMessage: GeneralSettings.keyStatusText
            general.localEndpoint: GeneralSettings.onDeviceEndpoint
            general.localModel: GeneralSettings.onDeviceModel
            general.localAvailability: GeneralSettings.onDeviceAvailabilityText
            general.localAvailable: GeneralSettings.onDeviceAvailable
            general.localChecking: GeneralSettings.checkingOnDevice

            peec.connected: PeecSettings.isConnected
            peec.connecting: PeecSettings.isConnecting
            peec.authError: PeecSettings.authError
            peec.loading: PeecSettings.toolsLoading
            peec.mcpError: PeecSettings.toolsMessageIsError ? PeecSettings.toolsMessage : ""
            peec.readOnlyTools: PeecSettings.readOnlyTools
            peec.writeTools: PeecSettings.writeTools
            peec.projects: PeecSettings.projects
            peec.policies: PeecSettings.policyOptions

            routines.routines: RoutinesSettings.routines
            routines.hasProjects: RoutinesSettings.canAdd
            routines.notificationsAuthorized: !RoutinesSettings.showNotificationsWarning
            routines.covered: sheet.visible

            Connections {
                target: general
                function onThemeSelected(value) { GeneralSettings.theme = value }
                function onTrayIconSelected(value) { GeneralSettings.trayIcon = value }
                function onLaunchAtLoginToggled(checked) { GeneralSettings.launchAtLogin = checked }
                function onChatContextToggled(checked) { GeneralSettings.chatContext = checked }
                function onProviderSelected(value) { GeneralSettings.providerKind = value }
                function onModelSelected(value) { GeneralSettings.anthropicModel = value }
                function onApiKeyEdited(key) { GeneralSettings.anthropicKey = key }
                function onSaveAndVerify(key) {
                    GeneralSettings.anthropicKey = key
                    GeneralSettings.saveAndVerify()
                }
                function onLocalEndpointEdited(endpoint) { GeneralSettings.onDeviceEndpoint = endpoint }
                function onLocalModelEdited(model) { GeneralSettings.onDeviceModel = model }
                function onClearHistoryConfirmed() { GeneralSettings.clearAllHistory() }
            }
            Connections {
                target: peec
                function onConnectRequested() { PeecSettings.connectPeec() }
                function onCancelRequested() { PeecSettings.cancelSignIn() }
                function onDisconnectRequested() { PeecSettings.disconnectPeec() }
                function onRefreshToolsRequested() { PeecSettings.loadTools() }
                function onRefreshProjectsRequested() { PeecSettings.loadProjects() }
                function onPolicyChosen(tool, policy) { PeecSettings.setToolPolicy(tool, policy) }
                function onAppeared() { PeecSettings.loadOnAppear() }
                function onDisappeared() { PeecSettings.hidden() }
            }
            Connections {
                target: routines
                function onAddRequested() { RoutinesSettings.beginAdd() }
                function onEditRequested(row) { RoutinesSettings.beginEdit(row) }
                function onEnabledToggled(row, checked) { RoutinesSettings.routines.setEnabled(row, checked) }
                function onRunNow(row) { RoutinesSettings.routines.runNow(row) }
                function onDeleteRequested(row) { RoutinesSettings.routines.removeRoutines([row]) }
                function onAppeared() { RoutinesSettings.shown() }
                function onDisappeared() { RoutinesSettings.hidden() }
            }
        }
    }

    // The add/edit sheet: a modal window over this one while the controller
    // holds an editor.
    Window {
        id: sheet
        objectName: "routineEditorWindow"
        readonly property var model: RoutinesSettings.editor
        transientParent: settingsWindow
        modality: Qt.WindowModal
        title: model && model.isEditing ? "Edit Routine" : "Add Routine"
        width: 480
        height: 540
        minimumWidth: 460
        minimumHeight: 460
        color: Theme.window
        visible: settingsWindow.visible && model !== null
        onClosing: RoutinesSettings.cancel()
        onVisibleChanged: if (visible) focusFirstLater.start()
        Timer {
            id: focusFirstLater
            interval: 0
            onTriggered: if (editorLoader.item) (editorLoader.item as RoutineEditor).focusFirst()
        }

        Loader {
            id: editorLoader
            anchors.fill: parent
            active: sheet.model !== null
            focus: true
            sourceComponent: RoutineEditor {
                readonly property var state: sheet.model
                focus: true
                adding: !state.isEditing
                name: state.name
                isEnabled: state.isEnabled
                cadence: state.cadence
                cadences: state.cadenceOptions
                weekday: state.weekday
                weekdays: state.weekdayOptions
                hour: state.hour
                minute: state.minute
                twelveHourClock: state.twelveHourClock
                meridiems: state.meridiemOptions
                projects: state.projectOptions
                projectId: state.projectID
                presets: state.presetOptions
                preset: state.preset
                customPrompt: state.customPrompt
                canSave: state.canSave

                onNameEdited: value => state.name = value
                onIsEnabledToggled: checked => state.isEnabled = checked
                onCadenceChosen: value => state.cadence = value
                onWeekdayChosen: value => state.weekday = value
                onTimeEdited: (hour, minute) => { state.hour = hour; state.minute = minute }
                onProjectChosen: value => state.projectID = value
                onPresetChosen: value => state.preset = value
                onCustomPromptEdited: value => state.customPrompt = value
                onSaveRequested: RoutinesSettings.save()
                onCancelRequested: RoutinesSettings.cancel()
            }
        }
    }
}
