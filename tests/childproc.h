// A child process with its standard output and error on a pipe, for the
// tests that run the engine's entry (mgstart_child, rtcore) with a time
// limit, and what they look for in its lines.
#pragma once
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace childproc {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int fds[2];
        if (pipe(fds) != 0) return;
        std::vector<std::string> argStore = {program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore(env);
        for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int signo) { kill(pid_, signo); }

    // Reads until the text has been printed, the output ends or the limit
    // passes; whether the text came.
    bool WaitFor(const std::string& text, int limitMs = 30000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (out_.find(text) == std::string::npos) {
            if (!ReadSome(deadline)) return out_.find(text) != std::string::npos;
        }
        return true;
    }

    // Whether the process is still running (not reaped).
    bool Alive() {
        if (reaped_) return false;
        if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return !reaped_;
    }

    // Reads to the end of the output and reaps the process; false when the
    // limit passed first (the process is then killed).
    bool Finish(int limitMs = 30000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (ReadSome(deadline)) {
        }
        bool inTime = Clock::now() < deadline;
        if (!inTime) kill(pid_, SIGKILL);
        if (!reaped_) waitpid(pid_, &status_, 0);
        reaped_ = true;
        return inTime;
    }

    bool ExitedWith(int code) const { return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
    bool KilledBy(int signo) const { return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == signo; }
    const std::string& Output() const { return out_; }
    Lines OutputLines() const {
        Lines lines;
        size_t at = 0;
        while (at < out_.size()) {
            size_t end = out_.find('\n', at);
            if (end == std::string::npos) end = out_.size();
            lines.push_back(out_.substr(at, end - at));
            at = end + 1;
        }
        return lines;
    }

  private:
    bool ReadSome(Clock::time_point deadline) {
        if (fd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string out_;
};

// Index of the first line holding the text at or after from; -1 when none.
inline int Find(const Lines& lines, const std::string& text, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

inline int Count(const Lines& lines, const std::string& text) {
    int n = 0;
    for (auto& l : lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace childproc
