import QtQuick
import QtTest
import Vantorel.Components
import Vantorel.Settings
import "settings_fixtures.js" as Fixtures

// Renders the settings window, each pane in its states and the routine
// editor, in both themes, and checks that no text is cut short but those
// meant to be. The pictures go to the folder in VANTOREL_QML_SHOTS when it is
// set, to be looked at.
Rectangle {
    id: root
    width: 480
    height: 600
    color: Theme.window

    ListModel {
        id: routineModel
        ListElement { name: "Morning Brief"; isEnabled: true; scheduleText: "Daily at 9:00 AM"; projectName: "Acme Running Shoes"; lastRunStatus: "succeeded"; lastRunText: "2 hours ago" }
        ListElement { name: "Weekly postmortem with a name that is far too long to fit in the row"; isEnabled: false; scheduleText: "Mondays at 8:30 AM"; projectName: "Unknown project"; lastRunStatus: "failed"; lastRunText: "3 days ago" }
        ListElement { name: "Top movers"; isEnabled: true; scheduleText: "Fridays at 5:00 PM"; projectName: "Globex Outdoor"; lastRunStatus: "pending"; lastRunText: "just now" }
        ListElement { name: "New one"; isEnabled: true; scheduleText: "Daily at 7:00 AM"; projectName: "Globex Outdoor"; lastRunStatus: ""; lastRunText: "" }
    }

    Component { id: window; SettingsWindowContent {
        general.providers: Fixtures.providers; general.provider: "anthropic"; general.models: Fixtures.models
        general.model: "claude-sonnet-4-6" } }
    Component { id: windowRoutines; SettingsWindowContent { currentIndex: 2
        routines.routines: routineModel; routines.hasProjects: true } }
    Component { id: generalAnthropic; GeneralPane { width: 480; height: 400
        providers: Fixtures.providers; provider: "anthropic"; models: Fixtures.models; model: "claude-sonnet-4-6"
        apiKey: "sk-ant-secret"; keyStatus: "valid"; launchAtLogin: true } }
    Component { id: generalInvalid; GeneralPane { width: 480; height: 420
        providers: Fixtures.providers; provider: "anthropic"; models: Fixtures.models; model: "claude-opus-4-7"
        apiKey: "sk-ant-secret"; keyStatus: "invalid"
        keyMessage: "The operation couldn’t be completed because the server at api.anthropic.example did not answer in time, not even after the second and the third try."
        errorText: "Couldn't clear history: database is locked" } }
    Component { id: generalVerifying; GeneralPane { width: 480; height: 400
        providers: Fixtures.providers; provider: "anthropic"; models: Fixtures.models; model: "claude-haiku-4-5-20251001"
        apiKey: "sk"; keyStatus: "verifying"; theme: "dark" } }
    Component { id: generalLocal; GeneralPane { width: 480; height: 360
        providers: Fixtures.providers; provider: "apple"; theme: "light"
        localEndpoint: "http://127.0.0.1:11434/v1"; localModel: "llama3.2"
        localAvailability: "Model unavailable: the model 'llama3.2' is not installed on http://127.0.0.1:11434/v1"
        errorText: "Could not write ~/.config/autostart/app.vantorel.Vantorel.desktop: Permission denied" } }
    Component { id: generalLocalChecking; GeneralPane { width: 480; height: 320
        providers: Fixtures.providers; provider: "apple"; localEndpoint: "http://127.0.0.1:11434/v1"; localModel: "llama3.2"
        localAvailability: "Available"; localAvailable: true; localChecking: true } }
    Component { id: generalConfirm; GeneralPane { width: 480; height: 360
        providers: Fixtures.providers; provider: "apple"
        Component.onCompleted: clearDialog.open() } }
    Component { id: peecOff; PeecPane { width: 480; height: 320
        authError: "Sign-in failed: the browser did not come back within 5 minutes." } }
    Component { id: peecConnecting; PeecPane { width: 480; height: 300; connecting: true } }
    Component { id: peecLoading; PeecPane { width: 480; height: 300; connected: true; loading: true } }
    Component { id: peecLoaded; PeecPane { width: 480; height: 540; connected: true
        readOnlyTools: Fixtures.readOnlyTools; writeTools: Fixtures.writeTools; projects: Fixtures.projects
        Component.onCompleted: {
            for (const group of ["readOnlyGroup", "writeGroup", "projectGroup"])
                root.findNamed(this, group).expanded = true
        } } }
    Component { id: peecError; PeecPane { width: 480; height: 300; connected: true
        readOnlyTools: Fixtures.readOnlyTools; projects: Fixtures.projects
        mcpError: "MCP error -32001: Request timed out while listing the projects" } }
    Component { id: routinesList; RoutinesPane { width: 480; height: 320; routines: routineModel
        hasProjects: true; notificationsAuthorized: false } }
    Component { id: routinesEmpty; RoutinesPane { width: 480; height: 320; routines: [] } }
    Component { id: editorAdd; RoutineEditor { adding: true; name: "Morning Brief"; cadences: Fixtures.cadences
        presets: Fixtures.presets; projects: Fixtures.projectChoices; projectId: Fixtures.projectChoices[0].value; canSave: true } }
    Component { id: editorWeeklyCustom; RoutineEditor { adding: false; name: ""; cadence: "weekly"; weekday: 6; hour: 17
        minute: 5; cadences: Fixtures.cadences; presets: Fixtures.presets; preset: "custom"
        customPrompt: "Which competitor gained the most share of voice on ChatGPT this week, and on which prompts?"
        projects: []; projectId: "gone"; isEnabled: false; canSave: false } }
    Component { id: editorShort; RoutineEditor { width: 460; height: 360; name: "Morning Brief"; cadence: "weekly"
        cadences: Fixtures.cadences; presets: Fixtures.presets; projects: Fixtures.projectChoices; canSave: true } }

    function findNamed(parent, name) {
        const kids = parent ? parent.children || [] : []
        for (let i = 0; i < kids.length; ++i) {
            if (kids[i].objectName === name)
                return kids[i]
            const found = findNamed(kids[i], name)
            if (found)
                return found
        }
        return null
    }

    TestCase {
        name: "SettingsRender"
        when: windowShown

        function cleanup() { Theme.dark = false }

        function test_render_data() {
            const rows = []
            const longName = "Weekly postmortem with a name that is far too long to fit in the row"
            const longDescription = Fixtures.readOnlyTools[1].description
            const longMessage = "The operation couldn’t be completed because the server at api.anthropic.example did not answer in time, not even after the second and the third try."
            // The texts that are meant to be cut short, by picture
            const items = {
                window: [window, []], windowRoutines: [windowRoutines, [longName]],
                generalAnthropic: [generalAnthropic, []], generalInvalid: [generalInvalid, [longMessage]],
                generalVerifying: [generalVerifying, []], generalLocal: [generalLocal, []],
                generalLocalChecking: [generalLocalChecking, []], generalConfirm: [generalConfirm, []],
                peecOff: [peecOff, []], peecConnecting: [peecConnecting, []], peecLoading: [peecLoading, []],
                peecLoaded: [peecLoaded, [longDescription]], peecError: [peecError, []],
                routinesList: [routinesList, [longName]], routinesEmpty: [routinesEmpty, []],
                editorAdd: [editorAdd, []], editorWeeklyCustom: [editorWeeklyCustom, []], editorShort: [editorShort, []]
            }
            for (const name in items) {
                for (const dark of [false, true]) {
                    const file = "settings-" + name + (dark ? "-dark" : "-light")
                    rows.push({ tag: file, component: items[name][0], cut: items[name][1], dark: dark, file: file })
                }
            }
            return rows
        }

        function test_render(data) {
            Theme.dark = data.dark
            const item = createTemporaryObject(data.component, root)
            root.width = item.width
            root.height = item.height
            verify(item.width > 0 && item.height > 0, "has a size")
            wait(250)
            compare(Fixtures.truncatedTexts(item), data.cut, "texts cut short")
            const image = grabImage(root)
            compare(image.width, Math.ceil(item.width))
            if (typeof shotsDir === "string" && shotsDir.length > 0)
                image.save(shotsDir + "/" + data.file + ".png")
        }
    }
}
