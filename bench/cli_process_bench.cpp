// Runs the `vantorel` command line, and the official Anthropic TypeScript SDK
// beside it, as child processes and prints each one's start-to-exit wall
// time, CPU time (user + sys) and peak resident memory.
//
// The figures come from wait4(): ru_maxrss is the child's own peak, but it
// starts at this process's resident size (the spawned child shares its memory
// until exec), so this program stays plain C++ without Qt and measures
// /bin/true as the floor. An empty main that links vantorel's libraries shows
// what loading them alone costs. The streamed replies come from a loopback
// Node server that both clients read in the same run.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kQuickRuns = 30;
constexpr int kStreamRuns = 10;
// Passed to the server as --deltas and used by expectedReply(), so both sides agree on the text.
constexpr int kDeltas = 2000;
constexpr const char *kPrompt = "How visible is my brand on AI search this week?";

// Targets: `vantorel --version` under 12 MB and 25 ms; the streamed ask at
// most 0.15 of the SDK's peak memory and 0.1 of its CPU time.
constexpr double kVersionMegabytes = 12;
constexpr double kVersionMilliseconds = 25;
constexpr double kAskMemoryShare = 0.15;
constexpr double kAskCpuShare = 0.10;

// std::exit runs the atexit handlers, so a failure after the server has started still stops it
// through stopServer().
[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "cli_process_bench: %s\n", message.c_str());
    std::exit(1);
}

// Seconds on the monotonic clock, which does not jump when the system time is set; only
// differences between two calls mean anything.
double now()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Reads until the end instead of asking for the size first, since files under /proc report a size
// of zero. A file that cannot be opened gives an empty string.
std::string readFile(const std::string &path)
{
    std::string text;
    if (FILE *file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// Strips only spaces and newlines, so " dark\n" becomes "dark" and a text of nothing else becomes
// empty.
std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \n") - first + 1);
}

struct Environment {
    std::vector<std::string> entries;

    void set(const std::string &name, const std::string &value)
    {
        // The '=' belongs to the prefix so that setting HOME replaces "HOME=..." but leaves a
        // longer name such as "HOMEPAGE=..." alone. Each name therefore occurs once.
        const std::string prefix = name + '=';
        std::erase_if(entries, [&](const std::string &entry) { return entry.rfind(prefix, 0) == 0; });
        entries.push_back(prefix + value);
    }
    // The pointers borrow from `entries` and end with the null that exec expects. They are valid
    // only until `entries` changes, so they are built anew for each spawn.
    std::vector<char *> pointers() const
    {
        std::vector<char *> result;
        for (const std::string &entry : entries)
            result.push_back(const_cast<char *>(entry.c_str()));
        result.push_back(nullptr);
        return result;
    }
};

// Borrows from `args` in the same way, so the argument list must outlive the returned vector.
std::vector<char *> argvOf(const std::vector<std::string> &args)
{
    std::vector<char *> result;
    for (const std::string &arg : args)
        result.push_back(const_cast<char *>(arg.c_str()));
    result.push_back(nullptr);
    return result;
}

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
    long peakKiB = 0;
};

struct Child {
    int status = 0;
    Sample sample;
    std::string out;
    std::string err;
};

// Runs `args` to its end with stdout and stderr in files of `scratch`.
Child run(const std::vector<std::string> &args, const Environment &env, const std::string &scratch)
{
    // Files instead of pipes: a child can never block on a full pipe, so the parent need only wait
    // for it. Each run truncates the same two files, which means two runs must not overlap in one
    // scratch folder.
    const std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A child that reads its input sees the end of file at once instead of waiting on the
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto argv = argvOf(args);
    const auto envp = env.pointers();

    Child child;
    // Taken before the spawn, so the wall time includes creating the process and loading its
    // libraries.
    const double start = now();
    pid_t pid = 0;
    // Returns the error number itself rather than setting errno, hence strerror(spawned) below. A
    // name without a slash, such as "node", is looked up in PATH.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("cannot start " + args[0] + ": " + std::strerror(spawned));
    rusage usage{};
    // A signal to this process can interrupt the wait, which is then simply repeated. The usage
    // filled in belongs to this one child, not to the sum of all children so far.
    while (wait4(pid, &child.status, 0, &usage) < 0) {
        if (errno != EINTR)
            fail(std::string("wait4: ") + std::strerror(errno));
    }
    child.sample.wallMs = (now() - start) * 1000;
    // Seconds times 1,000 plus microseconds over 1,000: 0 s and 12,500 µs make 12.5 ms.
    child.sample.cpuMs = (double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    // Linux gives ru_maxrss in KiB.
    child.sample.peakKiB = usage.ru_maxrss;
    child.out = readFile(outPath);
    child.err = readFile(errPath);
    return child;
}

std::string commandLine(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args)
        text += (text.empty() ? "" : " ") + arg;
    return text;
}

