.pragma library

// What the settings controllers hand the panes, for the settings view tests.

var providers = [
    { value: "apple", title: "On-device (local model)" },
    { value: "anthropic", title: "Anthropic (cloud)" }
]

var models = [
    { value: "claude-opus-4-7", title: "Claude Opus 4.7" },
    { value: "claude-sonnet-4-6", title: "Claude Sonnet 4.6" },
    { value: "claude-haiku-4-5-20251001", title: "Claude Haiku 4.5" }
]

var cadences = [
    { value: "daily", title: "Daily" },
    { value: "weekly", title: "Weekly" }
]

var presets = [
    { value: "morningBrief", title: "Morning Brief",
      prompt: "Give me a morning brief for my brand: visibility, share of voice, and sentiment for this week vs last week. 3–5 bullets max." },
    { value: "postmortem", title: "Postmortem",
      prompt: "Write a short postmortem of the last 7 days — what moved, what didn't, and the single most actionable next step." },
    { value: "topMovers", title: "Top Movers",
      prompt: "What are the biggest changes this week? Top 3 movers across brands or topics, with the direction and magnitude." },
    { value: "custom", title: "Custom prompt", prompt: "" }
]

var projectChoices = [
    { value: "or_4f1c2a9e-77b0-4b8e-9d3c-1a2b3c4d5e6f", title: "Acme Running Shoes" },
    { value: "or_2", title: "Globex Outdoor" }
]

var readOnlyTools = [
    { name: "list_projects", title: "List projects", description: "Lists the projects of the signed-in account.", policy: "allow" },
    { name: "get_brand_report", title: "",
      description: "Visibility, share of voice and sentiment per brand for a date range, with a very long description that needs two lines at least and then some more words to be cut.",
      policy: "ask" },
    { name: "get_actions", title: "Get actions", description: "", policy: "block" }
]

var writeTools = [
    { name: "delete_prompt", title: "Delete prompt", description: "Deletes a tracked prompt.", policy: "ask" }
]

var projects = [
    { name: "Acme Running Shoes", projectId: "or_4f1c2a9e-77b0-4b8e-9d3c-1a2b3c4d5e6f", status: "active" },
    { name: "Globex Outdoor", projectId: "or_2", status: "paused" }
]

// The visible texts of `item` and its descendants that are cut short
function truncatedTexts(item) {
    var found = []
    function walk(node) {
        if (!node || node.visible === false)
            return
        if (node.truncated === true && typeof node.text === "string")
            found.push(node.text)
        var kids = node.children || []
        for (var i = 0; i < kids.length; ++i)
            walk(kids[i])
    }
    walk(item)
    return found
}
