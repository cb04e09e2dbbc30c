// rtcore as a whole, in a child process on a fresh board folder: the time
// from its start to "main loop running", and the processor time its idle
// main loop takes against a bare loop of 1 ms sleeps (the loop polls every
// millisecond). The child is asked to quit with SIGTERM, as a service
// manager would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

double Now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A running rtcore with its output on a pipe.
struct Rtcore {
    std::string root;
    pid_t pid = -1;
    int out = -1;
    std::string seen;

    bool Start() {
        char tmpl[] = "/tmp/startup_bench.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        root = tmpl;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        std::string env = "RTCORE_ROOT=" + root + "/board";
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (strncmp(*e, "RTCORE_ROOT=", 12) != 0) envp.push_back(*e);
        envp.push_back(env.data());
        envp.push_back(nullptr);
        char exe[] = RTCORE_EXE;
        char* argv[] = {exe, nullptr};
        int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out = fds[0];
        return rc == 0;
    }

    // Reads the output until the line comes, for at most `seconds`.
    bool WaitFor(const char* line, double seconds) {
        double end = Now() + seconds;
        while (seen.find(line) == std::string::npos) {
            double left = end - Now();
            if (left <= 0) return false;
            struct pollfd p = {out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // The pipe is drained so that the child never blocks on its output.
            char buf[4096];
            while (read(out, buf, sizeof buf) > 0) {
            }
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
        if (!root.empty()) std::filesystem::remove_all(root);
    }
};

// Processor time of a process's threads so far, from the scheduler's own
// count (ended threads are not counted: measure between steady states).
double CpuSeconds(pid_t pid) {
    double sum = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        FILE* f = fopen((task.path() / "schedstat").c_str(), "r");
        if (!f) continue;
        unsigned long long ns = 0;
        if (fscanf(f, "%llu", &ns) == 1) sum += static_cast<double>(ns) * 1e-9;
        fclose(f);
    }
    return sum;
}

constexpr double kIdleWindow = 0.5;  // seconds of idle measured per iteration

void BM_RtcoreStartToMainLoop(benchmark::State& state) {
    for (auto _ : state) {
        Rtcore r;
        double t0 = Now();
        bool ok = r.Start() && r.WaitFor("rtcore: main loop running", 10);
        double took = Now() - t0;
        r.Stop();
        if (!ok) {
            state.SkipWithError("rtcore did not reach its main loop");
            break;
        }
        state.SetIterationTime(took);
    }
}
BENCHMARK(BM_RtcoreStartToMainLoop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Manual time here is the processor time taken during the window.
void BM_RtcoreIdle(benchmark::State& state) {
    for (auto _ : state) {
        Rtcore r;
        if (!r.Start() || !r.WaitFor("rtcore: main loop running", 10)) {
            r.Stop();
            state.SkipWithError("rtcore did not reach its main loop");
            break;
        }
        double c0 = CpuSeconds(r.pid);
        usleep(static_cast<useconds_t>(kIdleWindow * 1e6));
        double c1 = CpuSeconds(r.pid);
        r.Stop();
        state.SetIterationTime(c1 - c0);
    }
}
BENCHMARK(BM_RtcoreIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SleepLoopIdle(benchmark::State& state) {
    for (auto _ : state) {
        pid_t pid = fork();
        if (pid == 0) {
            struct timespec ms = {0, 1000000};
            for (;;) nanosleep(&ms, nullptr);
        }
        double c0 = CpuSeconds(pid);
        usleep(static_cast<useconds_t>(kIdleWindow * 1e6));
        double c1 = CpuSeconds(pid);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        state.SetIterationTime(c1 - c0);
    }
}
BENCHMARK(BM_SleepLoopIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