// Runs once and fails unless the child exits 0 with `expected` on stdout
// (compared without surrounding blanks and newlines).
Sample runChecked(const std::vector<std::string> &args, const Environment &env, const std::string &scratch,
                  const std::string &expected)
{
    const Child child = run(args, env, scratch);
    // A child ended by a signal fails here too. The message shows the raw wait status, in which
    // exit code 1 reads as 256.
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
        fail(commandLine(args) + " failed (status " + std::to_string(child.status) + "): " + child.err);
    if (trimmed(child.out) != trimmed(expected)) {
        fail(commandLine(args) + " printed " + std::to_string(child.out.size()) + " bytes, not the expected " +
             std::to_string(expected.size()) + ": " + child.out.substr(0, 120));
    }
    return child.sample;
}

struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string expected;
    std::vector<Sample> samples;
};

// Sorts a copy, so the samples keep their run order. With 30 runs it averages the values at index
// 14 and 15, with 10 runs those at 4 and 5. `samples` must not be empty.
template <typename Field> double median(const std::vector<Sample> &samples, Field field)
{
    std::vector<double> values;
    for (const Sample &sample : samples)
        values.push_back(double(field(sample)));
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double medianWall(const Case &c)
{
    return median(c.samples, [](const Sample &s) { return s.wallMs; });
}
double medianCpu(const Case &c)
{
    return median(c.samples, [](const Sample &s) { return s.cpuMs; });
}
// Megabytes of 10^6 bytes, as the targets are written.
double medianPeakMB(const Case &c)
{
    // 10,000 KiB is 10,240,000 bytes and so 10.24 MB.
    return median(c.samples, [](const Sample &s) { return s.peakKiB; }) * 1024 / 1e6;
}
double maxPeakMB(const Case &c)
{
    long most = 0;
    for (const Sample &sample : c.samples)
        most = std::max(most, sample.peakKiB);
    return double(most) * 1024 / 1e6;
}

// Starts the loopback server and returns its port; the server is killed at exit.
pid_t g_server = 0;

void stopServer()
{
    // The check matters because kill() with pid 0 would signal this program's whole process group.
    // Resetting the pid afterwards makes a second call do nothing, as happens when main() has
    // stopped the server and the exit handler runs later.
    if (g_server > 0) {
        kill(g_server, SIGTERM);
        waitpid(g_server, nullptr, 0);
        g_server = 0;
    }
}

int startServer(const std::string &script, const Environment &env)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        fail("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The actions run in the child in this order: the write end must become stdout before both
    // original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    const std::vector<std::string> args{"node", script, "--deltas", std::to_string(kDeltas)};
    const auto argv = argvOf(args);
    const auto envp = env.pointers();
    const int spawned = posix_spawnp(&g_server, "node", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, the read below reports the end of the pipe
    // if the server dies. Otherwise only the deadline would reveal it.
    close(pipeFds[1]);
    if (spawned != 0)
        fail(std::string("cannot start node: ") + std::strerror(spawned));
    // Registered as soon as the server runs, so that the failures below also stop it.
    std::atexit(stopServer);

    // "LISTENING <port>\n", within ten seconds.
    std::string line;
    const double deadline = now() + 10;
    // The line may arrive in pieces, so reading goes on until a newline. The limit of 64
    // characters stops a server that prints something else without one.
    while (line.find('\n') == std::string::npos && line.size() < 64) {
        pollfd fd{pipeFds[0], POLLIN, 0};
        // Worked out again on each pass, so the ten seconds cover the whole wait and not each
        // read. If 3 s have gone, poll gets about 7,000 ms.
        const int left = int((deadline - now()) * 1000);
        if (left <= 0 || poll(&fd, 1, left) <= 0)
            fail("the loopback server did not start");
        char buffer[64];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            fail("the loopback server exited");
        line.append(buffer, size_t(n));
    }
    close(pipeFds[0]);
    int port = 0;
    if (std::sscanf(line.c_str(), "LISTENING %d", &port) != 1 || port <= 0 || port > 65535)
        fail("the loopback server printed: " + line);
    return port;
}

std::string expectedReply()
{
    // Must equal what the server streams, character for character, because runChecked() compares
    // the entire text. Pieces run from "000 " to "999 " and then start over, giving 8,000
    // characters for 2,000 deltas.
    std::string text;
    for (int i = 0; i < kDeltas; ++i) {
        char piece[8];
        std::snprintf(piece, sizeof piece, "%03d ", i % 1000);
        text += piece;
    }
    return text;
}

long selfPeakKiB()
{
    const std::string status = readFile("/proc/self/status");
    // atol skips the blanks after the six characters of "VmHWM:" and stops at the unit.
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

} // namespace

// The order of the steps matters. The scratch folders come before the environment that names them,
// the server before the URL that holds its port, and the settings before the commands that depend
// on them. A missed target is only printed; the exit status is 1 when a step or a checked command
// fails.
int main()
{
    // VANTOREL_BENCH_CLI=/usr/bin/vantorel measures the installed package instead of this build.
    const std::string cli = std::getenv("VANTOREL_BENCH_CLI") ? std::getenv("VANTOREL_BENCH_CLI") : VANTOREL_CLI;
    const std::string peer = VANTOREL_BENCH_PEER_DIR;
    if (access(cli.c_str(), X_OK) != 0)
        fail("no vantorel executable at " + cli);
    if (access((peer + "/node_modules/@anthropic-ai/sdk/package.json").c_str(), R_OK) != 0)
        fail("the SDK is not installed: run scripts/bench (npm ci in " + peer + ")");

    // mkdtemp writes the unique name over the X characters, so this has to be a writable array.
    char scratchTemplate[] = "/tmp/vantorel-cli-bench.XXXXXX";
    if (!mkdtemp(scratchTemplate))
        fail("mkdtemp failed");
    const std::string scratch = scratchTemplate;
    // The five folders that the XDG variables below point to, open to this user only.
    for (const char *dir : {"/config", "/data", "/cache", "/state", "/runtime"}) {
        if (mkdir((scratch + dir).c_str(), 0700) != 0)
            fail("mkdir failed");
    }

    // Only what the children need, and a home of their own.
    Environment env;
    env.set("PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    env.set("LANG", "C.UTF-8");
    env.set("HOME", scratch);
    env.set("XDG_CONFIG_HOME", scratch + "/config");
    env.set("XDG_DATA_HOME", scratch + "/data");
    env.set("XDG_CACHE_HOME", scratch + "/cache");
    env.set("XDG_STATE_HOME", scratch + "/state");
    env.set("XDG_RUNTIME_DIR", scratch + "/runtime");
    env.set("VANTOREL_KEYCHAIN", "memory");
    // Nothing may leave the machine: the Peec endpoint is a closed loopback port.
    env.set("VANTOREL_PEEC_URL", "http://127.0.0.1:1/mcp");

    const int port = startServer(peer + "/loopback_server.mjs", env);
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // Can be set only now, as the port is known once the server has printed it. The server's own
    // environment was copied at its start and lacks this entry.
    env.set("VANTOREL_ANTHROPIC_URL", origin + "/v1/messages");

    // The isolated settings: a theme to read, Anthropic selected, and the
    // on-device probe pointed at a closed port so it fails at once.
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"app.theme", "dark"}, {"llm.provider", "anthropic"}, {"ondevice.endpoint", "http://127.0.0.1:1/v1"}}) {
        // Going through runChecked() makes a failed or talkative "settings set" stop the benchmark
        // here. The theme stored now is the "dark" that a quick command below expects to read
        // back.
        runChecked({cli, "settings", "set", key, value}, env, scratch, "");
    }

    const std::string reply = expectedReply();
    // Positions count: quick[2], streams[0] and streams[1] are picked by index further down, so a
    // new case belongs at the end of its list.
    std::vector<Case> quick{
        {"/bin/true (floor)", {"/bin/true"}, "", {}},
        {"empty main linking vantorel's libraries", {VANTOREL_LINK_FLOOR}, "", {}},
        {"vantorel --version", {cli, "--version"}, "vantorel ", {}},
        {"vantorel settings get app.theme", {cli, "settings", "get", "app.theme"}, "dark", {}},
    };
    // The version's number is not this program's business: match the prefix.
    {
        const Child probe = run(quick[2].args, env, scratch);
        if (probe.out.rfind("vantorel ", 0) != 0)
            fail("vantorel --version printed: " + probe.out);
        // The full output becomes the expected text, so every later run must print the same
        // version.
        quick[2].expected = probe.out;
    }
    std::vector<Case> streams{
        {"vantorel ask (2,000 deltas)", {cli, "ask", kPrompt}, reply, {}},
        {"Anthropic TS SDK stream (2,000 deltas)", {"node", peer + "/stream.mjs", origin, kPrompt}, reply, {}},
    };

    const std::string load = readFile("/proc/loadavg");
    std::printf("cli_process_bench: %d runs of each quick command, %d streamed replies of %d deltas each\n", kQuickRuns,
                kStreamRuns, kDeltas);
    std::printf("load average: %s", load.c_str());
    // atof stops at the first blank and so reads only the first figure, the one-minute average.
    if (std::atof(load.c_str()) > double(sysconf(_SC_NPROCESSORS_ONLN)))
        std::printf("(more runnable work than processors: wall times are inflated, CPU times less so)\n");
    std::printf("this program's own peak (the floor of every child's peak): %ld KiB\n", selfPeakKiB());

    // One unmeasured run each warms the page cache; then the runs alternate.
    for (std::vector<Case> *group : {&quick, &streams}) {
        // The returned sample is dropped, but the output and exit status are still checked.
        for (Case &c : *group)
            runChecked(c.args, env, scratch, c.expected);
        const int runs = group == &quick ? kQuickRuns : kStreamRuns;
        // Each round runs every case of the group once, so a change in the machine's load falls on
        // all of them and not on a single one.
        for (int i = 0; i < runs; ++i) {
            for (Case &c : *group)
                c.samples.push_back(runChecked(c.args, env, scratch, c.expected));
        }
    }
    // All samples are taken by now; the report needs no server.
    stopServer();

    std::printf("\n%-42s %5s %14s %14s %22s\n", "command", "runs", "wall ms (med)", "cpu ms (med)",
                "peak RSS MB (med/max)");
    for (const std::vector<Case> *group : {&quick, &streams}) {
        for (const Case &c : *group) {
            // The last column is 13 + 3 + 6 = 22 characters wide, matching its heading.
            std::printf("%-42s %5zu %14.1f %14.1f %13.1f / %6.1f\n", c.label.c_str(), c.samples.size(), medianWall(c),
                        medianCpu(c), medianPeakMB(c), maxPeakMB(c));
        }
    }

    const Case &version = quick[2];
    const Case &ask = streams[0];
    const Case &sdk = streams[1];
    // Ratios of medians, with vantorel on top: 30 MB against 200 MB gives 0.150, which still meets
    // a target of at most 0.15. The --version limits are strict instead, so exactly 12 MB would
    // miss.
    const double memoryShare = medianPeakMB(ask) / medianPeakMB(sdk);
    const double cpuShare = medianCpu(ask) / medianCpu(sdk);
    const double wallShare = medianWall(ask) / medianWall(sdk);
    std::printf("\nvantorel --version: %.1f MB peak (target < %.0f MB: %s), %.1f ms wall (target < %.0f ms: %s)\n",
                medianPeakMB(version), kVersionMegabytes, verdict(medianPeakMB(version) < kVersionMegabytes),
                medianWall(version), kVersionMilliseconds, verdict(medianWall(version) < kVersionMilliseconds));
    std::printf("ask / SDK peak RSS: %.3f (target <= %.2f: %s)\n", memoryShare, kAskMemoryShare,
                verdict(memoryShare <= kAskMemoryShare));
    std::printf("ask / SDK CPU time: %.3f (target <= %.2f: %s)\n", cpuShare, kAskCpuShare,
                verdict(cpuShare <= kAskCpuShare));
    std::printf("ask / SDK wall time: %.3f\n", wallShare);

    std::error_code ignored;
    // The error_code overload does not throw for file system errors, so a leftover file cannot
    // spoil a finished benchmark.
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
